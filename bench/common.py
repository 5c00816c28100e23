"""What the benchmark and the defaults grid share: paths, the tools they
build, packing, reading a packed launcher's block, and timed rounds."""
import json
import os
import shutil
import random
import shlex
import statistics
import struct
import subprocess
import sys

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
WORK = os.path.join(BENCH_DIR, "work")
TREE = os.path.join(WORK, "tree")
TMP = os.path.join(WORK, "tmp")  # TMPDIR of every timed command: one file system for all
CACHE = os.path.join(WORK, "cache")  # XDG_CACHE_HOME of every timed command
CACHE_ROOT = os.path.join(CACHE, "torvel-onefile")
RESULTS_JSON = os.path.join(WORK, "results.json")
GRID_JSON = os.path.join(BENCH_DIR, "grid.json")

# How a packed launcher's stub is compiled and linked; the wrapper that
# stands for "fork, exec, wait" is built the same way so the two differ only
# in what they do.
WRAPPER_FLAGS = ["-O2", "-fno-asynchronous-unwind-tables", "-ffunction-sections",
                 "-fdata-sections", "-Wl,--gc-sections", "-Wl,-O1", "-Wl,-z,now",
                 "-Wl,-z,relro"]

ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"
BLOCK_MAGIC = b"QJZ"


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def run(args, **kwargs):
    kwargs.setdefault("check", True)
    return subprocess.run(args, **kwargs)


def newer(target, *sources):
    if not os.path.exists(target):
        return False
    stamp = os.path.getmtime(target)
    return all(os.path.getmtime(s) <= stamp for s in sources)


# The zstd library the launcher and torvel-pack are built with
# (cmake/ZstdFromSource.cmake): Debian's own source, unpacked by install-deps.
ZSTD_SOURCE = "/usr/local/src/torvel-onefile/libzstd"


def build_helpers(build):
    """The tiny program and the fork-exec-wait wrapper, in bench/work."""
    os.makedirs(WORK, exist_ok=True)
    tiny = os.path.join(WORK, "tiny")
    source = os.path.join(BENCH_DIR, "tiny.c")
    if not newer(tiny, source):
        # No C library, no loader, one loadable segment: as little exec as a
        # program can cost.
        run(["gcc", "-O2", "-static", "-nostdlib", "-fno-asynchronous-unwind-tables",
             "-Wl,--build-id=none", "-Wl,-z,noseparate-code", "-s", "-o", tiny, source])
    wrapper = os.path.join(WORK, "fork_exec_wait")
    source = os.path.join(BENCH_DIR, "fork_exec_wait.c")
    if not newer(wrapper, source):
        run(["gcc", *WRAPPER_FLAGS, "-o", wrapper, source])
    decoder = os.path.join(WORK, "decode_floor")
    source = os.path.join(BENCH_DIR, "decode_floor.c")
    zstd = os.path.join(build, "libtorvel_zstd.a")
    if not newer(decoder, source) or not newer(decoder, zstd):
        # The same static zstd library the launcher is linked with.
        run(["gcc", "-O2", "-I", os.path.join(ZSTD_SOURCE, "lib"), "-o", decoder, source, zstd, "-pthread"])
    stat_floor = os.path.join(WORK, "stat_floor")
    source = os.path.join(BENCH_DIR, "stat_floor.c")
    if not newer(stat_floor, source):
        run(["gcc", "-O2", "-o", stat_floor, source])
    return tiny, wrapper


def build_tree(tiny):
    """The reference tree, made when missing; derived archives go with it."""
    if not os.path.isdir(TREE):
        for name in ("tree.tar", "tree-19.tar.zst", "tree-spec.tar.zst", "tree.run"):
            if os.path.exists(os.path.join(WORK, name)):
                os.remove(os.path.join(WORK, name))
        run([sys.executable, os.path.join(BENCH_DIR, "make_tree.py"), tiny, TREE])
    with open(TREE + ".manifest") as f:
        header = f.readline().split()
    return {"entries": int(header[2]), "bytes": int(header[4]), "digest": header[6]}


