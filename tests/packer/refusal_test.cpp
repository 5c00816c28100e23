// Bad input is refused by torvel-pack with a message naming the problem,
// the exit status of its kind, and nothing left behind: no output, no
// temporary file beside it, no working directory below TMPDIR.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <iostream>

#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::make_symlink;
using torvel_test::run_program;
using torvel_test::RunOptions;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::write_file;

// The conventional nobody ID on Linux, passed as both user and group when a row must run without
// root. The tree is created by root in that situation, so this user gets only the access that the
// "other" permission bits grant.
constexpr uid_t kNobody = 65534;

// Leaves a socket file at path for the scan to find. bind() creates the directory entry, and
// closing the descriptor does not remove it, so no listener has to stay alive.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating NUL. With the 108-byte sun_path of
  // Linux, the longest path that passes is 107 bytes.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

std::string long_name_path() {
  std::string path;
  // The components are 250 times 'd', 'e', 'f' and 'g'. Each stays below the usual 255-byte limit
  // for a single file name, so the file can be created and only the length of the whole relative
  // path is at fault.
  for (int i = 0; i < 4; ++i) path += std::string(250, 'd' + i) + "/";
  return path + std::string(30, 'f');  // 4 * 251 + 30 = 1034 bytes
}

// One row of the refusal table: a change to a good tree, the arguments that go with it, and the
// failure expected. Rows are aggregate-initialized, so field order matters and the two flags at
// the end may be left out.
struct Refusal {
  // Shown in the trace when a row fails. The text "DIR is a file" is also compared against by the
  // test to choose a different DIR, so renaming that row changes what it runs.
  const char* what;
  // May be empty, which leaves the base tree as it is. scratch is the parent of app, for rows that
  // need a file outside the tree.
  std::function<void(const fs::path& app, const fs::path& scratch)> change_tree;
  std::vector<std::string> arguments;  // after DIR; "{APP}" stands for the tree's absolute path
  // Matched as a substring, so a row can quote just the part that identifies the problem and leave
  // out paths that differ from run to run.
  std::string message;                 // expected within standard error
  int status;                          // the command's fault, the tree's, or a file that cannot be read
  bool needs_unprivileged = false;     // permission bits do not stop root
  // Creating a device node takes privilege, so a row with this flag is passed over unless the test
  // runs as root.
  bool needs_root = false;
};

