#!/usr/bin/python3
"""Writes bench/results.md and bench/results.png from the latest benchmark
run (bench/work/results.json) and the recorded defaults grid (bench/grid.json)."""
import json
import os
import statistics
import subprocess

from common import BENCH_DIR, GRID_JSON, RESULTS_JSON, WORK

MIB = 1024 * 1024
KIB = 1024

DEFAULT = "launcher, default block"
NO_CHECKSUM = "launcher, default block without checksum"
SPEC = "launcher, spec-shaped block"
FLOOR_DEFAULT = "floor, default frame"
FLOOR_SPEC = "floor, spec-shaped frame"
TAR_19 = "tar --zstd -x, zstd -19"
TAR_SPEC = "tar --zstd -x, spec-shaped"
MAKESELF = "makeself --zstd --complevel 19"
TINY_LAUNCHER = "launcher, tiny program only"
WRAPPER = "fork-exec-wait wrapper"
WRAPPER_TREE = "fork-exec-wait wrapper, unpacked tree"
CACHED_FIRST = "launcher --cache, first run"
CACHED_WARM = "launcher --cache, warm run"
CACHED_WARM_TINY = "launcher --cache, warm run, tiny program only"
CACHED_WARM_SMALL = "launcher --cache, warm run, 12,000 small files"
# What the check of a cached copy cost an entry of the 12,000-file tree
# when it made one fstatat an entry on one thread (make bench at 0499233).
SMALL_FILES_CHECK_BEFORE_US = 2.84
TINY = "tiny program directly"
PACK = "torvel-pack, defaults"
ZSTD_PACK = "zstd -19 --long=27, single thread"
PACK_ONE = "torvel-pack, one program, defaults"
ZSTD_ONE = "zstd -19, the same program"
STORED = "launcher, stored block"
NO_TIMES = "launcher, default block without times"
PYTHON_DIRECT = "Python application run directly"
PYTHON_CACHED = "launcher --cache, warm run, Python application"
PYTHON_UNCACHED = "launcher, Python application (unpacked every run)"
PYTHON_SELF_CACHED = "launcher --self-contained --cache, warm run, Python application"
PYTHON_SELF_UNCACHED = "launcher --self-contained, Python application (unpacked every run)"

# The default block against the level-19 block with a 2^27 window, as
# measured and with both decoded at zstd's best: one comparison, one limit.
# The launcher decodes the large window about as fast as the small one, so
# the default block is only asked not to be the slower.
DEFAULT_BLOCK_RATIO_LIMIT = 1.00


def median(samples):
    return statistics.median(samples) * 1e3


def quartiles(samples):
    if len(samples) < 2:
        return samples[0] * 1e3, samples[0] * 1e3
    q = statistics.quantiles(samples, n=4)
    return q[0] * 1e3, q[2] * 1e3


def verdict(holds):
    return "**holds**" if holds else "**missed**"


def ms(value):
    return "%.1f ms" % value if value >= 10 else "%.2f ms" % value


def frame_text(block):
    parts = ["window %s" % size_text(block["window"])]
    parts.append("content size %s" % ("present" if block["content_size"] is not None else "absent"))
    parts.append("checksum %s" % ("present" if block["checksum"] else "absent"))
    return ", ".join(parts)


def size_text(n):
    if n >= MIB:
        return "%.2f MiB" % (n / MIB)
    if n >= KIB:
        return "%.1f KiB" % (n / KIB)
    return "%d B" % n


def cpu_ms(r, name):
    """Mean user and system milliseconds of a timed end-to-end command."""
    rounds = r["end_to_end_cpu"][name]
    return (statistics.mean(u for u, _ in rounds) * 1e3, statistics.mean(s for _, s in rounds) * 1e3)


def needs_text(needs):
    if not needs["interpreter"] and not needs["needed"]:
        return "no program interpreter, no needed library"
    return "interpreter %s; needed %s" % (", ".join(needs["interpreter"]) or "none",
                                         ", ".join(needs["needed"]) or "none")


def stub_parts_text(stub, parts):
    return ", ".join("%s %s (%.0f%%)" % (name, size_text(size), size * 100 / stub)
                     for name, size in parts.items())


