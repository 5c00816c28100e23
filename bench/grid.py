#!/usr/bin/python3
"""make bench-grid: chooses the packer's defaults from measurements.

Usage: grid.py [--pack-only | --reuse-points] [BUILD_DIR]   (default: build)
--reuse-points takes the timed points of the last run from bench/work/grid
and only compares content size and checksum again.

Packs the reference tree at every level 15..22 and window log 17..27 (the
blocks are kept in bench/work/grid and only made when missing: packing all
of them takes the better part of an hour), links each with the current
launcher, and times decoding (`zstd -d` of the frame) and the launcher end to
end, all points alternating in shuffled rounds. The defaults are the point
with the fastest end-to-end run among the blocks at most 3% larger than the
smallest. At that point the four combinations of content size and checksum
are then timed: the checksum stays on whatever it costs, and content size is
chosen among the frames that have one. Writes bench/grid.json, which
report.py turns into the grid section of bench/results.md.
"""
import concurrent.futures
import json
import os
import sys
import time

from common import (GRID_JSON, RESULTS_JSON, ROOT, TMP, TREE, WORK, build_helpers, build_tree,
                    frame_header, log, median_ms, packer_path, rounds, run, time_field,
                    timed_env)

LEVELS = list(range(15, 23))
WINDOW_LOGS = list(range(17, 28))
SIZE_SLACK = 1.03
GRID_ROUNDS, GRID_RUNS, GRID_WARMUP = 7, 1, 1
FRAME_ROUNDS, FRAME_RUNS, FRAME_WARMUP = 12, 2, 1
REFINE_ROUNDS, REFINE_RUNS = 12, 2
# Content size and checksum as the packer has them while the grid is made;
# they are varied on their own at the chosen point.
GRID_FRAME_OPTIONS = ["--content-size", "--checksum"]
FRAME_CHOICES = {
    "content size, no checksum": ["--content-size", "--no-checksum"],
    "content size, checksum": ["--content-size", "--checksum"],
    "no content size, no checksum": ["--no-content-size", "--no-checksum"],
    "no content size, checksum": ["--no-content-size", "--checksum"],
}
GRID_DIR = os.path.join(WORK, "grid")


def block_name(level, window_log, options):
    tags = "".join("-" + o.lstrip("-") for o in options)
    return os.path.join(GRID_DIR, "L%d-W%d%s" % (level, window_log, tags))


def make_block(packer, level, window_log, options):
    """Packs one block unless it is already there; returns its path. One
    thread: the blocks are packed side by side instead (see pack_blocks),
    which keeps every core busy even where zstd's large windows leave one
    job to a single worker; the block does not depend on the thread count."""
    base = block_name(level, window_log, options)
    block = base + ".block"
    if not os.path.exists(block):
        started = time.time()
        run([packer, "block", TREE, "--main", "app", "-o", block + ".partial", "--quiet",
             "--threads", "1", "--level", str(level), "--window-log", str(window_log), *options])
        os.rename(block + ".partial", block)
        log("packed level %d window log %d %s in %.0f s"
            % (level, window_log, " ".join(options), time.time() - started))
    return block


