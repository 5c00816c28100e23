#!/usr/bin/python3
"""make bench: the launcher against the floor and the alternatives.

Usage: run.py [BUILD_DIR]   (default: build)

Everything it makes lives in bench/work (git-ignored); the reference tree
and the archives made from it are kept between runs and rebuilt when missing,
the launchers are packed afresh every run. Writes bench/results.json, then
bench/results.md and bench/results.png through report.py.
"""
import os
import platform
import shutil
import subprocess
import sys
import time
import json

from python_app import build_python_tree, pack_python, python_commands, python_sizes, time_python

from common import (ZSTD_SOURCE, CACHE_ROOT, RESULTS_JSON, ROOT, SMALL_FILES_TREE, SPEC_SHAPED, TMP, TREE, WORK,
                    build_helpers, build_small_files_tree, clear_cache_command,
                    build_tree, log, pack_command, packer_path, quote, rounds, run, stored_block,
                    read_block, time_field, timed_env, write_frame)

# End to end: 10 commands, each run 3 times in each of 5 shuffled rounds after
# one warm-up run: 15 recorded runs apiece, about two minutes.
E2E_ROUNDS, E2E_RUNS, E2E_WARMUP = 5, 3, 1
# Start-up: a few milliseconds a run, so many more runs in finer rounds.
STARTUP_ROUNDS, STARTUP_RUNS, STARTUP_WARMUP = 100, 20, 3
# Packing takes seconds to tens of seconds: three runs of each, alternating.
PACK_ROUNDS = 3
# Packing one small program takes milliseconds: many runs in finer rounds.
SMALL_PACK_ROUNDS, SMALL_PACK_RUNS = 10, 10
# The one-file application: a 35 KiB program every Debian machine has.
ONE_FILE_PROGRAM = "/usr/bin/true"
RSS_RUNS = 3
if os.environ.get("BENCH_QUICK"):  # a dry run of the whole pipeline, figures meaningless
    E2E_ROUNDS, E2E_RUNS, STARTUP_ROUNDS, STARTUP_RUNS, PACK_ROUNDS = 1, 1, 1, 3, 1
    SMALL_PACK_ROUNDS, SMALL_PACK_RUNS = 1, 3


def stream_names(stream):
    """Entry names in stream order, to give tar the same order."""
    names, pos = [], 0
    with open(stream, "rb") as f:
        data = f.read()
    while True:
        end = data.index(b"\0", pos)
        if end == pos:
            return names
        names.append(data[pos:end].decode())
        flags = data[end + 1]
        pos = end + 2
        if flags & 2:
            pos = data.index(b"\0", pos) + 1
        else:
            size = int.from_bytes(data[pos:pos + 8], "little")
            pos += 8 + size


def make_archives(stream):
    """tar in the launcher's entry order, zstd-compressed two ways, and the
    makeself archive: made once per tree, each takes tens of seconds."""
    tar = os.path.join(WORK, "tree.tar")
    if not os.path.exists(tar):
        listing = os.path.join(WORK, "tree.list")
        with open(listing, "w") as f:
            f.write("\n".join(stream_names(stream)) + "\n")
        run(["tar", "--no-recursion", "-C", TREE, "-cf", tar + ".partial", "-T", listing])
        os.rename(tar + ".partial", tar)
    archives = {
        # zstd's own window for level 19, as `tar --zstd` users get it.
        "tree-19.tar.zst": ["zstd", "-q", "-f", "-19"],
        "tree-spec.tar.zst": ["zstd", "-q", "-f", "-19", "--zstd=wlog=27", "--no-check",
                              "--no-content-size"],
    }
    for name, command in archives.items():
        out = os.path.join(WORK, name)
        if not os.path.exists(out):
            log("compressing " + name)
            run(command + [tar, "-o", out + ".partial"])
            os.rename(out + ".partial", out)
    selfextract = os.path.join(WORK, "tree.run")
    if not os.path.exists(selfextract):
        log("making the makeself archive")
        run(["makeself", "--zstd", "--complevel", "19", "--nox11", "--quiet", TREE,
             selfextract + ".partial", "torvel-onefile reference tree", "./app"],
            stdout=subprocess.DEVNULL)
        os.rename(selfextract + ".partial", selfextract)