def targets(r):
    e2e = {k: median(v) for k, v in r["end_to_end"].items()}
    up = {k: median(v) for k, v in r["startup"].items()}
    timed = {**e2e, **up}
    pack = {k: median(v) / 1e3 for k, v in r["packing"].items()}
    rows = []

    def ratio_row(name, a, b, limit, command):
        value = timed[a] / timed[b]
        rows.append((name, "%.3f (%s / %s)" % (value, ms(timed[a]), ms(timed[b])),
                     "≤ %.2f" % limit, verdict(value <= limit), command))

    ratio_row("Launcher end to end / floor, default block", DEFAULT, FLOOR_DEFAULT, 1.00, "make bench")
    ratio_row("Launcher end to end / floor, spec-shaped block", SPEC, FLOOR_SPEC, 1.00, "make bench")
    ratio_row("Default block / `tar --zstd -x` of `zstd -19` tar", DEFAULT, TAR_19, 0.90, "make bench")
    ratio_row("Default block / makeself", DEFAULT, MAKESELF, 0.40, "make bench")
    ratio_row("Default block / spec-shaped block", DEFAULT, SPEC, DEFAULT_BLOCK_RATIO_LIMIT, "make bench")
    if STORED in r.get("end_to_end_cpu", {}) and "decode_floor_ms" in r:
        # The two blocks differ only in their frames; the rest of a run,
        # writing and removing the tree (the stored block's system time),
        # is the same. With both frames decoded as fast as zstd itself can,
        # this is the ratio the two runs would have.
        _, system = cpu_ms(r, STORED)
        floor = r["decode_floor_ms"]
        bound = (floor["default"] + system) / (floor["spec"] + system)
        rows.append(("Default block / spec-shaped block with both decoded at zstd's best: "
                     "(one-shot decoding of the frame + writing and removing the tree), "
                     "default / spec-shaped",
                     "%.3f ((%s + %s) / (%s + %s))" % (bound, ms(floor["default"]), ms(system),
                                                       ms(floor["spec"]), ms(system)),
                     "≤ %.2f" % DEFAULT_BLOCK_RATIO_LIMIT,
                     "**out of reach**" if bound > DEFAULT_BLOCK_RATIO_LIMIT else "**within reach**",
                     "`bench/decode_floor.c`; system time of the stored-block launcher"))
    ratio_row("Start-up: launcher (tiny program only) / fork-exec-wait wrapper", TINY_LAUNCHER,
              WRAPPER, 1.10, "make bench")
    if CACHED_FIRST in timed and CACHED_WARM in timed:
        ratio_row("`--cache`, first run / launcher, default block (uncached)", CACHED_FIRST, DEFAULT, 1.25,
                  "make bench")
        ratio_row("`--cache`, warm run / fork-exec-wait wrapper running the unpacked tree", CACHED_WARM,
                  WRAPPER_TREE, 1.10, "make bench")

    if CACHED_WARM_SMALL in up and CACHED_WARM_TINY in up and SMALL_FILES_CHECK_BEFORE_US:
        entries = r["small_files_entries"]
        per_entry = (up[CACHED_WARM_SMALL] - up[CACHED_WARM_TINY]) * 1e3 / (entries - 1)
        value = per_entry / SMALL_FILES_CHECK_BEFORE_US
        rows.append(("`--cache`, warm run of %d entries: the check's cost an entry ((warm run − warm run of the "
                     "tiny program alone) / %d more entries) / the same at one `fstatat` an entry on one thread"
                     % (entries, entries - 1),
                     "%.3f (%.2f µs / %.2f µs)" % (value, per_entry, SMALL_FILES_CHECK_BEFORE_US), "≤ 0.60",
                     verdict(value <= 0.60), "make bench"))

    if "python_app" in r:
        py = {k: median(v) for k, v in r["python_app"]["times"].items()}
        value = py[PYTHON_CACHED] / py[PYTHON_DIRECT]
        rows.append(("Python application (%d entries): `--cache` warm run / the same tree run directly"
                     % r["python_app"]["entries"],
                     "%.3f (%s / %s)" % (value, ms(py[PYTHON_CACHED]), ms(py[PYTHON_DIRECT])), "≤ 1.15",
                     verdict(value <= 1.15), "make bench"))
        if PYTHON_SELF_CACHED in py:
            value = py[PYTHON_SELF_CACHED] / py[PYTHON_DIRECT]
            rows.append(("Python application packed `--self-contained`: `--cache` warm run / the same tree "
                         "run directly",
                         "%.3f (%s / %s)" % (value, ms(py[PYTHON_SELF_CACHED]), ms(py[PYTHON_DIRECT])),
                         "≤ 1.15", verdict(value <= 1.15), "make bench"))

    content = r["stream_size"]
    for name, label in (("default", "default"), ("spec", "spec-shaped")):
        block = r["blocks"][name]
        window = min(block["window"], block["content_size"] or content, content)
        limit = block["block_size"] + window + 4 * MIB
        peak = block["peak_rss_kib"] * KIB
        rows.append(("Peak RSS, %s block" % label,
                     "%s" % size_text(peak),
                     "≤ %s (block %s + window %s + 4 MiB)" % (size_text(limit),
                                                             size_text(block["block_size"]),
                                                             size_text(window)),
                     verdict(peak <= limit), "`/usr/bin/time -f %M` in make bench"))
    stub = r["stub_size"]
    rows.append(("Stripped launcher stub", "%d B (%s)" % (stub, size_text(stub)), "≤ 1.25 MiB",
                 verdict(stub <= 1.25 * MIB), "`strip`, file size minus block size"))
    if "stub_size_aarch64" in r:
        stub = r["stub_size_aarch64"]
        rows.append(("Stripped aarch64 launcher stub", "%d B (%s)" % (stub, size_text(stub)), "≤ 1.25 MiB",
                     verdict(stub <= 1.25 * MIB), "`aarch64-linux-gnu-strip`, file size minus block size"))
    needs = r["needed_at_load"]
    rows.append(("What a packed launcher needs to load", needs_text(needs), "nothing but the kernel",
                 verdict(not needs["interpreter"] and not needs["needed"]), "`readelf -lW`, `readelf -dW`"))
    value = pack[PACK] / pack[ZSTD_PACK]
    rows.append(("Packing with defaults (2 cores) / `zstd -19 --long=27` single thread",
                 "%.3f (%.1f s / %.1f s)" % (value, pack[PACK], pack[ZSTD_PACK]), "≤ 0.60",
                 verdict(value <= 0.60), "make bench"))
    if "packing_one_file" in r:
        one = {k: median(v) for k, v in r["packing_one_file"].items()}
        value = one[PACK_ONE] / one[ZSTD_ONE]
        rows.append(("Packing a one-program application (%s) / `zstd -19` of the same file, side by side"
                     % size_text(r["one_file_size"]),
                     "%.2f (%s / %s)" % (value, ms(one[PACK_ONE]), ms(one[ZSTD_ONE])), "≤ 2.00",
                     verdict(value <= 2.00), "make bench"))
        needs = r["packer_needed_at_load"]
        rows.append(("What torvel-pack needs to load", needs_text(needs), "nothing but the kernel",
                     verdict(not needs["interpreter"] and not needs["needed"]), "`readelf -lW`, `readelf -dW`"))
    return rows, e2e, up


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def end_to_end_table(r, e2e):
    rows = []
    for name, samples in r["end_to_end"].items():
        low, high = quartiles(samples)
        rows.append((name, ms(e2e[name]), "%s – %s" % (ms(low), ms(high)), len(samples),
                     "%.3f" % (e2e[DEFAULT] / e2e[name]), "%.3f" % (e2e[SPEC] / e2e[name])))
    return table(["command", "median", "p25 – p75", "runs", "default block ÷ this",
                  "spec-shaped block ÷ this"], rows)


