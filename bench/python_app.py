#!/usr/bin/python3
"""The Python application of make bench: the machine's Python with a slice of
its standard library, compiled modules made from the packed sources (which
record their source's modification time), and a program that imports a
good part of it. Timed run directly from its tree, packed with --cache
(warm: the copy made), and packed without (unpacked every run); the same
two again packed --self-contained, carrying the libraries and the program
loader the interpreter takes from this machine.

Usage: python_app.py [BUILD_DIR]   times these rows alone and prints the
medians, to compare two builds of torvel-pack; make bench times them with
the rest.
"""
import compileall
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig

from common import ROOT, TMP, WORK, clear_cache_command, log, packer_path, rounds, run, timed_env

PYTHON_TREE = os.path.join(WORK, "python-tree")
PYTHON_MAIN = "python/bin/python3"
# Every top-level module, and these packages: about 400 sources, as many
# compiled modules, and the extension modules.
PACKAGES = ("encodings", "collections", "importlib", "json", "email", "http", "urllib", "logging",
            "concurrent", "re", "zoneinfo", "html", "tomllib")
PROGRAM = '''import argparse, collections, concurrent.futures, csv, datetime, decimal, email.message
import email.utils, fractions, hashlib, html, http.client, json, logging, pathlib, random, re
import shlex, statistics, string, subprocess, tempfile, textwrap, tomllib, urllib.parse, uuid
import zoneinfo
message = email.message.EmailMessage()
message["Subject"] = "bench"
# The same modules from the same place however it is started: the tree's
# own library, never the machine's.
top = pathlib.Path(__file__).resolve().parent.parent
print(json.dumps({"modules": len(__import__("sys").modules), "subject": message["Subject"],
                  "prefix": str(pathlib.Path(__import__("sys").prefix).resolve().relative_to(top))}))
'''

PYTHON_DIRECT = "Python application run directly"
PYTHON_CACHED = "launcher --cache, warm run, Python application"
PYTHON_UNCACHED = "launcher, Python application (unpacked every run)"
PYTHON_SELF_CACHED = "launcher --self-contained --cache, warm run, Python application"
PYTHON_SELF_UNCACHED = "launcher --self-contained, Python application (unpacked every run)"
# Each launcher's name in bench/work (launcher-NAME) and its options.
PYTHON_LAUNCHERS = {
    "python": [],
    "python-cached": ["--cache"],
    "python-self-contained": ["--self-contained"],
    "python-self-contained-cached": ["--self-contained", "--cache"],
}
# A run is tens of milliseconds: 20 shuffled rounds of 5 runs each.
PYTHON_ROUNDS, PYTHON_RUNS, PYTHON_WARMUP = 20, 5, 2
if os.environ.get("BENCH_QUICK"):
    PYTHON_ROUNDS, PYTHON_RUNS = 1, 3


def build_python_tree():
    """Made when missing; returns its number of entries. The sources keep
    the machine's modification times, and the compiled modules are made
    from them in the tree, so they match."""
    if not os.path.isdir(PYTHON_TREE):
        partial = PYTHON_TREE + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        stdlib = sysconfig.get_paths()["stdlib"]
        version = os.path.basename(stdlib)
        lib = os.path.join(partial, "python", "lib", version)
        os.makedirs(lib)
        os.makedirs(os.path.join(partial, "python", "bin"))
        shutil.copy2(os.path.realpath(sys.executable), os.path.join(partial, PYTHON_MAIN))
        for name in sorted(os.listdir(stdlib)):
            if name.endswith(".py"):
                shutil.copy2(os.path.join(stdlib, name), lib)
        ignore = shutil.ignore_patterns("__pycache__", "test", "tests", "idle_test")
        for package in PACKAGES:
            shutil.copytree(os.path.join(stdlib, package), os.path.join(lib, package), ignore=ignore)
        shutil.copytree(os.path.join(stdlib, "lib-dynload"), os.path.join(lib, "lib-dynload"),
                        ignore=shutil.ignore_patterns("_test*", "xx*"))
        os.makedirs(os.path.join(partial, "app"))
        with open(os.path.join(partial, "app", "main.py"), "w") as f:
            f.write(PROGRAM)
        # Timestamp-checked compiled modules, as an installation has them
        # (SOURCE_DATE_EPOCH would make them hash-checked).
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        run([sys.executable, "-m", "compileall", "-q", "-j", "0",
             "--invalidation-mode", "timestamp", partial], env=env, stdout=subprocess.DEVNULL)
        os.rename(partial, PYTHON_TREE)
    return sum(len(files) for _, _, files in os.walk(PYTHON_TREE))


def python_pack_command(packer, out, options=()):
    # Python finds its library from argv[0].
    return [packer, "build", PYTHON_TREE, "--main", PYTHON_MAIN, "-o", out, "--quiet",
            "--argv0", "{DIR}/" + PYTHON_MAIN, "--arg", "-I", "--arg", "{DIR}/app/main.py", *options]


def pack_python(packer):
    """The launchers: name -> path."""
    launchers = {}
    for name, options in PYTHON_LAUNCHERS.items():
        out = os.path.join(WORK, "launcher-" + name)
        log("packing " + name)
        run(python_pack_command(packer, out, options), stdout=subprocess.DEVNULL)
        launchers[name] = out
    return launchers


def python_commands():
    return {
        PYTHON_DIRECT: "%s -I %s" % (os.path.join(PYTHON_TREE, PYTHON_MAIN),
                                     os.path.join(PYTHON_TREE, "app", "main.py")),
        PYTHON_CACHED: os.path.join(WORK, "launcher-python-cached"),
        PYTHON_UNCACHED: os.path.join(WORK, "launcher-python"),
        PYTHON_SELF_CACHED: os.path.join(WORK, "launcher-python-self-contained-cached"),
        PYTHON_SELF_UNCACHED: os.path.join(WORK, "launcher-python-self-contained"),
    }


def python_sizes(launchers):
    """Each launcher's file size: name -> bytes."""
    return {name: os.path.getsize(path) for name, path in launchers.items()}


def time_python(env):
    """Each command once untimed (the cached launcher makes its copy), the
    output checked the same, then the timed rounds."""
    outputs = {name: run(command.split(), env=env, stdout=subprocess.PIPE, text=True).stdout
               for name, command in python_commands().items()}
    if len(set(outputs.values())) != 1:
        sys.exit("bench: the Python application's runs disagree: %s" % outputs)
    log("timing the Python application (%d rounds)" % PYTHON_ROUNDS)
    return rounds(python_commands(), PYTHON_ROUNDS, PYTHON_RUNS, PYTHON_WARMUP, shell=False, env=env)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    packer = packer_path(build)
    entries = build_python_tree()
    shutil.rmtree(TMP, ignore_errors=True)
    os.makedirs(TMP)
    run(clear_cache_command(), shell=True)
    sizes = python_sizes(pack_python(packer))
    times = time_python(timed_env())
    direct = statistics.median(times[PYTHON_DIRECT])
    print("Python application, %d entries, with %s:" % (entries, packer))
    for name, samples in times.items():
        median = statistics.median(samples)
        print("  %-70s %7.1f ms  %.3f of run directly" % (name, median * 1e3, median / direct))
    for name, size in sizes.items():
        print("  launcher-%-61s %9d bytes" % (name, size))


if __name__ == "__main__":
    main()