def pack_all(packer, tiny):
    tiny_tree = os.path.join(WORK, "tiny-tree")
    os.makedirs(tiny_tree, exist_ok=True)
    shutil.copy2(tiny, os.path.join(tiny_tree, "app"))
    launchers = {
        "default": (TREE, []),
        # The default block but for its checksum: what the checksum costs.
        "no-checksum": (TREE, ["--no-checksum"]),
        # The default launcher without modification times: what keeping them costs.
        "no-times": (TREE, ["--no-times"]),
        "spec": (TREE, SPEC_SHAPED),
        "tiny": (tiny_tree, []),
        # Unpacked once into the cache, then run from the checked copy.
        "cached": (TREE, ["--cache"]),
        "tiny-cached": (tiny_tree, ["--cache"]),
        "small-files-cached": (SMALL_FILES_TREE, ["--cache"]),
    }
    facts = {}
    for name, (tree, options) in launchers.items():
        out = os.path.join(WORK, "launcher-" + name)
        log("packing " + name)
        run(pack_command(packer, tree, out, options), stdout=subprocess.DEVNULL)
        facts[name] = write_frame(out, os.path.join(WORK, "frame-%s.zst" % name))
        facts[name]["file_size"] = os.path.getsize(out)
        facts[name]["path"] = out
    return facts


def end_to_end_commands():
    floor = ("zstd -q -d -c {frame} >/dev/null && cp -r {tree} {tmp}/floor && "
             "{tmp}/floor/app && rm -rf {tmp}/floor")
    tar = "mkdir {tmp}/tar && tar -C {tmp}/tar --zstd -xf {archive} && {tmp}/tar/app && rm -rf {tmp}/tar"
    return {
        "launcher, default block": os.path.join(WORK, "launcher-default"),
        "launcher, default block without checksum": os.path.join(WORK, "launcher-no-checksum"),
        "launcher, default block without times": os.path.join(WORK, "launcher-no-times"),
        "launcher, spec-shaped block": os.path.join(WORK, "launcher-spec"),
        "floor, default frame": floor.format(frame=os.path.join(WORK, "frame-default.zst"),
                                             tree=TREE, tmp=TMP),
        "floor, spec-shaped frame": floor.format(frame=os.path.join(WORK, "frame-spec.zst"),
                                                 tree=TREE, tmp=TMP),
        "tar --zstd -x, zstd -19": tar.format(archive=os.path.join(WORK, "tree-19.tar.zst"), tmp=TMP),
        "tar --zstd -x, spec-shaped": tar.format(archive=os.path.join(WORK, "tree-spec.tar.zst"),
                                                 tmp=TMP),
        "makeself --zstd --complevel 19": os.path.join(WORK, "tree.run"),
        # Everything a run does but decompress: the same entries in stored
        # zstd blocks. Its system time is the writing and removing.
        "launcher, stored block": os.path.join(WORK, "launcher-stored"),
        # With an empty cache before every run (see FIRST_RUN_PREPARE).
        "launcher --cache, first run": os.path.join(WORK, "launcher-cached"),
    }


# The first cached run's cache is emptied before each run, and the disk
# given what the removal left, as before every other end-to-end run.
def first_run_prepare():
    return {"launcher --cache, first run": clear_cache_command() + " && sync"}


def startup_commands(tiny, wrapper):
    return {
        "launcher, tiny program only": os.path.join(WORK, "launcher-tiny"),
        "fork-exec-wait wrapper": "%s %s" % (wrapper, tiny),
        "tiny program directly": tiny,
        # Warm: the copy is in the cache, checked entry by entry each run.
        "launcher --cache, warm run": os.path.join(WORK, "launcher-cached"),
        "launcher --cache, warm run, tiny program only": os.path.join(WORK, "launcher-tiny-cached"),
        "launcher --cache, warm run, 12,000 small files": os.path.join(WORK, "launcher-small-files-cached"),
        "fork-exec-wait wrapper, unpacked tree": "%s %s" % (wrapper, os.path.join(TREE, "app")),
    }


def peak_rss_kib(command):
    return max(time_field(command, "%M") for _ in range(RSS_RUNS))


def stub_size(launcher, block_size, strip="strip"):
    stripped = os.path.join(WORK, "stripped")
    run([strip, "-o", stripped, launcher])
    size = os.path.getsize(stripped) - block_size
    os.remove(stripped)
    return size