def startup_table(r, up):
    rows = []
    for name, samples in r["startup"].items():
        low, high = quartiles(samples)
        rows.append((name, ms(up[name]), "%s – %s" % (ms(low), ms(high)), len(samples),
                     "%.3f" % (up[TINY_LAUNCHER] / up[name]),
                     "%+.2f ms" % (up[TINY_LAUNCHER] - up[name])))
    return table(["command", "median", "p25 – p75", "runs", "launcher ÷ this", "launcher − this"], rows)


def sizes_table(r):
    rows = []
    for name, label in (("default", "default block"), ("no-checksum", "default block without checksum"),
                        ("spec", "spec-shaped block"), ("tiny", "tiny program only"),
                        ("cached", "default block packed with --cache (peak RSS of a warm run)")):
        if name not in r["blocks"] or "peak_rss_kib" not in r["blocks"][name]:
            continue
        b = r["blocks"][name]
        rows.append(("launcher, " + label, b["file_size"], b["block_size"], frame_text(b),
                     "%d KiB" % b["peak_rss_kib"]))
    for name, size in r["archive_sizes"].items():
        rows.append((name, size, "", "", ""))
    return table(["file", "bytes", "block bytes", "frame", "peak RSS"], rows)


def checksum_cost(e2e):
    """The line on what the checksum costs a run: the default block against
    the same block packed with --no-checksum, from the medians."""
    if NO_CHECKSUM not in e2e:
        return ""
    with_it, without = e2e[DEFAULT], e2e[NO_CHECKSUM]
    return ("**What the checksum costs**: %s %s ÷ %s %s = %.3f, so the checksum costs %+.1f ms "
            "(%+.1f%%) a run (medians).\n"
            % (DEFAULT, ms(with_it), NO_CHECKSUM, ms(without), with_it / without, with_it - without,
               (with_it / without - 1) * 100))


