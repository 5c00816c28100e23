#!/usr/bin/env python3
"""What each --level costs on a larger input: packs one tree of this
machine's own libraries and shared data (LEVELS_MIB, default 256) as a
block at each level in LEVELS (default "1 3 6 9 12 15 18 19 22"), with all
processors, and writes the time, the rate and the size next to the default
level's into bench/levels.md. The manual's table under --level comes from
it.
"""
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import BENCH_DIR, WORK, log, packer_path, run  # noqa: E402

TREE = os.path.join(WORK, "levels-tree")
RESULTS_MD = os.path.join(BENCH_DIR, "levels.md")
SOURCES = ["/usr/lib/x86_64-linux-gnu", "/usr/share", "/usr/lib"]
DEFAULT_LEVEL = 18


def build_tree(limit):
    stamp = TREE + ".%d" % limit
    if os.path.exists(stamp):
        return
    shutil.rmtree(TREE, ignore_errors=True)
    total, seen = 0, set()
    for source in SOURCES:
        for directory, dirs, files in os.walk(source):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(directory, name)
                if total >= limit or path in seen or os.path.islink(path) or not os.path.isfile(path):
                    continue
                seen.add(path)
                try:
                    size = os.path.getsize(path)
                    target = os.path.join(TREE, os.path.relpath(path, "/"))
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    shutil.copyfile(path, target)
                except OSError:
                    continue
                total += size
    main = os.path.join(TREE, "app")
    with open(main, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(main, 0o755)
    open(stamp, "w").close()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    packer = packer_path(build)
    limit = int(os.environ.get("LEVELS_MIB", "256")) << 20
    levels = [int(x) for x in os.environ.get("LEVELS", "1 3 6 9 12 15 18 19 22").split()]
    build_tree(limit)
    size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(TREE) for f in fs)
    block = os.path.join(WORK, "levels.block")
    rows = {}
    for level in levels:
        log("level %d" % level)
        start = time.monotonic()
        run([packer, "block", TREE, "--main", "app", "-o", block, "--quiet", "--level", str(level)])
        rows[level] = (time.monotonic() - start, os.path.getsize(block))
    os.remove(block)
    base_time, base_size = rows.get(DEFAULT_LEVEL, next(iter(rows.values())))
    with open(RESULTS_MD, "w") as f:
        f.write("# What each level costs\n\n")
        f.write("`bench/levels.py` on %s: a %.0f MiB tree of this machine's libraries and shared data, "
                "packed as a block with %d processors and the default window.\n\n"
                % (time.strftime("%Y-%m-%d"), size / (1 << 20), os.cpu_count()))
        f.write("| --level | time | rate | block | time ÷ level %d | block ÷ level %d |\n" % (
            DEFAULT_LEVEL, DEFAULT_LEVEL))
        f.write("|---|---|---|---|---|---|\n")
        for level, (seconds, block_size) in rows.items():
            f.write("| %d | %.1f s | %.1f MiB/s | %.1f MiB | %.3f | %.3f |\n" % (
                level, seconds, size / seconds / (1 << 20), block_size / (1 << 20), seconds / base_time,
                block_size / base_size))
    with open(RESULTS_MD) as f:
        print(f.read())


if __name__ == "__main__":
    main()