def pack_blocks(packer, points, options):
    """Packs the missing blocks, as many at once as there are cores, the
    slowest (highest level, largest window) first."""
    todo = sorted(points, reverse=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        for future in [pool.submit(make_block, packer, level, w, options) for level, w in todo]:
            future.result()


def link_point(packer, block):
    """The launcher and the bare frame for a block, made afresh: the
    launcher torvel-pack carries may have changed since the block was packed."""
    base = block[:-len(".block")]
    run([packer, "link", block, "-o", base + ".launcher"])
    with open(block, "rb") as f:
        data = f.read()
    with open(base + ".zst", "wb") as f:
        f.write(data[3:-8])
    facts = frame_header(data[3:-8])
    facts["block_size"] = len(data)
    return base + ".launcher", base + ".zst", facts


def peak_rss_kib(launcher):
    return time_field(launcher, "%M")


def measure_grid(packer, env):
    points, commands = {}, {}
    for level in LEVELS:
        for window_log in WINDOW_LOGS:
            block = make_block(packer, level, window_log, GRID_FRAME_OPTIONS)
            launcher, frame, facts = link_point(packer, block)
            key = "%d/%d" % (level, window_log)
            points[key] = {"level": level, "window_log": window_log,
                           "block_size": facts["block_size"], "window": facts["window"]}
            commands["run " + key] = launcher
            commands["decode " + key] = "zstd -q -d -c %s >/dev/null" % frame
    log("timing %d points (%d rounds)" % (len(points), GRID_ROUNDS))
    times = rounds(commands, GRID_ROUNDS, GRID_RUNS, GRID_WARMUP, env=env)
    for key, point in points.items():
        point["e2e_ms"] = median_ms(times["run " + key])
        point["decode_ms"] = median_ms(times["decode " + key])
    return list(points.values())


def eligible_points(points):
    smallest = min(p["block_size"] for p in points)
    return [p for p in points if p["block_size"] <= smallest * SIZE_SLACK], smallest


def refine(points, env):
    """Times the points the rule may choose from again, with more runs: on a
    shared machine a few runs a point are not enough to rank close ones."""
    eligible, _ = eligible_points(points)
    commands = {"run %d/%d" % (p["level"], p["window_log"]):
                block_name(p["level"], p["window_log"], GRID_FRAME_OPTIONS) + ".launcher"
                for p in eligible}
    log("timing the %d eligible points again (%d rounds)" % (len(eligible), REFINE_ROUNDS))
    times = rounds(commands, REFINE_ROUNDS, REFINE_RUNS, 1, env=env)
    for p in eligible:
        p["e2e_refined_ms"] = median_ms(times["run %d/%d" % (p["level"], p["window_log"])])
        p["refined_runs"] = REFINE_ROUNDS * REFINE_RUNS


def choose(points):
    eligible, smallest = eligible_points(points)
    return min(eligible, key=lambda p: p.get("e2e_refined_ms", p["e2e_ms"])), smallest


def measure_frame_options(packer, level, window_log, env):
    commands, facts = {}, {}
    for name, options in FRAME_CHOICES.items():
        block = make_block(packer, level, window_log, options)
        launcher, _, block_facts = link_point(packer, block)
        commands[name] = launcher
        facts[name] = block_facts
        facts[name]["peak_rss_kib"] = peak_rss_kib(launcher)
    log("timing content size and checksum at level %d window log %d" % (level, window_log))
    times = rounds(commands, FRAME_ROUNDS, FRAME_RUNS, FRAME_WARMUP, env=env)
    return [{"options": name, "switches": " ".join(FRAME_CHOICES[name]),
             "block_size": facts[name]["block_size"],
             "e2e_ms": median_ms(times[name]), "peak_rss_kib": facts[name]["peak_rss_kib"]}
            for name in commands]


def main():
    args = sys.argv[1:]
    pack_only = "--pack-only" in args
    args = [a for a in args if not a.startswith("--")]
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, "build"))
    packer = packer_path(build)
    tiny, _ = build_helpers(build)
    build_tree(tiny)
    os.makedirs(GRID_DIR, exist_ok=True)
    pack_blocks(packer, [(l, w) for l in LEVELS for w in WINDOW_LOGS], GRID_FRAME_OPTIONS)
    if pack_only:
        return
    os.makedirs(TMP, exist_ok=True)
    env = timed_env()

    points_file = os.path.join(GRID_DIR, "points.json")
    if "--reuse-points" in sys.argv and os.path.exists(points_file):
        with open(points_file) as f:
            points = json.load(f)
    else:
        points = measure_grid(packer, env)
        with open(points_file, "w") as f:
            json.dump(points, f, indent=1)
    refine(points, env)
    best, smallest = choose(points)
    level, window_log = best["level"], best["window_log"]
    options = measure_frame_options(packer, level, window_log, env)
    # The checksum is not traded for time: without it a changed byte of
    # content passes verify unnoticed. Content size is chosen among the
    # frames with one; differences within a percent are noise on this
    # machine, and then the frame that declares its content size wins (the
    # decoder sizes its buffers to it).
    checked = [o for o in options if "--checksum" in o["switches"].split()]
    fastest = min(checked, key=lambda o: o["e2e_ms"])
    close = [o for o in checked if o["e2e_ms"] <= fastest["e2e_ms"] * 1.01]
    chosen = max(close, key=lambda o: "--content-size" in o["switches"].split())
    text = ("level %d, window log %d, %s (%s): the fastest end to end (%.1f ms) among blocks within 3%% "
            "of the smallest (this one is %.2f%% larger); with the checksum, which stays on whatever "
            "it costs, and among the content-size switches at that point, %s."
            % (level, window_log, chosen["options"], chosen["switches"], best["e2e_refined_ms"],
               (best["block_size"] / smallest - 1) * 100,
               "the fastest" if chosen is fastest else
               "within 1% of the fastest and declaring its content size"))
    grid = {
        "date": time.strftime("%Y-%m-%d %H:%M %Z"),
        "levels": LEVELS,
        "window_logs": WINDOW_LOGS,
        "pack_options": " ".join(GRID_FRAME_OPTIONS),
        "runs": GRID_ROUNDS * GRID_RUNS,
        "refined_runs": REFINE_ROUNDS * REFINE_RUNS,
        "frame_runs": FRAME_ROUNDS * FRAME_RUNS,
        "points": points,
        "frame_options": options,
        "choice": {"level": level, "window_log": window_log, "options": chosen["options"],
                   "text": text},
    }
    with open(GRID_JSON, "w") as f:
        json.dump(grid, f, indent=1)
    log("chosen: " + text)
    if os.path.exists(RESULTS_JSON):
        run([sys.executable, os.path.join(os.path.dirname(__file__), "report.py")])


if __name__ == "__main__":
    main()
