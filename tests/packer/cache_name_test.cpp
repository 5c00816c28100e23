// A caching launcher's copy name: the output's name or --name, then the
// first 128 bits of the block's SHA-256, in the packing options record that
// list shows; names a copy's directory could not have are refused.
#include <gtest/gtest.h>
#include <sysexits.h>

#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::write_file;

torvel_test::Outcome pack(std::vector<std::string> arguments) {
  return run_program(torvel_pack_program(), {.arguments = std::move(arguments)});
}

// Returns the options line without its newline, or the whole output when there is none, so that a
// failed comparison shows what list printed instead.
std::string options_line(const fs::path& launcher) {
  const auto list = pack({"list", launcher});
  const size_t at = list.out.find("options: ");
  return at == std::string::npos ? list.out + list.err : list.out.substr(at, list.out.find('\n', at) - at);
}

TEST(CacheName, TheOutputsNameOrNameAndTheBlocksDigest) {
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\necho hi\n", 0755);
  // The same tree is packed here as a bare block and below by build. The expected digest holds for
  // both only because packing the tree again gives the same bytes.
  ASSERT_EQ(pack({"block", scratch / "app", "--main", "run", "-o", scratch / "block", "-q"}).exit_code(), 0);
  const auto sum = run_program("sha256sum", {.arguments = {scratch / "block"}});
  // 32 hexadecimal digits are 128 bits, the first half of what sha256sum prints.
  const std::string digest = sum.out.substr(0, 32);

  ASSERT_EQ(pack({"build", scratch / "app", "--main", "run", "-o", scratch / "my-tool", "--cache", "-q"}).exit_code(), 0);
  EXPECT_EQ(options_line(scratch / "my-tool"), "options: signals auto, cache my-tool-" + digest);
  // --name wins over the output's name, "linked", while the digest is still the block's.
  ASSERT_EQ(pack({"link", scratch / "block", "-o", scratch / "linked", "--cache", "--name", "tool_2.0"}).exit_code(), 0);
  EXPECT_EQ(options_line(scratch / "linked"), "options: signals auto, cache tool_2.0-" + digest);
  // Without --cache the record names no copy at all.
  ASSERT_EQ(pack({"link", scratch / "block", "-o", scratch / "plain"}).exit_code(), 0);
  EXPECT_EQ(options_line(scratch / "plain"), "options: signals auto");
  EXPECT_EQ(pack({"verify", scratch / "my-tool"}).exit_code(), 0);

  // A name whose digest is not the block's: the launcher would take another
  // block's copy for its own.
  std::string launcher = torvel_test::read_file(scratch / "my-tool");
  const size_t at = launcher.find("my-tool-" + digest);
  ASSERT_NE(at, std::string::npos);
  // "my-tool-" is 8 characters long, so this is the digest's first digit. It is swapped for
  // another valid digit, which leaves the record's length and form intact and makes the digest's
  // value the one thing wrong.
  launcher[at + 8] = launcher[at + 8] == '0' ? '1' : '0';
  write_file(scratch / "renamed", launcher, 0755);
  const auto verify = pack({"verify", scratch / "renamed"});
  EXPECT_EQ(verify.exit_code(), EX_DATAERR);
  EXPECT_NE(verify.err.find("after a digest the block does not have"), std::string::npos) << verify.err;
}

TEST(CacheName, NamesACopyCouldNotHaveAreRefused) {
  struct Case {
    std::vector<std::string> options;
    // The output's file name, from which the copy's name is taken when no --name is given.
    std::string output;
    std::string message;
  };
  // 128 characters is one past the limit of 127. The last row gives no --name, so the fault lies
  // in the output's name and the message has to offer --name as the way out.
  const Case cases[] = {
      {{"--name", "tool"}, "out", "--name is only for --cache"},
      {{"--cache", "--name", ".hidden"}, "out", "--name \".hidden\" cannot name cached copies: it begins with '.'"},
      {{"--cache", "--name", "a/b"}, "out", "--name \"a/b\" cannot name cached copies: it holds bytes other than"},
      {{"--cache", "--name", std::string(128, 'n')}, "out", "is longer than 127 bytes"},
      {{"--cache"}, "my tool", "the output's name \"my tool\" cannot name cached copies: it holds bytes other than "
                               "A-Z a-z 0-9 . _ -; choose one with --name"},
  };
  TempDir scratch;
  write_file(scratch / "app/run", "#!/bin/sh\necho hi\n", 0755);
  write_file(scratch / "reserved/run", "#!/bin/sh\necho hi\n", 0755);
  write_file(scratch / "reserved/.torvel-onefile-manifest", "");
  // The options are fine here and the tree is at fault, so the exit code is EX_DATAERR and not the
  // EX_USAGE of the table above.
  const auto reserved = pack({"build", scratch / "reserved", "--main", "run", "-o", scratch / "out", "--cache"});
  EXPECT_EQ(reserved.exit_code(), EX_DATAERR);
  EXPECT_NE(reserved.err.find("/reserved/.torvel-onefile-manifest\": a caching launcher keeps a file of its own"),
            std::string::npos) << reserved.err;
  EXPECT_EQ(pack({"build", scratch / "reserved", "--main", "run", "-o", scratch / "out", "-q"}).exit_code(), 0)
      << "refused without --cache";
  // Removed so that the later checks that a refusal leaves no output do not find this one.
  fs::remove(scratch / "out");
  // link --cache reads the block's entries for the same names, at the top
  // only: below it they are the application's own.
  for (const char* name : {".torvel-onefile-manifest", ".torvel-onefile-boot", "sub/.torvel-onefile-boot"}) {
    SCOPED_TRACE(name);
    // The tree is made anew each time, so it holds one of the names and not those of earlier
    // rounds.
    fs::remove_all(scratch / "reserved");
    write_file(scratch / "reserved/run", "#!/bin/sh\necho hi\n", 0755);
    write_file(scratch / "reserved" / name, "");
    // A block by itself is packed with such a name without complaint; the refusal comes when it is
    // linked with --cache.
    ASSERT_EQ(pack({"block", scratch / "reserved", "--main", "run", "-o", scratch / "block", "-q"}).exit_code(), 0);
    const auto linked = pack({"link", scratch / "block", "-o", scratch / "out", "--cache"});
    if (std::string(name).starts_with("sub/")) {
      EXPECT_EQ(linked.exit_code(), 0) << linked.err;
      fs::remove(scratch / "out");
      continue;
    }
    EXPECT_EQ(linked.exit_code(), EX_DATAERR);
    // The main program is the block's first record, so the one other file is record 2.
    EXPECT_NE(linked.err.find("/block\": record 2 (\"" + std::string(name) +
                              "\"): a caching launcher keeps a file of its own under this name"),
              std::string::npos) << linked.err;
    EXPECT_FALSE(fs::exists(scratch / "out"));
    EXPECT_EQ(pack({"link", scratch / "block", "-o", scratch / "out"}).exit_code(), 0) << "refused without --cache";
    fs::remove(scratch / "out");
  }
  for (const Case& c : cases) {
    // The tree itself packs without trouble, as the test above shows, so a refusal here comes from
    // the options or the output's name.
    std::vector<std::string> arguments = {"build", scratch / "app", "--main", "run", "-o", scratch / c.output};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto refused = pack(arguments);
    EXPECT_EQ(refused.exit_code(), EX_USAGE) << c.message;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(scratch / c.output));
  }
}

}  // namespace
}  // namespace torvel::pack