// The table is built on the first call and shared by both commands. It is const, so the test
// copies an argument before expanding "{APP}" in it.
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"no --main", {}, {}, "--main is required", EX_USAGE},
      {"--main names nothing", {}, {"--main", "bin/nothing"}, "couldn't find", EX_NOINPUT},
      {"--main absolute", {}, {"--main", "{APP}/bin/app"}, "is absolute", EX_USAGE},
      {"--main outside through ..",
       [](const fs::path&, const fs::path& scratch) { write_file(scratch / "outside/app", "#!/bin/sh\n", 0755); },
       {"--main", "../outside/app"},
       "lies outside",
       EX_USAGE},
      {"--main through a linked directory",
       [](const fs::path& app, const fs::path&) { make_symlink("bin", app / "linked"); },
       {"--main", "linked/app"},
       "goes through the symbolic link",
       EX_DATAERR},
      // A link named as --main stands for the file it leads to inside the
      // tree; anywhere else it leads is refused, naming where.
      {"--main a link to an absolute path",
       [](const fs::path& app, const fs::path&) { make_symlink("/bin/sh", app / "run"); },
       {"--main", "run"}, "--main \"run\" is a symbolic link to \"/bin/sh\", which leads out of the tree", EX_DATAERR},
      {"--main a link climbing out",
       [](const fs::path& app, const fs::path& scratch) {
         // The target exists and is executable, so leaving the tree is the only thing wrong with
         // it. A missing file would be refused as a dangling link instead.
         write_file(scratch / "outside/app", "#!/bin/sh\n", 0755);
         make_symlink("../outside/app", app / "run");
       },
       {"--main", "run"}, "is a symbolic link to \"../outside/app\", which leads out of the tree", EX_DATAERR},
      {"--main a link to a link leading out",
       [](const fs::path& app, const fs::path&) {
         // Two hops: run leads to bin/tool, which is inside the tree, and bin/tool leads to
         // /bin/sh, which is not. The expected message names the first target and also the link
         // where the path gets out.
         make_symlink("bin/tool", app / "run");
         make_symlink("/bin/sh", app / "bin/tool");
       },
       {"--main", "run"},
       "is a symbolic link to \"bin/tool\", which leads out of the tree (through the link \"bin/tool\" -> \"/bin/sh\")",
       EX_DATAERR},
      {"--main a link to a directory", [](const fs::path& app, const fs::path&) { make_symlink("bin", app / "run"); },
       {"--main", "run"}, "is a symbolic link to \"bin\", which leads to the directory \"bin\"; name a file",
       EX_DATAERR},
      {"--main a dangling link", [](const fs::path& app, const fs::path&) { make_symlink("bin/gone", app / "run"); },
       {"--main", "run"}, "is a symbolic link to \"bin/gone\", which dangles: nothing is there", EX_DATAERR},
      {"--main a link past a file", [](const fs::path& app, const fs::path&) { make_symlink("data.txt/x", app / "run"); },
       {"--main", "run"}, "which dangles: nothing is there", EX_DATAERR},
      {"--main a loop of links", [](const fs::path& app, const fs::path&) { make_symlink("run", app / "run"); },
       {"--main", "run"}, "is a symbolic link to \"run\", which goes through more than 40 links", EX_DATAERR},
      {"--main a link to a file that is no program",
       [](const fs::path& app, const fs::path&) { make_symlink("data.txt", app / "run"); },
       {"--main", "run"}, "--main \"run\" is not executable", EX_DATAERR},
      {"--main a link to an excluded file",
       [](const fs::path& app, const fs::path&) { make_symlink("bin/app", app / "run"); },
       {"--main", "run", "--exclude", "bin"}, "--main \"run\" leads to \"bin/app\", which is excluded by --exclude",
       EX_USAGE},
      {"--main is a directory", {}, {"--main", "bin"}, "is not a regular file", EX_DATAERR},
      {"--main not executable", {}, {"--main", "data.txt"}, "is not executable", EX_DATAERR},
      {"--main excluded", {}, {"--main", "bin/app", "--exclude", "bin"}, "is excluded", EX_USAGE},
      {"--main a text file",
       [](const fs::path& app, const fs::path&) { write_file(app / "bin/notes", "echo hi\n", 0755); },
       {"--main", "bin/notes"},
       "--main \"bin/notes\" is neither a \"#!\" script nor an ELF program: the kernel could not run it",
       EX_DATAERR},
      {"--main an object file",
       [](const fs::path& app, const fs::path&) {
         // The copy gets mode 0755 so that a missing execute bit cannot be the reason for the
         // refusal; the file has to be judged by its content.
         fs::copy_file(OBJECT_FILE_FIXTURE, app / "bin/app.o");
         fs::permissions(app / "bin/app.o", fs::perms(0755));
       },
       {"--main", "bin/app.o"},
       "--main \"bin/app.o\" is an object file, not a program",
       EX_DATAERR},
      {"name over 1023 bytes",
       [](const fs::path& app, const fs::path&) { write_file(app / long_name_path(), "x"); },
       {"--main", "bin/app"},
       "name of 1034 bytes is longer than 1023",
       EX_DATAERR},
      {"link target over 1023 bytes",
       [](const fs::path& app, const fs::path&) { make_symlink(std::string(1100, 't'), app / "far"); },
       {"--main", "bin/app"},
       "link target of 1100 bytes is longer than 1023",
       EX_DATAERR},
      {"FIFO", [](const fs::path& app, const fs::path&) { ASSERT_EQ(::mkfifo((app / "pipe").c_str(), 0644), 0); },
       {"--main", "bin/app"}, "/pipe\" is a FIFO", EX_DATAERR},
      {"socket", [](const fs::path& app, const fs::path&) { make_socket(app / "sock"); }, {"--main", "bin/app"},
       "/sock\" is a socket", EX_DATAERR},
      {"device",
       [](const fs::path& app, const fs::path&) {
         // Character device 1:3 is the null device on Linux. The trailing "false, true" of this
         // row sets needs_root and leaves needs_unprivileged off.
         ASSERT_EQ(::mknod((app / "null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
       },
       {"--main", "bin/app"}, "/null\" is a character device", EX_DATAERR, false, true},
      {"unreadable file",
       [](const fs::path& app, const fs::path&) {
         // Content goes in before the permissions are taken away. The row expects EX_NOINPUT
         // rather than EX_DATAERR, since the file cannot be read at all.
         write_file(app / "secret", "x");
         fs::permissions(app / "secret", fs::perms::none);
       },
       {"--main", "bin/app"}, "couldn't read \"", EX_NOINPUT, true},
      {"unreadable directory",
       [](const fs::path& app, const fs::path&) {
         // The file inside must be written first, because with no permissions left on the
         // directory an ordinary user could no longer create anything in it.
         write_file(app / "private/x", "x");
         fs::permissions(app / "private", fs::perms::none);
       },
       {"--main", "bin/app"}, "couldn't read the directory", EX_NOINPUT, true},
      {"DIR is a file", {}, {"--main", "bin/app", "--exclude", "x"}, "is not a directory", EX_DATAERR},
      {"window log above 27", {}, {"--main", "bin/app", "--window-log", "28"}, "--window-log 28 is out of range",
       EX_USAGE},
      {"level 0", {}, {"--main", "bin/app", "--level", "0"}, "--level 0 is out of range", EX_USAGE},
      {"no threads", {}, {"--main", "bin/app", "--threads", "0"}, "--threads 0 must be at least 1", EX_USAGE},
  };
  return cases;
}

// Runs the whole table once under build and once under block, with the same expectations for both.
// A row passes only if status, message, silent standard output and two empty directories all
// agree.
TEST(Refusals, EachIsRefusedWithItsMessageAndLeavesNothing) {
  for (const char* command : {"build", "block"}) {
    for (const Refusal& refusal : refusals()) {
      SCOPED_TRACE(std::string(command) + ": " + refusal.what);
      if (refusal.needs_root && ::geteuid() != 0) continue;
      // A new directory for each row and command, so one row's change to the tree cannot reach the
      // next.
      TempDir scratch;
      const fs::path app = scratch / "app";
      write_file(app / "bin/app", "#!/bin/sh\necho hi\n", 0755);
      write_file(app / "data.txt", "data\n");
      // Rows written with {} hold an empty std::function, and calling one would throw
      // std::bad_function_call.
      if (refusal.change_tree) refusal.change_tree(app, scratch.path());
      // The output and temporary directories sit beside app, not in it, so they are not part of
      // the packed tree and start out empty for the checks at the end.
      fs::create_directory(scratch / "out");
      fs::create_directory(scratch / "tmp");

      RunOptions options;
      // Only root has to step down. For an ordinary user the permission bits already apply, so the
      // row runs directly without a wrapper.
      const bool drop_root = refusal.needs_unprivileged && ::geteuid() == 0;
      if (drop_root) {
        options.wrapper = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                           "--regid=" + std::to_string(kNobody), "--clear-groups"};
        // The other user must be able to pass through the scratch directory and write to out and
        // tmp. Otherwise the run could fail on those and never show how the unreadable entry is
        // handled.
        fs::permissions(scratch.path(), fs::perms(0755));
        fs::permissions(scratch / "out", fs::perms(0777));
        fs::permissions(scratch / "tmp", fs::perms(0777));
        // A trial run with --version tells whether the program can be started as that user at all,
        // which fails if, say, it lies below a directory closed to others. The row is then skipped
        // with a note instead of failing.
        if (run_program(torvel_pack_program(), {.arguments = {"--version"}, .wrapper = options.wrapper}).exit_code() != 0) {
          std::cout << "skipped (torvel-pack cannot run as an unprivileged user here): " << refusal.what << "\n";
          continue;
        }
      }
      // The conversion to std::string makes this a comparison of text; two const char* would be
      // compared by address.
      const fs::path dir = std::string(refusal.what) == "DIR is a file" ? app / "data.txt" : app;
      options.arguments = {command, dir};
      for (std::string argument : refusal.arguments) {
        // "{APP}" is 5 characters long, so "{APP}/bin/app" becomes the tree's path followed by
        // "/bin/app". The loop variable is a copy, which keeps the shared table unchanged for the
        // second command.
        if (argument.starts_with("{APP}")) argument = app.native() + argument.substr(5);
        options.arguments.push_back(argument);
      }
      options.arguments.insert(options.arguments.end(), {"-o", scratch / "out/result"});
      options.tmpdir = scratch / "tmp";

      const auto result = run_program(torvel_pack_program(), options);
      EXPECT_EQ(result.exit_code(), refusal.status);
      EXPECT_NE(result.err.find(refusal.message), std::string::npos) << result.err;
      EXPECT_EQ(result.out, "");
      // Checking the whole directory, not just the name result, also catches a temporary file left
      // next to the output.
      EXPECT_TRUE(fs::is_empty(scratch / "out")) << "output left behind";
      EXPECT_TRUE(fs::is_empty(scratch / "tmp")) << "working directory left behind";
    }
  }
}

