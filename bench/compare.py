#!/usr/bin/python3
"""Compares launcher builds on the same blocks, before and after a change.

Usage: compare.py NAME=TORVEL_PACK ...

Each torvel-pack (dist/torvel-pack of some build, copied aside) carries the
launcher it was built with; its `link` makes launchers of the blocks that
`make bench` packed last (read back out of bench/work/launcher-*), then every
variant is timed end to end with the default and the spec-shaped block and
at start-up with the tiny block, all alternating in shuffled rounds, with the
fork-exec-wait wrapper alongside as the start-up reference. Prints a
Markdown table; page faults are counted by /usr/bin/time.
"""
import os
import sys

from common import WORK, median_ms, read_block, rounds, run, time_field, timed_env

ROUNDS, RUNS = 8, 3
STARTUP_ROUNDS, STARTUP_RUNS = 20, 20


def block_of(kind):
    """The block `make bench` packed, read back out of its launcher."""
    path = os.path.join(WORK, "compare", kind + ".block")
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(read_block(os.path.join(WORK, "launcher-" + kind)))
    return path


def minor_faults(command, env):
    return time_field(command, "%R", env)


def main():
    variants = dict(a.split("=", 1) for a in sys.argv[1:])
    os.makedirs(os.path.join(WORK, "compare"), exist_ok=True)
    env = timed_env()
    launchers = {}
    for name, packer in variants.items():
        for kind in ("default", "spec", "tiny"):
            out = os.path.join(WORK, "compare", "%s-%s" % (kind, name))
            run([os.path.abspath(packer), "link", block_of(kind), "-o", out])
            launchers[(kind, name)] = out
    e2e = rounds({"%s %s" % k: v for k, v in launchers.items() if k[0] != "tiny"},
                 ROUNDS, RUNS, 1, prepare="sync", env=env)
    startup = {"tiny " + name: launchers[("tiny", name)] for name in variants}
    startup["wrapper"] = "%s %s" % (os.path.join(WORK, "fork_exec_wait"), os.path.join(WORK, "tiny"))
    up = rounds(startup, STARTUP_ROUNDS, STARTUP_RUNS, 5, shell=False, env=env)
    wrapper = median_ms(up["wrapper"])
    print("| variant | default block | spec-shaped block | tiny block | tiny ÷ wrapper (%.2f ms) "
          "| page faults default / spec / tiny |" % wrapper)
    print("|---|---|---|---|---|---|")
    for name in variants:
        faults = [minor_faults(launchers[(k, name)], env) for k in ("default", "spec", "tiny")]
        tiny = median_ms(up["tiny " + name])
        print("| %s | %.1f ms | %.1f ms | %.2f ms | %.3f | %d / %d / %d |"
              % (name, median_ms(e2e["default " + name]), median_ms(e2e["spec " + name]), tiny,
                 tiny / wrapper, *faults))


if __name__ == "__main__":
    main()
