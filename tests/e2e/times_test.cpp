// Modification times as packed: every unpacked file and link has the time
// its source had, in a run's own directory and in a cached copy alike,
// with a fresh access time; none kept under --no-times; clamped to
// SOURCE_DATE_EPOCH; counted in the name of a cached copy; and a damaged
// times record refused before anything is written.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <time.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "harness.h"
#include "payload/block_format.h"

using namespace torvel_test;

namespace {

// What the packed program reports for each entry: "name mtime atime", the
// modification time with its nanoseconds, of a link itself.
constexpr char kReport[] =
    "#!/bin/sh\n"
    "cd \"$(dirname \"$0\")\" && exec stat -c '%n %.9Y %X' data link sub/deep\n";

void set_time(const fs::path& path, time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Reported {
  std::string modified;  // seconds.nanoseconds
  long long accessed = 0;
};

std::map<std::string, Reported> parse_report(const std::string& out) {
  std::map<std::string, Reported> entries;
  std::istringstream lines(out);
  std::string name;
  Reported reported;
  while (lines >> name >> reported.modified >> reported.accessed) entries[name] = reported;
  return entries;
}

// SOURCE_DATE_EPOCH for torvel-pack while it lives.
class SourceDateEpoch {
 public:
  explicit SourceDateEpoch(const char* value) { setenv("SOURCE_DATE_EPOCH", value, 1); }
  ~SourceDateEpoch() { unsetenv("SOURCE_DATE_EPOCH"); }
};

class TimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(sandbox_.path() / "app/run", kReport, 0755);
    write_file(sandbox_.path() / "app/data", "data\n");
    write_file(sandbox_.path() / "app/sub/deep", "deep\n");
    make_symlink("data", sandbox_.path() / "app/link");
    set_time(sandbox_.path() / "app/data", 1234567890, 123456789);
    set_time(sandbox_.path() / "app/sub/deep", 2000000000, 1);
    set_time(sandbox_.path() / "app/link", 1000000000, 500000000);
  }
  void TearDown() override { EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{}); }

  fs::path pack(const std::string& name, const std::vector<std::string>& options = {}) {
    return pack_tree(sandbox_.path() / "app", "run", sandbox_.path() / name, options);
  }

  Outcome run(const fs::path& launcher) {
    RunOptions options;
    options.tmpdir = sandbox_.tmpdir();
    options.environment = {{"XDG_CACHE_HOME", (sandbox_.path() / "cache").string()}};
    return run_program(launcher, options);
  }

  Sandbox sandbox_;
};

TEST_F(TimesTest, EachEntryHasItsPackedTimeAndAFreshAccessTimeCachedOrNot) {
  const time_t started = time(nullptr);
  for (const bool cached : {false, true}) {
    const fs::path launcher = pack(cached ? "cached" : "plain", cached ? std::vector<std::string>{"--cache"}
                                                                       : std::vector<std::string>{});
    // A cached launcher's first run makes the copy, its second runs from it.
    for (const char* which : {"first run", "second run"}) {
      SCOPED_TRACE(std::string(cached ? "cached, " : "uncached, ") + which);
      const Outcome outcome = run(launcher);
      ASSERT_EQ(outcome.exit_code(), 0) << outcome.err;
      EXPECT_EQ(outcome.err, "");
      const auto entries = parse_report(outcome.out);
      ASSERT_EQ(entries.size(), 3u) << outcome.out;
      EXPECT_EQ(entries.at("data").modified, "1234567890.123456789");
      EXPECT_EQ(entries.at("sub/deep").modified, "2000000000.000000001");
      EXPECT_EQ(entries.at("link").modified, "1000000000.500000000");
      EXPECT_GE(entries.at("data").accessed, started);
      EXPECT_GE(entries.at("sub/deep").accessed, started);
    }
  }
}