TEST(Refusals, AnEmptyDirectoryIsOnlyWarnedAbout) {
  TempDir scratch;
  write_file(scratch / "app/bin/app", "#!/bin/sh\n", 0755);
  // Only the innermost directory is empty; cache holds a child. The warning is expected to name
  // the full path of cache/empty.
  fs::create_directories(scratch / "app/cache/empty");
  const auto result = run_program(torvel_pack_program(),
                                  {.arguments = {"block", scratch / "app", "--main", "bin/app", "-o", scratch / "block"}});
  EXPECT_EQ(result.exit_code(), 0) << result.err;
  EXPECT_NE(result.err.find("warning: empty directory \"" + (scratch / "app/cache/empty").native()), std::string::npos)
      << result.err;
  EXPECT_TRUE(fs::exists(scratch / "block"));
}

// What a launcher will not reproduce is warned about, naming the entry;
// --quiet silences it, --strict refuses it.
TEST(Refusals, WarningsAreSilencedByQuietAndRefusedByStrict) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& app)> change_tree;
    std::string warning;  // empty: none expected
  };
  // Link targets count from the link's own directory. From lib, "../data.txt" is app/data.txt and
  // stays inside, while "../../outside" climbs past app. The leading octal digit selects the
  // special bit: 4 for setuid, 2 for setgid, 1 for sticky.
  const Case cases[] = {
      {"absolute link", [](const fs::path& app) { make_symlink("/usr/lib/os-release", app / "lib/site"); },
       "link \"lib/site\" points to the absolute path \"/usr/lib/os-release\""},
      {"link leaving the directory", [](const fs::path& app) { make_symlink("../../outside", app / "lib/up"); },
       "link \"lib/up\" -> \"../../outside\" leaves the application directory"},
      {"dangling link", [](const fs::path& app) { make_symlink("missing", app / "lib/gone"); },
       "link \"lib/gone\" -> \"missing\" dangles"},
      {"link within the directory", [](const fs::path& app) { make_symlink("../data.txt", app / "lib/data"); }, ""},
      {"setuid program", [](const fs::path& app) { fs::permissions(app / "bin/app", fs::perms(04755)); },
       "\"bin/app\" has its setuid bit set, which is not kept"},
      {"setgid file", [](const fs::path& app) { fs::permissions(app / "data.txt", fs::perms(02644)); },
       "\"data.txt\" has its setgid bit set"},
      {"interpreter missing here",
       [](const fs::path& app) { write_file(app / "bin/app", "#!/opt/node/bin/node\n", 0755); },
       "main program \"bin/app\" names the interpreter \"/opt/node/bin/node\", which is not on this machine"},
      {"sticky directory", [](const fs::path& app) { fs::permissions(app / "lib", fs::perms(01755)); },
       "directory \"lib\" has its sticky bit set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir scratch;
    const fs::path app = scratch / "app";
    write_file(app / "bin/app", "#!/bin/sh\necho hi\n", 0755);
    write_file(app / "data.txt", "data\n");
    // Makes lib exist for the rows that put a link in it or change its mode, and keeps it from
    // being an empty directory, which would bring a warning of its own.
    write_file(app / "lib/keep", "x");
    c.change_tree(app);
    // Packs the same changed tree again with extra options. The previous block is removed first,
    // so a block found afterwards can only come from the latest run; removing one that does not
    // exist is no error.
    const auto pack = [&](std::vector<std::string> extra) {
      std::vector<std::string> arguments = {"block", app, "--main", "bin/app", "-o", scratch / "block"};
      arguments.insert(arguments.end(), extra.begin(), extra.end());
      fs::remove(scratch / "block");
      return run_program(torvel_pack_program(), {.arguments = arguments});
    };
    const auto plain = pack({});
    EXPECT_EQ(plain.exit_code(), 0) << plain.err;
    // With nothing to warn about, --strict must succeed too, which shows that it refuses because
    // of warnings and not by itself.
    if (c.warning.empty()) {
      EXPECT_EQ(plain.err.find("warning"), std::string::npos) << plain.err;
      EXPECT_EQ(pack({"--strict"}).exit_code(), 0);
      continue;
    }
    EXPECT_NE(plain.err.find("torvel-pack: warning: " + c.warning), std::string::npos) << plain.err;
    // Standard error must be completely empty here, not merely free of this warning.
    EXPECT_EQ(pack({"--quiet"}).err, "");
    const auto strict = pack({"--strict"});
    EXPECT_EQ(strict.exit_code(), EX_DATAERR);
    EXPECT_NE(strict.err.find(c.warning), std::string::npos) << strict.err;
    EXPECT_NE(strict.err.find("(refused under --strict)"), std::string::npos) << strict.err;
    // This relies on pack() having deleted the block that the --quiet run may have written just
    // before.
    EXPECT_FALSE(fs::exists(scratch / "block")) << "output left behind";
  }
}

}  // namespace
}  // namespace torvel::pack