def times_cost(e2e):
    """The line on what keeping modification times costs a run of the
    reference tree: the default launcher against the same packed with
    --no-times, from the medians."""
    if NO_TIMES not in e2e:
        return ""
    kept, none = e2e[DEFAULT], e2e[NO_TIMES]
    return ("**What keeping modification times costs**: %s %s ÷ %s %s = %.3f, so the times cost %+.1f ms "
            "(%+.1f%%) a run (medians).\n"
            % (DEFAULT, ms(kept), NO_TIMES, ms(none), kept / none, kept - none, (kept / none - 1) * 100))


def python_section(r):
    """The Python application's ways to run, from the medians."""
    if "python_app" not in r:
        return ""
    py = r["python_app"]["times"]
    direct = median(py[PYTHON_DIRECT])
    rows = []
    for name, samples in py.items():
        low, high = quartiles(samples)
        rows.append((name, ms(median(samples)), "%s – %s" % (ms(low), ms(high)), len(samples),
                     "%.3f" % (median(samples) / direct)))
    return ("## The Python application\n\nThe machine's Python with its top-level modules and 13 packages of "
            "its standard library, compiled modules made in the tree from the packed sources, %d entries "
            "(`bench/python_app.py`); the program imports some 170 modules and prints one line. Compiled "
            "modules are used only while their source has the modification time they record, so this is "
            "what a Python application's start costs when the times are kept. Medians over 20 shuffled "
            "rounds.\n\n%s\n%s" % (r["python_app"]["entries"],
                                     table(["command", "median", "p25 – p75", "runs", "÷ run directly"], rows),
                                     self_contained_cost(r)))


def self_contained_cost(r):
    """The line on what carrying the machine's libraries and loader costs
    the Python application: its run unpacked every time and its file, each
    against the plain pack's."""
    py = r["python_app"]["times"]
    sizes = r["python_app"].get("sizes", {})
    if PYTHON_SELF_UNCACHED not in py or "python-self-contained" not in sizes:
        return ""
    carried, plain = median(py[PYTHON_SELF_UNCACHED]), median(py[PYTHON_UNCACHED])
    carried_size, plain_size = sizes["python-self-contained"], sizes["python"]
    return ("\n**What `--self-contained` costs** (the libraries and the program loader the interpreter takes "
            "from this machine, carried): unpacked every run (each run a first run) %s ÷ %s without = %.3f "
            "(%+.1f ms, medians); the file %s ÷ %s without = %.3f (%+.2f MiB).\n"
            % (ms(carried), ms(plain), carried / plain, carried - plain, size_text(carried_size),
               size_text(plain_size), carried_size / plain_size, (carried_size - plain_size) / MIB))


def cache_check_cost(r, up):
    """The line on what checking a cached copy costs per entry: the warm runs
    of the reference tree and of the 12,000 small files against that of the
    one-file tree."""
    if CACHED_WARM not in up or CACHED_WARM_TINY not in up:
        return ""
    lines = []
    for name, entries in ((CACHED_WARM, r["tree"]["entries"]),
                          (CACHED_WARM_SMALL, r.get("small_files_entries", 0))):
        if name not in up or entries < 2:
            continue
        per_entry_us = (up[name] - up[CACHED_WARM_TINY]) * 1e3 / (entries - 1)
        lines.append("%s %s − %s %s over %d more entries = %.2f µs an entry"
                     % (name, ms(up[name]), CACHED_WARM_TINY, ms(up[CACHED_WARM_TINY]), entries - 1,
                        per_entry_us))
    floor = ""
    if "stat_floor_us" in r:
        floor = (" One `fstatat` of an entry of the reference tree takes %.2f µs here at its fastest "
                 "(`bench/stat_floor.c`, the fastest of 200 rounds in one process); the launcher splits the "
                 "check of a copy of more than 256 entries over the cores." % r["stat_floor_us"])
    return "**What checking a cached copy costs** (medians): %s.%s\n" % ("; ".join(lines), floor)