# A tree of 12,000 small files in the shape of an interpreter's library
# (lib/pkgNN/subNN/modNN.py, four levels down), with the tiny program as
# its main program: what a cached copy's check costs an entry.
SMALL_FILES_TREE = os.path.join(WORK, "small-files-tree")
SMALL_FILES = (25, 30, 16)  # packages, subpackages in each, files in each


def build_small_files_tree(tiny):
    """Made when missing; returns its number of entries."""
    if not os.path.isdir(SMALL_FILES_TREE):
        partial = SMALL_FILES_TREE + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        packages, subpackages, files = SMALL_FILES
        for p in range(packages):
            for s in range(subpackages):
                directory = os.path.join(partial, "lib", "pkg%02d" % p, "sub%02d" % s)
                os.makedirs(directory)
                for f in range(files):
                    with open(os.path.join(directory, "mod%02d.py" % f), "w") as out:
                        out.write("VALUE = %d\n" % (p * 10000 + s * 100 + f))
        shutil.copy2(tiny, os.path.join(partial, "app"))
        os.rename(partial, SMALL_FILES_TREE)
    return sum(len(dirs) + len(files) for _, dirs, files in os.walk(SMALL_FILES_TREE))


def packer_path(build):
    path = os.path.join(build, "bin", "torvel-pack")
    if not os.access(path, os.X_OK):
        sys.exit("bench: %s is missing: build the project first (make build)" % path)
    return path


def pack_command(packer, tree, out, options=()):
    return [packer, "build", tree, "--main", "app", "-o", out, "--quiet", *options]


# The frame the packer's defaults are measured against.
SPEC_SHAPED = ["--level", "19", "--window-log", "27", "--no-content-size", "--no-checksum"]


def read_block(launcher):
    """The attached block of a packed launcher: "QJZ", one frame, and the
    trailer whose value is its own offset."""
    with open(launcher, "rb") as f:
        data = f.read()
    start = data.find(BLOCK_MAGIC + ZSTD_MAGIC)
    while start >= 0:
        frame_start = start + 3
        end = frame_end(data, frame_start)
        if end is not None and end + 8 <= len(data):
            (trailer,) = struct.unpack_from("<Q", data, end)
            if trailer == end - start:
                return data[start:end + 8]
        start = data.find(BLOCK_MAGIC + ZSTD_MAGIC, start + 1)
    sys.exit("bench: no attached block found in " + launcher)


