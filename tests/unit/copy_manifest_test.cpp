// A sealed copy against its manifest: unchanged, it matches, as often as it
// is checked; each kind of change to it, or a damaged manifest, is seen,
// through the entries' own inode, size, mode and times alone.
#include "launcher/copy_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/support/files.h"

namespace fs = std::filesystem;

namespace {

using torvel_test::TempDir;
using torvel_test::write_file;

// Entries are made first and their directories sealed last, since a directory of mode 0555 takes
// no new entries from an ordinary user. The top stays writable: the manifest is created in it
// afterwards, and one row adds a file there without as_owner.
void make_copy(const fs::path& top) {
  write_file(top / "run", "#!/bin/sh\necho hi\n", 0555);
  write_file(top / "lib/module.py", "x = 1\n", 0444);
  write_file(top / "lib/deep/data.bin", std::string(10000, 'd'), 0444);
  fs::create_symlink("module.py", top / "lib/alias.py");
  fs::permissions(top / "lib/deep", fs::perms(0555));
  fs::permissions(top / "lib", fs::perms(0555));
}

// Changes made as the owner would, write bits given back where needed.
template <typename Change>
void as_owner(const fs::path& directory, Change change) {
  // The write bit is added to the mode and stays after the change, so the directory's own mode
  // differs from then on as well.
  fs::permissions(directory, fs::perms::owner_write, fs::perm_options::add);
  change();
}

// Both descriptors are opened anew for each call, so a check starts at the manifest's first byte
// however often it is repeated. The main program's name is looked at only after a match, and has
// to be the one given to write_copy_manifest.
bool matches(const fs::path& top, const fs::path& manifest, bool contents) {
  const int directory = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  const int in = open(manifest.c_str(), O_RDONLY);
  char main_program[kPathBufferSize];
  const bool result = copy_matches_manifest(directory, in, main_program, contents);
  if (result) EXPECT_STREQ(main_program, "run");
  close(in);
  close(directory);
  return result;
}

TEST(CopyManifest, AnUnchangedCopyMatchesAndEveryChangeIsSeen) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& top, const fs::path& manifest)> change;
    bool matches;
  };
  const Case cases[] = {
      {"nothing changed", [](const fs::path&, const fs::path&) {}, true},
      {"a file removed", [](const fs::path& t, const fs::path&) { as_owner(t / "lib", [&] { fs::remove(t / "lib/module.py"); }); }, false},
      {"a file added to", [](const fs::path& t, const fs::path&) {
         // The mode goes back to 0555 afterwards, so the size and times have to give the change
         // away: 18 bytes become 28. The temporary stream is closed at the end of its own
         // statement, before the mode is restored.
         fs::permissions(t / "run", fs::perms(0755));
         std::ofstream(t / "run", std::ios::app) << "echo more\n";
         fs::permissions(t / "run", fs::perms(0555));
       }, false},
      {"a file cut short", [](const fs::path& t, const fs::path&) {
         fs::permissions(t / "lib/deep/data.bin", fs::perms(0644));
         fs::resize_file(t / "lib/deep/data.bin", 10);
         fs::permissions(t / "lib/deep/data.bin", fs::perms(0444));
       }, false},
      {"a same-size edit, its modification time put back", [](const fs::path& t, const fs::path&) {
         struct stat before;
         ASSERT_EQ(stat((t / "lib/module.py").c_str(), &before), 0);
         fs::permissions(t / "lib/module.py", fs::perms(0644));
         // Opening with in and out keeps the file's inode and does not truncate it, and the new
         // text is 6 bytes like the old. The times are set back last, because the write renews the
         // modification time. What still differs is the change time, which utimensat cannot set,
         // so the check sees the edit without reading contents.
         std::ofstream(t / "lib/module.py", std::ios::in | std::ios::out) << "x = 2\n";
         fs::permissions(t / "lib/module.py", fs::perms(0444));
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (t / "lib/module.py").c_str(), times, 0), 0);
       }, false},
      {"re-moded", [](const fs::path& t, const fs::path&) { fs::permissions(t / "run", fs::perms(0755)); }, false},
      {"replaced by another file", [](const fs::path& t, const fs::path&) {
         as_owner(t / "lib", [&] {
           // Same text, size and mode as the file it replaces; the rename puts a different inode
           // under the old name.
           write_file(t / "lib/other", "x = 1\n", 0444);
           fs::rename(t / "lib/other", t / "lib/module.py");
         });
       }, false},
      {"a link pointed elsewhere", [](const fs::path& t, const fs::path&) {
         as_owner(t / "lib", [&] {
           fs::remove(t / "lib/alias.py");
           fs::create_symlink("deep/data.bin", t / "lib/alias.py");
         });
       }, false},
      {"an entry added below", [](const fs::path& t, const fs::path&) { as_owner(t / "lib/deep", [&] { write_file(t / "lib/deep/json.py", ""); }); }, false},
      {"an entry added at the top", [](const fs::path& t, const fs::path&) { write_file(t / "json.py", ""); }, false},
      {"the manifest cut short", [](const fs::path&, const fs::path& m) { fs::resize_file(m, fs::file_size(m) - 1); }, false},
      {"the manifest empty", [](const fs::path&, const fs::path& m) { fs::resize_file(m, 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    const fs::path top = scratch / "copy";
    make_copy(top);
    const fs::path manifest = top / kCopyManifestName;  // where a copy keeps it, left out of the walk
    {
      const int directory = open(top.c_str(), O_RDONLY | O_DIRECTORY);
      const int out = open(manifest.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_TRUE(write_copy_manifest(directory, out, "run"));
      close(out);
      close(directory);
    }
    // The copy is moved into place after its manifest is written.
    fs::rename(top, scratch / "moved");
    // A rename may move the top directory's own change time. The two checks that follow show that
    // this alone is no mismatch, and that the copy matched before the row's change.
    fs::rename(scratch / "moved", top);
    ASSERT_TRUE(matches(top, manifest, false));
    ASSERT_TRUE(matches(top, manifest, true));
    c.change(top, manifest);
    EXPECT_EQ(matches(top, manifest, false), c.matches);
    EXPECT_EQ(matches(top, manifest, true), c.matches) << "contents read as well";
    // Removing an entry needs write permission on its directory, so the sealed directories are
    // opened up again for the scratch directory's clean-up. Links are passed over because
    // fs::permissions would follow them.
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      if (entry.is_directory() && !entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    }
  }
}

// A copy large enough to be checked in parts, one a core: a change to
// any entry is seen, whichever part's run of entries it falls in.
TEST(CopyManifest, ALargeCopyIsCheckedInPartsAndAChangeAnywhereIsSeen) {
  constexpr int kFiles = 1500;
  struct Case {
    const char* what;
    // Left empty in the row that changes nothing; the expected result is read from that.
    std::function<void(const fs::path& top, const fs::path& manifest)> change;
  };
  auto remode = [](int index) {
    // The index is captured by value, since the parameter is gone by the time the row runs.
    return [index](const fs::path& t, const fs::path&) {
      fs::permissions(t / "many" / std::to_string(index), fs::perms(0644));
    };
  };
  const Case cases[] = {
      {"nothing changed", {}},
      {"the first of many re-moded", remode(0)},
      {"one in the middle re-moded", remode(kFiles / 2 + 7)},
      {"the last re-moded", remode(kFiles - 1)},
      {"the manifest cut short", [](const fs::path&, const fs::path& m) { fs::resize_file(m, fs::file_size(m) - 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    const fs::path top = scratch / "copy";
    make_copy(top);
    for (int i = 0; i < kFiles; ++i) write_file(top / "many" / std::to_string(i), std::to_string(i), 0444);
    fs::permissions(top / "many", fs::perms(0555));
    const fs::path manifest = top / kCopyManifestName;
    {
      const int directory = open(top.c_str(), O_RDONLY | O_DIRECTORY);
      const int out = open(manifest.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_TRUE(write_copy_manifest(directory, out, "run"));
      close(out);
      close(directory);
    }
    ASSERT_TRUE(matches(top, manifest, false));
    if (c.change) c.change(top, manifest);
    // An empty function converts to false, so a match is expected only where there was no change
    // to run.
    EXPECT_EQ(matches(top, manifest, false), !c.change);
    EXPECT_EQ(matches(top, manifest, true), !c.change) << "contents read as well, in one part";
    // Only these three directories were sealed, so they are opened by name, without a walk over
    // the 1500 files.
    fs::permissions(top / "many", fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(top / "lib/deep", fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(top / "lib", fs::perms::owner_all, fs::perm_options::add);
  }
}

}  // namespace