def grid_section(default_block):
    if not os.path.exists(GRID_JSON):
        return ("## Choosing the packer's defaults\n\nNo grid recorded yet: run `make bench-grid`.\n")
    with open(GRID_JSON) as f:
        g = json.load(f)
    points = {(p["level"], p["window_log"]): p for p in g["points"]}
    levels, logs = g["levels"], g["window_logs"]
    choice = (g["choice"]["level"], g["choice"]["window_log"])
    smallest = min(p["block_size"] for p in g["points"])

    def matrix(title, cell):
        header = ["level \\ window log"] + [str(w) for w in logs]
        rows = []
        for level in levels:
            row = [str(level)]
            for w in logs:
                text = cell(points[(level, w)])
                row.append("**%s**" % text if (level, w) == choice else text)
            rows.append(row)
        return "### %s\n\n%s\n" % (title, table(header, rows))

    out = ["## Choosing the packer's defaults (`make bench-grid`, recorded %s)\n" % g["date"]]
    out.append(
        "Every (level, window log) point packs the reference tree with `torvel-pack --level L "
        "--window-log W` (other options at their defaults: %s). Decoding is `zstd -d` of the "
        "point's frame to /dev/null; end to end is the packed launcher's whole run. Medians of "
        "%d runs, all points alternating in shuffled rounds; the points the rule may choose "
        "from are then timed again, with %d runs. The rule: the fastest end to end "
        "among the blocks at most 3%% larger than the smallest (%s bytes, limit %s bytes); "
        "the chosen point is in bold.\n"
        % (g["pack_options"], g["runs"], g.get("refined_runs", 0), smallest,
           int(smallest * 1.03)))
    out.append(matrix("Block size, % over the smallest",
                      lambda p: "%.2f" % ((p["block_size"] / smallest - 1) * 100)))
    out.append(matrix("End to end, ms", lambda p: "%.1f" % p["e2e_ms"]))
    out.append(matrix("End to end, eligible points timed again with %d runs, ms"
                      % g.get("refined_runs", 0),
                      lambda p: "%.1f" % p["e2e_refined_ms"] if "e2e_refined_ms" in p else "–"))
    out.append(matrix("Decoding (`zstd -d` to /dev/null), ms", lambda p: "%.1f" % p["decode_ms"]))
    if g.get("frame_options"):
        rows = [("%s (`%s`)" % (o["options"], o["switches"]), o["block_size"], "%.1f" % o["e2e_ms"],
                 "%d KiB" % o["peak_rss_kib"]) for o in g["frame_options"]]
        out.append("### Content size and checksum at level %d, window log %d\n\n%s\n\n%s\n"
                   % (choice[0], choice[1], table(["switches", "block bytes", "end to end, ms",
                                                   "peak RSS"], rows), g.get("frame_note", "")))
    out.append("**Chosen defaults**: %s\n" % g["choice"]["text"])
    recorded_checksum = "--checksum" in g["pack_options"].split()
    if default_block is not None and recorded_checksum != default_block["checksum"]:
        out.append("The grid was recorded with `%s`; the packer's default block now has %s checksum "
                   "(see what it costs under End to end). `make bench-grid` records the grid again.\n"
                   % (g["pack_options"], "a" if default_block["checksum"] else "no"))
    return "\n".join(out)


SHORT_NAMES = {
    DEFAULT: "launcher\\ndefault block",
    NO_CHECKSUM: "launcher\\ndefault block\\nno checksum",
    SPEC: "launcher\\nspec-shaped block",
    FLOOR_DEFAULT: "floor\\ndefault frame",
    FLOOR_SPEC: "floor\\nspec-shaped frame",
    TAR_19: "tar --zstd -x\\nzstd -19",
    TAR_SPEC: "tar --zstd -x\\nspec-shaped",
    MAKESELF: "makeself\\n--complevel 19",
    STORED: "launcher\\nstored block",
}