// Without times every entry is as new as its run; SOURCE_DATE_EPOCH keeps
// older times and brings newer ones down to it.
TEST_F(TimesTest, NoTimesAndSourceDateEpoch) {
  const time_t started = time(nullptr);
  const fs::path without = pack("without", {"--no-times"});
  std::optional<SourceDateEpoch> epoch;
  epoch.emplace("1500000000");
  const fs::path clamped = pack("clamped");
  epoch.reset();

  const Outcome fresh = run(without);
  ASSERT_EQ(fresh.exit_code(), 0) << fresh.err;
  for (const auto& [name, reported] : parse_report(fresh.out)) {
    EXPECT_GE(std::stoll(reported.modified), started) << name;
  }
  const Outcome old = run(clamped);
  ASSERT_EQ(old.exit_code(), 0) << old.err;
  const auto entries = parse_report(old.out);
  ASSERT_EQ(entries.size(), 3u) << old.out;
  EXPECT_EQ(entries.at("data").modified, "1234567890.123456789");
  EXPECT_EQ(entries.at("sub/deep").modified, "1500000000.000000000");
  EXPECT_EQ(entries.at("link").modified, "1000000000.500000000");

  const auto list = run_program(torvel_pack_program(), {.arguments = {"list", without}});
  EXPECT_NE(list.out.find("\ntimes: none kept (entries get the time they are unpacked at)\n"), std::string::npos)
      << list.out;
  SourceDateEpoch bad("yesterday");
  const auto refused = run_program(torvel_pack_program(), {.arguments = {"build", sandbox_.path() / "app", "--main",
                                                                          "run", "-o", sandbox_.path() / "bad"}});
  EXPECT_EQ(refused.exit_code(), EX_USAGE);
  EXPECT_EQ(refused.err, "torvel-pack: SOURCE_DATE_EPOCH \"yesterday\" is not a number of seconds since the epoch\n");
  EXPECT_FALSE(fs::exists(sandbox_.path() / "bad"));
}

// The same tree with the same times packs to the same bytes; a time changed
// and put back does too; a time changed names another cached copy.
TEST_F(TimesTest, TimesCountInTheBytesAndInTheCopysName) {
  const auto copy_name = [](const fs::path& launcher) {
    const auto list = run_program(torvel_pack_program(), {.arguments = {"list", launcher}});
    const size_t at = list.out.find(", cache ");
    return at == std::string::npos ? std::string() : list.out.substr(at, list.out.find('\n', at) - at);
  };
  const std::string first = read_file(pack("first", {"--cache", "--name", "app"}));
  set_time(sandbox_.path() / "app/data", 1234567890, 123456780);
  const fs::path moved = pack("moved", {"--cache", "--name", "app"});
  set_time(sandbox_.path() / "app/data", 1234567890, 123456789);
  const fs::path again = pack("again", {"--cache", "--name", "app"});
  EXPECT_TRUE(read_file(again) == first);
  EXPECT_NE(copy_name(moved), copy_name(again));
  EXPECT_FALSE(copy_name(moved).empty());
}

// extract gives each entry the time a launcher gives it.
TEST_F(TimesTest, ExtractGivesTheSameTimes) {
  const fs::path launcher = pack("launcher");
  const auto extracted = run_program(torvel_pack_program(), {.arguments = {"extract", "-q", launcher,
                                                                            sandbox_.path() / "out"}});
  ASSERT_EQ(extracted.exit_code(), 0) << extracted.err;
  const auto report = run_program("/bin/sh", {.arguments = {sandbox_.path() / "out/run"}});
  const auto entries = parse_report(report.out);
  ASSERT_EQ(entries.size(), 3u) << report.out << report.err;
  EXPECT_EQ(entries.at("data").modified, "1234567890.123456789");
  EXPECT_EQ(entries.at("sub/deep").modified, "2000000000.000000001");
  EXPECT_EQ(entries.at("link").modified, "1000000000.500000000");
}

// A damaged record ends the run before anything is written, as a damaged
// block does; verify names the same damage.
TEST_F(TimesTest, ADamagedTimesRecordIsRefusedBeforeAnythingIsWritten) {
  EntryStream stream = test_app_stream();
  stream.file("data", "data\n").end();
  const std::string block = block_of(stream);
  const auto record = [](const std::string& magic, uint64_t count, size_t times) {
    return magic + u64_le(count) + std::string(times * 8, '\1');
  };
  struct Case {
    const char* what;
    std::string times;
    std::string launcher_says;
    std::string verify_says;
  };
  const std::string damaged = "Error, the block's modification times are damaged.\n";
  const std::string damaged_record = "the modification times record of 27 bytes behind the block is damaged";
  const Case cases[] = {
      {"another magic", record("QJX", 2, 2), damaged, damaged_record},
      {"a count beyond its times", record("QJT", 3, 2), damaged, damaged_record},
      {"times beyond its count", record("QJT", 1, 2), damaged, damaged_record},
      {"a time short for an entry", record("QJT", 1, 1),
       "Error, the block's modification times are damaged: 1 times for 2 entries.\n",
       "the modification times record holds 1 times for 2 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path launcher = link_block(block + c.times, sandbox_.path() / "damaged");
    const Outcome outcome = run(launcher);
    EXPECT_EQ(outcome.exit_code(), 2);
    EXPECT_EQ(outcome.out, c.launcher_says);
    EXPECT_EQ(sandbox_.leftovers(), std::vector<std::string>{});
    const auto verify = run_program(torvel_pack_program(), {.arguments = {"verify", launcher}});
    EXPECT_EQ(verify.exit_code(), EX_DATAERR);
    EXPECT_NE(verify.err.find(c.verify_says), std::string::npos) << verify.err;
  }
}

}  // namespace
