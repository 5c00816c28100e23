#!/usr/bin/python3
"""Builds the reference application tree from files on this machine.

The tree is shaped like a packaged application: the tiny program first as
"app", real shared objects from the system's library directory (about three
quarters of the bytes) below "lib/", then text (C++ headers) and data
(compiled Python modules and message catalogs) files, every name at most 32
bytes. Choice and order depend only on the names and sizes of the files on
the machine, so the same machine always gives the same tree; MANIFEST records
what went in and its digest identifies the tree in the results.

Usage: make_tree.py TINY_PROGRAM OUT_DIR   (does nothing when OUT_DIR exists)
"""
import hashlib
import os
import shutil
import sys

TOTAL_BYTES = 45_000_000
SHARED_OBJECT_BYTES = TOTAL_BYTES * 3 // 4
TEXT_BYTES = (TOTAL_BYTES - SHARED_OBJECT_BYTES) * 55 // 100
MAX_NAME = 32

LIBRARY_DIR = "/usr/lib/x86_64-linux-gnu"
# Shared objects of ordinary size: very large ones (compiler back ends, data
# tables) would make the tree a few files, unlike an application.
SHARED_OBJECT_SIZES = (8 * 1024, 6 * 1024 * 1024)
TEXT_SOURCES = ["/usr/include/c++/12", "/usr/include/c++/13", "/usr/include"]
DATA_SOURCES = [("/usr/lib/python3.11", ".pyc"), ("/usr/lib/python3", ".pyc"),
                ("/usr/share/locale", ".mo")]
FILE_SIZES = (6 * 1024, 256 * 1024)


def stable_key(path):
    # A fixed shuffle: adding or removing one file on the machine moves only
    # that file in or out, the others keep their places.
    return hashlib.sha256(path.encode()).hexdigest()


def shared_objects():
    found = []
    for name in sorted(os.listdir(LIBRARY_DIR)):
        path = os.path.join(LIBRARY_DIR, name)
        if ".so" not in name or os.path.islink(path) or not os.path.isfile(path):
            continue
        size = os.path.getsize(path)
        if SHARED_OBJECT_SIZES[0] <= size <= SHARED_OBJECT_SIZES[1]:
            found.append(path)
    return sorted(found, key=stable_key)


def files_below(roots, suffix=None):
    found = []
    for root in roots:
        if not os.path.isdir(root):
            continue
        for directory, dirs, files in os.walk(root):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(directory, name)
                if os.path.islink(path) or (suffix and not name.endswith(suffix)):
                    continue
                if FILE_SIZES[0] <= os.path.getsize(path) <= FILE_SIZES[1]:
                    found.append(path)
    return sorted(set(found), key=stable_key)


class Names:
    """Short unique entry names: the source's base name where it fits."""

    def __init__(self):
        self.used = set()

    def make(self, folder, base):
        stem, dot, ext = base.partition(".")
        ext = dot + ext
        candidate = folder + "/" + base
        counter = 0
        while len(candidate.encode()) > MAX_NAME or candidate in self.used:
            counter += 1
            if len(ext) > 8:
                ext = ".so" if ext.startswith(".so") else os.path.splitext(base)[1]
            tail = "_%d%s" % (counter, ext)
            room = MAX_NAME - len(folder) - 1 - len(tail)
            candidate = folder + "/" + stem[:max(room, 1)] + tail
        self.used.add(candidate)
        return candidate


def take(paths, budget):
    chosen, total = [], 0
    for path in paths:
        if total >= budget:
            break
        chosen.append(path)
        total += os.path.getsize(path)
    return chosen


def plan(tiny):
    names = Names()
    entries = [("app", tiny)]
    # Nested folders as an application has them: plug-ins and extensions
    # below the library folder, data by kind.
    for i, path in enumerate(take(shared_objects(), SHARED_OBJECT_BYTES)):
        folder = "lib/plugins" if i % 5 == 4 else "lib"
        entries.append((names.make(folder, os.path.basename(path)), path))
    for i, path in enumerate(take(files_below(TEXT_SOURCES), TEXT_BYTES)):
        folder = ("share/include", "share/include/bits", "share/doc")[i % 3]
        entries.append((names.make(folder, os.path.basename(path)), path))
    data_budget = TOTAL_BYTES - sum(os.path.getsize(p) for _, p in entries)
    data = []
    for root, suffix in DATA_SOURCES:
        data += files_below([root], suffix)
    for i, path in enumerate(take(sorted(set(data), key=stable_key), data_budget)):
        folder = ("data", "data/py", "data/msg")[i % 3]
        entries.append((names.make(folder, os.path.basename(path)), path))
    return entries


def build(tiny, out):
    entries = plan(tiny)
    partial = out + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    digest = hashlib.sha256()
    lines = []
    for name, source in entries:
        target = os.path.join(partial, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(source, "rb") as f:
            content = f.read()
        with open(target, "wb") as f:
            f.write(content)
        os.chmod(target, 0o755 if name == "app" else 0o644)
        digest.update(name.encode() + b"\0" + hashlib.sha256(content).digest())
        lines.append("%s\t%d\t%s" % (name, len(content), source))
    total = sum(os.path.getsize(p) for _, p in entries)
    with open(out + ".manifest", "w") as f:
        f.write("# entries %d bytes %d digest %s\n" % (len(entries), total, digest.hexdigest()[:16]))
        f.write("\n".join(lines) + "\n")
    os.rename(partial, out)
    return len(entries), total


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tiny, out = sys.argv[1], sys.argv[2]
    if os.path.isdir(out):
        return
    count, total = build(tiny, out)
    print("reference tree: %d entries, %.1f MB in %s" % (count, total / 1e6, out))


if __name__ == "__main__":
    main()
