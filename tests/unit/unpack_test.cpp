// Unpacking when the file system has no room: the partial tree goes, the
// leftovers of ended runs are swept, and the block is unpacked once more
// only when that freed something; a run that still cannot fit reports the
// failed step and the directory, and leaves nothing. The file system's
// refusals come from the seams.
#include "launcher/unpack.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/block_reader.h"
#include "launcher/extract.h"
#include "launcher/run_directory.h"
#include "lowlevel/bounded_string.h"
#include "tests/support/entry_stream.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/syscall_seams.h"

namespace {

namespace fs = std::filesystem;
namespace seams = torvel_test::seams;
using torvel_test::block_of;
using torvel_test::EntryStream;
using torvel_test::list_tree;
using torvel_test::Outcome;
using torvel_test::run_in_child;
using torvel_test::TempDir;
using Lines = std::vector<std::string>;

// Shaped like a run directory's name so that the sweep takes it for one; both the setup and the
// last check of the test use it.
constexpr char kEndedRun[] = "onefile_99_123456_abcdefghijk";

// An ended run's directory and unlocked lock file, old enough to reclaim.
void leave_ended_run(const fs::path& parent) {
  // The nested file makes the leftover a tree that is not empty, so removing it takes more than a
  // single rmdir.
  fs::create_directories(parent / kEndedRun / "lib");
  torvel_test::write_file(parent / kEndedRun / "lib/big", std::string(4096, 'x'));
  const fs::path lock = parent / (std::string(kEndedRun) + ".lock");
  torvel_test::write_file(lock, "");
  // Set after the write, since writing the file would bring its time back to now; five minutes
  // back makes the lock old enough.
  fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::minutes(5));
}

// One row pairs the seam that refuses with the refusals to load into it, and says whether
// unpacking should end well. Rows that succeed leave first_line empty because it is never
// compared.
struct RoomCase {
  const char* label;
  seams::Fault* fault;
  seams::Fault refusals;
  bool ended_run_left;
  bool succeeds;
  std::string first_line;  // of the failure; "{run}" stands for target_dir
};

// GoogleTest finds this by argument lookup and prints the label instead of the raw bytes of the
// row.
void PrintTo(const RoomCase& row, std::ostream* os) { *os << row.label; }

class UnpackRoomTest : public testing::TestWithParam<RoomCase> {};

TEST_P(UnpackRoomTest, MakesRoomOnceOrLeavesNothing) {
  const RoomCase& row = GetParam();
  TempDir dir;
  // The target sits beside the ended run, under the same parent that temp_directory is set to
  // below.
  const std::string target = dir / "onefile_1_000000_AAAAAAAAAAA";
  if (row.ended_run_left) leave_ended_run(dir.path());
  const std::string block =
      block_of(EntryStream().file("prog", "#!/bin/sh\n", 1).file("lib/a/data", std::string(70000, 'd')).end());
  // Unpacking may end the process and works on globals such as target_dir, so it runs in a child
  // and is judged by its output, its exit code and the tree it leaves.
  Outcome run = run_in_child([&] {
    // The modes compared below depend on the umask, so it is fixed here instead of inherited from
    // whoever runs the tests.
    umask(022);
    if (!str_copy_bounded(target_dir, target.c_str(), sizeof target_dir)) abort();
    if (!str_copy_bounded(temp_directory, dir.path().c_str(), sizeof temp_directory)) abort();
    const unsigned char* start = reinterpret_cast<const unsigned char*>(block.data());
    xcheck_block(start, block.size());
    xallocate_decode_window();
    xcreate_decoder();
    *row.fault = row.refusals;
    // The seam is loaded only just before this call, so the setup above cannot use up a refusal
    // meant for unpacking.
    xunpack_block(start, block.size());
    release_decoder();
    printf("program %s\n", child_program_path);
  });
  std::string first = row.first_line;
  // The temporary path is unknown when the rows are built, so the five characters of "{run}" are
  // replaced here; a line without them stays as it is.
  if (size_t at = first.find("{run}"); at != std::string::npos) first.replace(at, 5, target);
  if (row.succeeds) {
    ASSERT_TRUE(run.returned()) << run.err;
    EXPECT_EQ(run.out, "program " + target + "/prog\n");
    // The exact list also shows that the second attempt leaves nothing extra from the first: 10 is
    // the length of the script line, 70000 that of the data.
    EXPECT_EQ(list_tree(target), (Lines{"d lib 0700", "d lib/a 0700", "f lib/a/data 0644 70000", "f prog 0745 10"}));
  } else {
    EXPECT_EQ(run.exit_code(), 2);
    // The reason comes from the refusal, not from the last call that failed: in the
    // EntryDirectoryQuota row the file's open meets a missing directory, yet the quota error must
    // be reported.
    EXPECT_EQ(run.err, first + "Error, couldn't fill '" + target + "': " + strerror(row.refusals.error) +
                           ", even after removing what ended runs left behind.\n");
    EXPECT_FALSE(fs::exists(target)) << "the partial tree is left";
    EXPECT_FALSE(fs::exists(target + ".lock")) << "the lock file is left";
  }
  // Holds trivially where no ended run was left; in the other rows it proves the sweep ran, even
  // when the second attempt fails too.
  EXPECT_FALSE(fs::exists(dir / kEndedRun)) << "the ended run's leftover is kept";
}

const std::string kUnpack = "Error, couldn't unpack file to target path.: ";

// With an ended run present, a single refusal is spent on the first attempt and the second gets
// through; WriteFullAfterTheSweepToo sets two, so the second is refused as well.
INSTANTIATE_TEST_SUITE_P(Rows, UnpackRoomTest, testing::Values(
    RoomCase{"WriteFullThenRoomMade", &seams::write_fault, {1, ENOSPC}, true, true, ""},
    RoomCase{"QuotaAtCloseThenRoomMade", &seams::close_fault, {1, EDQUOT}, true, true, ""},
    RoomCase{"RunDirectoryFullThenRoomMade", &seams::mkdir_fault, {1, ENOSPC}, true, true, ""},
    // lib and lib/a cannot be made, so the file's open finds no directory.
    RoomCase{"EntryDirectoryQuotaThenRoomMade", &seams::mkdir_fault, {3, EDQUOT, 1}, true, true, ""},
    RoomCase{"WriteFullNothingToSweep", &seams::write_fault, {1, ENOSPC}, false, false,
             kUnpack + "No space left on device\n"},
    RoomCase{"WriteFullAfterTheSweepToo", &seams::write_fault, {2, ENOSPC}, true, false,
             kUnpack + "No space left on device\n"},
    RoomCase{"RunDirectoryFullNothingToSweep", &seams::mkdir_fault, {1, ENOSPC}, false, false,
             "Error, failed to open '{run}' for writing: No space left on device\n"},
    RoomCase{"EntryDirectoryQuotaNothingToSweep", &seams::mkdir_fault, {3, EDQUOT, 1}, false, false,
             "Error, failed to open '{run}/lib/a/data' for writing: Disk quota exceeded\n"}),
    [](const testing::TestParamInfo<RoomCase>& info) { return info.param.label; });

}  // namespace
