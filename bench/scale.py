#!/usr/bin/env python3
"""make scale: packs an application of more than 4 GiB, runs it, and checks
every byte it unpacked; records the memory, disk and time this takes in
bench/scale-results.md.

The tree: SCALE_RANDOM_MIB of data that does not compress (default 4352,
so the block alone is over 4 GiB) in files of at most 1 GiB, SCALE_TEXT_MIB
of text that does (default 1100, which keeps the decoder's window busy),
and a main program that prints the SHA-256 of every file beside it.
SCALE_LEVEL and SCALE_THREADS are passed to torvel-pack when set (the
default level and all processors otherwise). The tree, the launcher and
the unpacked copy need about three times the tree's size on the disk that
holds bench/work.
"""
import os
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import BENCH_DIR, WORK, log, packer_path, run  # noqa: E402

SCALE = os.path.join(WORK, "scale")
TREE = os.path.join(SCALE, "tree")
RESULTS_MD = os.path.join(BENCH_DIR, "scale-results.md")
MIB = 1 << 20

MAIN_PROGRAM = """#!/bin/sh
# The SHA-256 of every file beside this one, by path.
cd "$(dirname "$0")" && find . -type f ! -name run -print0 | sort -z | xargs -0 sha256sum
"""


def build_tree(random_mib, text_mib):
    stamp = os.path.join(SCALE, "tree.%d.%d" % (random_mib, text_mib))
    if os.path.exists(stamp):
        return
    shutil.rmtree(SCALE, ignore_errors=True)
    os.makedirs(os.path.join(TREE, "data"))
    with open(os.path.join(TREE, "run"), "w") as f:
        f.write(MAIN_PROGRAM)
    os.chmod(os.path.join(TREE, "run"), 0o755)
    log("writing %d MiB of random data and %d MiB of text into %s" % (random_mib, text_mib, TREE))
    left, index = random_mib, 0
    with open("/dev/urandom", "rb") as source:
        while left > 0:
            part = min(left, 1024)
            with open(os.path.join(TREE, "data", "random-%d.bin" % index), "wb") as out:
                for _ in range(part):
                    out.write(source.read(MIB))
            left -= part
            index += 1
    # Numbers in order: text that compresses, with matches across the window.
    with open(os.path.join(TREE, "data", "numbers.txt"), "wb") as out:
        numbers = subprocess.Popen(["seq", "1", "1000000000"], stdout=subprocess.PIPE)
        written = 0
        while written < text_mib * MIB:
            chunk = numbers.stdout.read(min(MIB, text_mib * MIB - written))
            out.write(chunk)
            written += len(chunk)
        numbers.kill()
        numbers.wait()
    open(stamp, "w").close()


def tree_size():
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(TREE) for f in files)


def used_bytes(paths):
    """Bytes allocated below paths: what a command has written there so far."""
    total = 0
    for d, _, files in (walked for path in paths for walked in os.walk(path)):
        for f in files:
            try:
                total += os.lstat(os.path.join(d, f)).st_blocks * 512
            except FileNotFoundError:
                pass
    return total


def timed(command, env, watched=None):
    """Runs command under /usr/bin/time: (seconds, peak resident KiB of the
    largest process, output, largest size watched reached). The processes
    a packing starts run one at a time, so the largest is the peak."""
    peak = [0]
    done = threading.Event()

    def watch():
        while not done.wait(0.2):
            peak[0] = max(peak[0], used_bytes(watched))

    watcher = threading.Thread(target=watch) if watched else None
    if watcher:
        watcher.start()
    start = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-f", "maxrss %M", *command], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.monotonic() - start
    done.set()
    if watcher:
        watcher.join()
        peak[0] = max(peak[0], used_bytes(watched))
    err = result.stderr.decode(errors="replace")
    if result.returncode != 0:
        sys.exit("scale: %s failed (status %d):\n%s" % (command[0], result.returncode, err))
    maxrss = int(err.strip().splitlines()[-1].split()[1])
    return seconds, maxrss, result.stdout.decode(), peak[0]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    packer = packer_path(build)
    random_mib = int(os.environ.get("SCALE_RANDOM_MIB", "4352"))
    text_mib = int(os.environ.get("SCALE_TEXT_MIB", "1100"))
    options = []
    if os.environ.get("SCALE_LEVEL"):
        options += ["--level", os.environ["SCALE_LEVEL"]]
    if os.environ.get("SCALE_THREADS"):
        options += ["--threads", os.environ["SCALE_THREADS"]]
    build_tree(random_mib, text_mib)
    size = tree_size()

    out_dir = os.path.join(SCALE, "out")
    tmp = os.path.join(SCALE, "tmp")
    for d in (out_dir, tmp):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    env = dict(os.environ, TMPDIR=tmp)
    launcher = os.path.join(out_dir, "big")
    log("packing %.2f GiB with torvel-pack %s" % (size / (1 << 30), " ".join(options) or "(defaults)"))
    pack_s, pack_kib, _, pack_disk = timed([packer, "build", TREE, "--main", "run", "-o", launcher, "--quiet",
                                            *options], env, watched=[out_dir, tmp])
    launcher_size = os.path.getsize(launcher)
    block = run([packer, "verify", launcher], stdout=subprocess.PIPE, text=True).stdout.strip()
    log(block)

    log("running the launcher")
    run_s, run_kib, unpacked_sums, run_disk = timed([launcher], env, watched=[tmp])
    log("the SHA-256 of the tree itself")
    direct = run(["sh", os.path.join(TREE, "run")], stdout=subprocess.PIPE, text=True).stdout
    if unpacked_sums != direct or not direct:
        sys.exit("scale: the unpacked files differ from the tree")
    leftovers = os.listdir(tmp)
    if leftovers:
        sys.exit("scale: the run left %s behind" % leftovers)

    block_bytes = int(block.split(" in a block of ")[1].split()[0])
    rows = [
        ("tree", "%.2f GiB in %d files" % (size / (1 << 30), direct.count("\n"))),
        ("block", "%.2f GiB (%d bytes); launcher file %d bytes" % (block_bytes / (1 << 30), block_bytes,
                                                                   launcher_size)),
        ("packing: time", "%.0f s" % pack_s),
        ("packing: peak memory (largest process)", "%.0f MiB" % (pack_kib / 1024)),
        ("packing: disk in use (output and temporary directory) at its peak", "%.2f GiB (%.3f of the block)" % (
            pack_disk / (1 << 30), pack_disk / block_bytes)),
        ("launcher: time, unpacking and hashing every file", "%.0f s" % run_s),
        ("launcher: peak memory (largest process)", "%.0f MiB" % (run_kib / 1024)),
        ("launcher: unpacked tree at its peak", "%.2f GiB" % (run_disk / (1 << 30))),
        ("every byte as packed", "yes: %d files' SHA-256 match" % direct.count("\n")),
    ]
    with open(RESULTS_MD, "w") as f:
        f.write("# make scale\n\n")
        f.write("`make scale` on %s, torvel-pack %s, %d processors.\n\n" % (
            time.strftime("%Y-%m-%d"), " ".join(options) or "with its defaults", os.cpu_count()))
        f.write("| What | Measured |\n|---|---|\n")
        for what, value in rows:
            f.write("| %s | %s |\n" % (what, value))
    for what, value in rows:
        print("%-66s %s" % (what, value))
    shutil.rmtree(out_dir)
    log("results in " + RESULTS_MD)


if __name__ == "__main__":
    main()