def aarch64_stub_size(packer):
    """The aarch64 launcher's stub, measured as the x86-64 one's: a tree of
    one small script packed with --target aarch64, stripped with the cross
    toolchain's strip (this machine's knows only its own processor), minus
    its block."""
    tree = os.path.join(WORK, "aarch64-stub-tree")
    os.makedirs(tree, exist_ok=True)
    script = os.path.join(tree, "app")
    with open(script, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(script, 0o755)
    launcher = os.path.join(WORK, "launcher-aarch64")
    run(pack_command(packer, tree, launcher, ["--target", "aarch64"]))
    return stub_size(launcher, len(read_block(launcher)), strip="aarch64-linux-gnu-strip")


def defined_symbols(paths):
    """Names of the symbols defined in object files or archives."""
    out = run(["nm", "--defined-only", *paths], stdout=subprocess.PIPE, text=True).stdout
    return {line.split()[-1] for line in out.splitlines() if len(line.split()) == 3}


def stub_parts(launcher, build, stub):
    """The stub's bytes by where they come from: the sizes of the symbols
    that the static zstd library defines, that the launcher's own objects
    define, and the C library's (every other symbol); the rest is ELF
    headers, relocations, unwind tables, unnamed constants and alignment."""
    zstd = defined_symbols([os.path.join(build, "libtorvel_zstd.a")])
    ours = defined_symbols([os.path.join(build, "launcher", "libtorvel_launcher_core.a"),
                            os.path.join(build, "lowlevel", "libtorvel_lowlevel.a"),
                            os.path.join(build, "launcher", "CMakeFiles", "torvel_launcher_main.dir",
                                         "main.cpp.o")])
    parts = {"C library": 0, "zstd": 0, "launcher": 0}
    out = run(["nm", "-S", "--defined-only", launcher], stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        # Sized symbols with bytes in the file: not .bss, not the block.
        if len(fields) != 4 or fields[2] in "bB" or fields[3].startswith("torvel_payload"):
            continue
        size, name = int(fields[1], 16), fields[3]
        parts["zstd" if name in zstd else "launcher" if name in ours else "C library"] += size
    parts["rest"] = stub - sum(parts.values())
    return parts


def needed_at_load(launcher):
    """The program interpreter and the libraries a packed launcher asks the
    loader for; both empty when it needs nothing but the kernel."""
    segments = run(["readelf", "-lW", launcher], stdout=subprocess.PIPE, text=True).stdout
    dynamic = run(["readelf", "-dW", launcher], stdout=subprocess.PIPE, text=True).stdout
    return {"interpreter": [line.split(":", 1)[1].strip(" ]") for line in segments.splitlines()
                            if "Requesting program interpreter" in line],
            "needed": [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]}


def machine():
    def first_line(command):
        try:
            out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, shell=True).stdout.strip().splitlines()
            return out[0] if out else ""
        except OSError:
            return ""

    cpu = first_line("grep -m1 'model name' /proc/cpuinfo").split(":", 1)[-1].strip()
    memory_kib = int(first_line("grep MemTotal /proc/meminfo").split()[1])
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory_gib": round(memory_kib / 1024 / 1024, 1),
        "kernel": platform.release(),
        "tmp_filesystem": first_line("df --output=fstype %s | tail -n 1" % TMP),
        "zstd": first_line("zstd --version"),
        "tar": first_line("tar --version"),
        "makeself": first_line("makeself --version"),
        "hyperfine": first_line("hyperfine --version"),
        "libzstd_static": first_line("dpkg-parsechangelog -l %s/debian/changelog -S Version" % ZSTD_SOURCE),
    }


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    packer = packer_path(build)
    tiny, wrapper = build_helpers(build)
    tree = build_tree(tiny)
    small_files_entries = build_small_files_tree(tiny)
    shutil.rmtree(TMP, ignore_errors=True)
    os.makedirs(TMP)
    run(clear_cache_command(), shell=True)
    env = timed_env()

    blocks = pack_all(packer, tiny)
    stream = os.path.join(WORK, "stream.bin")
    run(["zstd", "-q", "-f", "-d", os.path.join(WORK, "frame-default.zst"), "-o", stream])
    make_archives(stream)
    log("packing stored")
    stored = os.path.join(WORK, "stored.block")
    stored_block(stream, stored)
    run([packer, "link", stored, "-o", os.path.join(WORK, "launcher-stored")], stdout=subprocess.DEVNULL)

    log("timing end to end (%d rounds)" % E2E_ROUNDS)
    e2e_cpu = {}
    e2e = rounds(end_to_end_commands(), E2E_ROUNDS, E2E_RUNS, E2E_WARMUP, prepare="sync", env=env,
                 cpu=e2e_cpu, prepare_for=first_run_prepare())
    log("timing start-up (%d rounds)" % STARTUP_ROUNDS)
    # The end-to-end runs leave writeback behind, which would fall on the
    # launcher's few file operations and not on the wrapper's none. The
    # cached launchers' copies are made first, so every timed run is warm.
    for name in ("cached", "tiny-cached", "small-files-cached"):
        run([blocks[name]["path"]], env=env, stdout=subprocess.DEVNULL)
    run(["sync"])
    startup = rounds(startup_commands(tiny, wrapper), STARTUP_ROUNDS, STARTUP_RUNS,
                     STARTUP_WARMUP, shell=False, env=env)
    if os.listdir(TMP):
        sys.exit("bench: a timed command left files in " + TMP)
    # Beside the copies: each one's last-use file, and the stamp of the
    # daily pass over the root.
    copies = [name for name in os.listdir(CACHE_ROOT) if not name.startswith(".")]
    if len(copies) != 3:
        sys.exit("bench: the cache holds other than the three copies: %s" % os.listdir(CACHE_ROOT))

    python_entries = build_python_tree()
    python_launcher_sizes = python_sizes(pack_python(packer))
    python = time_python(env)
    if os.listdir(TMP):
        sys.exit("bench: a timed command left files in " + TMP)

    log("timing zstd's one-shot decoding in memory")
    decode_floor = {name: float(run([os.path.join(WORK, "decode_floor"),
                                     os.path.join(WORK, "frame-%s.zst" % name)],
                                    stdout=subprocess.PIPE, text=True).stdout)
                    for name in ("default", "spec")}

    log("timing one fstatat per entry of the reference tree")
    stat_floor_us = float(run([os.path.join(WORK, "stat_floor"), TREE], stdout=subprocess.PIPE,
                              text=True).stdout)

    log("measuring memory and sizes")
    for name in ("default", "no-checksum", "spec", "tiny", "cached"):
        blocks[name]["peak_rss_kib"] = peak_rss_kib(blocks[name]["path"])
    stub = stub_size(blocks["default"]["path"], blocks["default"]["block_size"])
    parts = stub_parts(blocks["default"]["path"], build, stub)
    stub_aarch64 = aarch64_stub_size(packer)
    needs = needed_at_load(blocks["default"]["path"])

    log("timing packing (%d rounds, about %d minutes)" % (PACK_ROUNDS, PACK_ROUNDS))
    pack_out = os.path.join(WORK, "launcher-pack-timing")
    packing = rounds({
        "torvel-pack, defaults": quote(pack_command(packer, TREE, pack_out)),
        "zstd -19 --long=27, single thread": quote(
            ["zstd", "-q", "-f", "-19", "--long=27", "--single-thread", stream, "-o",
             os.path.join(WORK, "stream.zst")]),
    }, PACK_ROUNDS, 1, 0, env=env)
    log("timing packing one small program (%d rounds)" % SMALL_PACK_ROUNDS)
    one_tree = os.path.join(WORK, "one-file-tree")
    os.makedirs(one_tree, exist_ok=True)
    shutil.copy2(ONE_FILE_PROGRAM, os.path.join(one_tree, "app"))
    packing_one_file = rounds({
        "torvel-pack, one program, defaults": quote(pack_command(packer, one_tree,
                                                                 os.path.join(WORK, "launcher-one-file"))),
        "zstd -19, the same program": quote(["zstd", "-q", "-f", "-19", os.path.join(one_tree, "app"), "-o",
                                             os.path.join(WORK, "one-file.zst")]),
    }, SMALL_PACK_ROUNDS, SMALL_PACK_RUNS, 2, shell=False, env=env)
    packer_needs = needed_at_load(packer)

    results = {
        "date": time.strftime("%Y-%m-%d %H:%M %Z"),
        "machine": machine(),
        "tree": tree,
        "small_files_entries": small_files_entries,
        "stream_size": os.path.getsize(stream),
        "blocks": blocks,
        "stub_size": stub,
        "stub_parts": parts,
        "stub_size_aarch64": stub_aarch64,
        "needed_at_load": needs,
        "end_to_end": e2e,
        "end_to_end_cpu": e2e_cpu,
        "decode_floor_ms": decode_floor,
        "stat_floor_us": stat_floor_us,
        "startup": startup,
        "python_app": {"entries": python_entries, "times": python, "sizes": python_launcher_sizes},
        "packing": packing,
        "packing_one_file": packing_one_file,
        "one_file_size": os.path.getsize(os.path.join(one_tree, "app")),
        "packer_needed_at_load": packer_needs,
        "archive_sizes": {name: os.path.getsize(os.path.join(WORK, name))
                          for name in ("tree-19.tar.zst", "tree-spec.tar.zst", "tree.run")},
        "commands": {name: command.replace(ROOT + "/", "") for name, command in
                     {**end_to_end_commands(), **startup_commands(tiny, wrapper),
                      **python_commands()}.items()},
    }
    with open(RESULTS_JSON, "w") as f:
        json.dump(results, f, indent=1)
    run([sys.executable, os.path.join(os.path.dirname(__file__), "report.py")])


if __name__ == "__main__":
    main()