def frame_header(data, pos=0):
    """Window size and content size (None when absent) of the frame at pos,
    and the offset of its first block."""
    descriptor = data[pos + 4]
    single_segment = (descriptor >> 5) & 1
    checksum = (descriptor >> 2) & 1
    dict_id_bytes = (0, 1, 2, 4)[descriptor & 3]
    size_bytes = (0 if not single_segment else 1, 2, 4, 8)[descriptor >> 6]
    p = pos + 5
    window = None
    if not single_segment:
        exponent, mantissa = data[p] >> 3, data[p] & 7
        base = 1 << (10 + exponent)
        window = base + (base // 8) * mantissa
        p += 1
    p += dict_id_bytes
    content = None
    if size_bytes:
        content = int.from_bytes(data[p:p + size_bytes], "little") + (256 if size_bytes == 2 else 0)
        p += size_bytes
    if window is None:
        window = content
    return {"window": window, "content_size": content, "checksum": bool(checksum), "first_block": p}


def frame_end(data, pos):
    """Offset just past the frame at pos, walking its block headers."""
    try:
        header = frame_header(data, pos)
    except IndexError:
        return None
    p = header["first_block"]
    while p + 3 <= len(data):
        value = int.from_bytes(data[p:p + 3], "little")
        last, kind, size = value & 1, (value >> 1) & 3, value >> 3
        p += 3 + (1 if kind == 1 else size)
        if kind == 3:
            return None
        if last:
            return p + (4 if header["checksum"] else 0)
    return None


def write_frame(launcher, out):
    """Writes the launcher's frame alone to out; returns the block's facts."""
    block = read_block(launcher)
    frame = block[3:-8]
    with open(out, "wb") as f:
        f.write(frame)
    facts = frame_header(frame)
    facts["block_size"] = len(block)
    return facts


def stored_block(stream, out):
    """A block holding the entry stream in a frame of stored (raw) blocks:
    decoding it is copying, so a launcher with it shows what a run costs
    apart from decompression."""
    with open(stream, "rb") as f:
        data = f.read()
    block_max = 128 * 1024
    # No flags; window descriptor 2^(10 + 7) = 128 KiB, the largest block.
    frame = bytearray(ZSTD_MAGIC + bytes([0x00, 7 << 3]))
    for start in range(0, max(len(data), 1), block_max):
        chunk = data[start:start + block_max]
        last = start + block_max >= len(data)
        frame += (int(last) | (0 << 1) | (len(chunk) << 3)).to_bytes(3, "little") + chunk
    with open(out, "wb") as f:
        f.write(BLOCK_MAGIC + frame + struct.pack("<Q", len(BLOCK_MAGIC) + len(frame)))


def rounds(commands, rounds_count, runs, warmup, shell=True, prepare=None, env=None, cpu=None,
           prepare_for=None):
    """Runs every command `runs` times after `warmup` unrecorded runs, in
    `rounds_count` rounds whose order is shuffled, so a slow spell of the
    machine falls on all commands alike. Returns name -> list of seconds;
    given a dict `cpu`, also fills name -> list of each round's mean user
    and system seconds. `prepare` runs before every run; `prepare_for`,
    name -> command, before every run of that command instead."""
    times = {name: [] for name in commands}
    if cpu is not None:
        cpu.update({name: [] for name in commands})
    names = list(commands)
    order = random.Random(7)
    export = os.path.join(WORK, "hyperfine.json")
    for _ in range(rounds_count):
        order.shuffle(names)
        args = ["hyperfine", "--style", "none", "--warmup", str(warmup), "--runs", str(runs),
                "--export-json", export]
        if not shell:
            args.append("-N")
        prepares = [(prepare_for or {}).get(name, prepare) for name in names]
        if any(prepares):
            # One per command, in the commands' order.
            for each in prepares:
                args += ["--prepare", each or "true"]
        for name in names:
            args += ["--command-name", name, commands[name]]
        # hyperfine's warnings about outliers would bury the progress lines.
        result = run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env,
                     check=False)
        if result.returncode != 0:
            sys.exit("bench: hyperfine failed:\n" + result.stderr)
        with open(export) as f:
            for result in json.load(f)["results"]:
                if result.get("exit_codes") and any(result["exit_codes"]):
                    sys.exit("bench: '%s' failed while timed" % result["command"])
                times[result["command"]].extend(result["times"])
                if cpu is not None:
                    cpu[result["command"]].append((result["user"], result["system"]))
    return times


def time_field(command, field, env=None):
    """One run of command under /usr/bin/time; the figure it prints for
    field (e.g. "%M", peak resident KiB, or "%R", minor page faults)."""
    result = run(["/usr/bin/time", "-f", field, command], env=env if env is not None else timed_env(),
                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def median_ms(samples):
    return statistics.median(samples) * 1e3


def quote(args):
    return " ".join(shlex.quote(a) for a in args)


def timed_env():
    env = dict(os.environ)
    env["TMPDIR"] = TMP
    env["XDG_CACHE_HOME"] = CACHE
    return env


def clear_cache_command():
    """What empties the cache root: its copies have no write bits."""
    return "chmod -R u+w %s 2>/dev/null; rm -rf %s" % (CACHE_ROOT, CACHE_ROOT)
