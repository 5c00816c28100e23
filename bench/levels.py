#!/usr/bin/env python3
"""What each --level costs: packs two trees at each level in LEVELS
(default "1 3 6 9 12 15 18 19 22") with all processors, and writes the
packing time, the launcher's size and the first run's time next to --best's
into bench/levels.md. The trees:

- an interpreter: this machine's Python runtime, its program, shared
  library and standard library with compiled modules (about 100 MB), whose
  launcher runs `python -c pass` unpacked every run;
- libraries: this machine's own libraries and shared data (LEVELS_MIB,
  default 256), whose launcher runs a script that does nothing.

The default level and --best are chosen from this table; the manual's table
under --level comes from it.
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import sysconfig
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import BENCH_DIR, TMP, WORK, log, packer_path, run  # noqa: E402

RESULTS_MD = os.path.join(BENCH_DIR, "levels.md")
LIBRARIES_TREE = os.path.join(WORK, "levels-tree")
INTERPRETER_TREE = os.path.join(WORK, "interpreter-tree")
INTERPRETER_MAIN = "python/bin/python3"
LIBRARY_SOURCES = ["/usr/lib/x86_64-linux-gnu", "/usr/share", "/usr/lib"]
BEST_LEVEL = 18
DEFAULT_LEVEL = 9
# Unpacking 100 MB or more takes tenths of a second: the median of a few.
STARTUP_RUNS = 5


def copy_file(path, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy2(path, target)


def build_libraries_tree(limit):
    stamp = LIBRARIES_TREE + ".%d" % limit
    if os.path.exists(stamp):
        return
    shutil.rmtree(LIBRARIES_TREE, ignore_errors=True)
    total, seen = 0, set()
    for source in LIBRARY_SOURCES:
        for directory, dirs, files in os.walk(source):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(directory, name)
                if total >= limit or path in seen or os.path.islink(path) or not os.path.isfile(path):
                    continue
                seen.add(path)
                try:
                    size = os.path.getsize(path)
                    copy_file(path, os.path.join(LIBRARIES_TREE, os.path.relpath(path, "/")))
                except OSError:
                    continue
                total += size
    main = os.path.join(LIBRARIES_TREE, "app")
    with open(main, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(main, 0o755)
    open(stamp, "w").close()


def build_interpreter_tree():
    """This machine's Python as an application ships its runtime: the
    interpreter, its shared library, and its standard library with the
    modules compiled as installed; not its own tests, its build-time
    files or third-party packages."""
    if os.path.isdir(INTERPRETER_TREE):
        return
    partial = INTERPRETER_TREE + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    stdlib = sysconfig.get_paths()["stdlib"]
    lib = os.path.join(partial, "python", "lib")
    shutil.copytree(stdlib, os.path.join(lib, os.path.basename(stdlib)), symlinks=True,
                    ignore=lambda directory, names: [n for n in names if directory == stdlib and (
                        n in ("site-packages", "test") or n.startswith("config-"))])
    library = sysconfig.get_config_var("INSTSONAME")
    libdir = sysconfig.get_config_var("LIBDIR")
    if library and libdir and os.path.isfile(os.path.join(libdir, library)):
        copy_file(os.path.join(libdir, library), os.path.join(lib, library))
    copy_file(os.path.realpath(sys.executable), os.path.join(partial, INTERPRETER_MAIN))
    os.rename(partial, INTERPRETER_TREE)


def tree_size(tree):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs
               if not os.path.islink(os.path.join(d, f)))


def measure(packer, tree, main, run_args, levels):
    """level -> (packing seconds, packing processor seconds, launcher bytes,
    first-run seconds). Processor time shows what a busy machine would
    blur in the wall-clock time."""
    launcher = os.path.join(WORK, "levels-launcher")
    env = dict(os.environ, TMPDIR=TMP)
    os.makedirs(TMP, exist_ok=True)
    rows = {}
    for level in levels:
        log("%s at level %d" % (os.path.basename(tree), level))
        start = time.monotonic()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        run([packer, "build", tree, "--main", main, "-o", launcher, "--quiet", "--level", str(level), *run_args])
        seconds = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        runs = []
        for _ in range(STARTUP_RUNS):
            start = time.monotonic()
            run([launcher], env=env, stdout=subprocess.DEVNULL)
            runs.append(time.monotonic() - start)
        rows[level] = (seconds, cpu, os.path.getsize(launcher), statistics.median(runs))
    os.remove(launcher)
    return rows


def table(title, size, rows):
    best_time, _, best_size, _ = rows[BEST_LEVEL]
    lines = ["## %s, %.0f MB" % (title, size / 1e6), "",
             "| --level | packing | processor time | rate | launcher | first run | packing ÷ --best | launcher ÷ --best |",
             "|---|---|---|---|---|---|---|---|"]
    for level, (seconds, cpu, launcher, start) in rows.items():
        name = "%d%s" % (level, {DEFAULT_LEVEL: " (default)", BEST_LEVEL: " (--best)"}.get(level, ""))
        lines.append("| %s | %.1f s | %.1f s | %.0f MB/s | %.1f MB | %.0f ms | %.3f | %.3f |" % (
            name, seconds, cpu, size / seconds / 1e6, launcher / 1e6, start * 1e3, seconds / best_time,
            launcher / best_size))
    return "\n".join(lines) + "\n"


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    packer = packer_path(build)
    levels = [int(x) for x in os.environ.get("LEVELS", "1 3 6 9 12 15 18 19 22").split()]
    for needed in (DEFAULT_LEVEL, BEST_LEVEL):
        if needed not in levels:
            levels.append(needed)
    levels.sort()
    build_interpreter_tree()
    build_libraries_tree(int(os.environ.get("LEVELS_MIB", "256")) << 20)
    interpreter = measure(packer, INTERPRETER_TREE, INTERPRETER_MAIN, ["--arg", "-c", "--arg", "pass"], levels)
    libraries = measure(packer, LIBRARIES_TREE, "app", [], levels)
    with open(RESULTS_MD, "w") as f:
        f.write("# What each level costs\n\n")
        f.write("`bench/levels.py` on %s, %d processors, the default window: each tree packed with "
                "`torvel-pack build` at each level, and the launcher then run unpacked into a fresh "
                "directory (median of %d runs). The default level is the one that packs the interpreter "
                "in a few seconds; `--best` is level %d.\n\n" % (
                    time.strftime("%Y-%m-%d"), os.cpu_count(), STARTUP_RUNS, BEST_LEVEL))
        f.write(table("This machine's Python runtime: interpreter, shared library, standard library, compiled modules",
                      tree_size(INTERPRETER_TREE), interpreter))
        f.write("\n")
        f.write(table("This machine's libraries and shared data", tree_size(LIBRARIES_TREE), libraries))
    with open(RESULTS_MD) as f:
        print(f.read())


if __name__ == "__main__":
    main()