def chart(r, e2e):
    data = os.path.join(WORK, "chart.dat")
    with open(data, "w") as f:
        for i, (name, samples) in enumerate(r["end_to_end"].items()):
            low, high = quartiles(samples)
            colour = 0x3060a0 if name.startswith("launcher") else 0x909090
            f.write('%d "%s" %.2f %.2f %.2f %d\n' % (i, SHORT_NAMES.get(name, name), e2e[name], low,
                                                      high, colour))
    script = """
set terminal pngcairo size 1100,540 font "sans,10"
set output '%s'
set title "End to end: unpack the reference tree, run its program, remove the tree (median, bars p25-p75)"
set ylabel "ms"
set bmargin 5
set yrange [0:*]
set xrange [-0.6:%f]
set grid ytics
set key off
set style fill solid 0.8 border -1
set boxwidth 0.6
set xtics scale 0 font ",9"
plot '%s' using 1:3:6:xtic(2) with boxes linecolor rgb variable, \\
     '' using 1:3:4:5 with yerrorbars linecolor rgb "black" pointsize 0, \\
     '' using 1:5:(sprintf("%%.0f", $3)) with labels offset 0,0.8 font ",9"
""" % (os.path.join(BENCH_DIR, "results.png"), len(r["end_to_end"]) - 0.4, data)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def main():
    with open(RESULTS_JSON) as f:
        r = json.load(f)
    rows, e2e, up = targets(r)
    m = r["machine"]
    out = ["# Benchmark results\n"]
    out.append("Written by `make bench` (bench/run.py) on %s. Machine: %s, %d cores, %.1f GiB, "
               "Linux %s; TMPDIR of every timed command on %s. %s; %s; %s; hyperfine %s; "
               "zstd %s from Debian's source, built with threads.\n"
               % (r["date"], m["cpu"], m["cores"], m["memory_gib"], m["kernel"],
                  m["tmp_filesystem"], m["zstd"], m["tar"], m["makeself"],
                  m["hyperfine"].split()[-1], m["libzstd_static"]))
    t = r["tree"]
    out.append("Reference tree: %d entries, %s bytes (digest %s), entry stream %s bytes; built "
               "by bench/make_tree.py.\n" % (t["entries"], t["bytes"], t["digest"], r["stream_size"]))
    out.append("## Targets\n\n" + table(["target", "figure", "limit", "", "measured by"], rows) + "\n")
    out.append("## End to end\n\nEach command unpacks the reference tree below TMPDIR, runs its "
               "main program and removes the tree. Medians over shuffled, alternating rounds of "
               "hyperfine runs after a warm-up; inputs in the page cache, `sync` before every "
               "run, so every run starts from the same state.\n\n" + end_to_end_table(r, e2e) + "\n")
    cost = checksum_cost(e2e)
    if cost:
        out.append(cost)
    cost = times_cost(e2e)
    if cost:
        out.append(cost)
    out.append("![end to end](results.png)\n")
    if "decode_floor_ms" in r and STORED in r.get("end_to_end_cpu", {}):
        parts = []
        for name in (DEFAULT, NO_CHECKSUM, SPEC, STORED):
            if name not in r["end_to_end_cpu"]:
                continue
            user, system = cpu_ms(r, name)
            parts.append("%s: user %s, system %s" % (name, ms(user), ms(system)))
        out.append("Where a launcher's time goes (mean CPU time of its runs): %s. "
                   "zstd decoding the whole frame in one call, in memory, at its best "
                   "(`bench/decode_floor.c`): default frame %s, spec-shaped frame %s.\n"
                   % ("; ".join(parts), ms(r["decode_floor_ms"]["default"]),
                      ms(r["decode_floor_ms"]["spec"])))
    out.append("## Start-up\n\n" + startup_table(r, up) + "\n")
    check = cache_check_cost(r, up)
    if check:
        out.append(check)
    python = python_section(r)
    if python:
        out.append(python)
    out.append("## Sizes and memory\n\nStripped launcher stub (packed launcher minus its block): "
               "%d bytes: %s, by the sizes of the symbols each defines (the rest: ELF headers, "
               "relocations, unwind tables, unnamed constants, alignment). At load: %s.\n\n%s\n"
               % (r["stub_size"], stub_parts_text(r["stub_size"], r["stub_parts"]),
                  needs_text(r["needed_at_load"]), sizes_table(r)))
    pack_rows = [(name, "%.2f s" % (median(s) / 1e3), len(s)) for name, s in r["packing"].items()]
    pack_rows += [(name, ms(median(s)), len(s)) for name, s in r.get("packing_one_file", {}).items()]
    out.append("## Packing\n\n%s\n" % table(["command", "median", "runs"], pack_rows))
    out.append("## Commands\n\n" + "\n".join("- %s: `%s`" % (k, v) for k, v in r["commands"].items())
               + "\n")
    out.append(grid_section(r["blocks"].get("default")))
    with open(os.path.join(BENCH_DIR, "results.md"), "w") as f:
        f.write("\n".join(out))
    chart(r, e2e)


if __name__ == "__main__":
    main()
