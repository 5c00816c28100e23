// The packing options record: its bytes for each option and their damage
// told apart; --signals, --unpack-dir and --cache-keep-days on build and
// link, refused on anything else, each value checked as it is given; the
// record in every launcher, read-only, the same for the same options, and
// shown by list and checked by verify, with or without symbols.
#include <elf.h>
#include <gtest/gtest.h>
#include <sysexits.h>

#include <algorithm>
#include <cstdint>

#include "packer/block_reader.h"
#include "packer/locate_block.h"
#include "packer/pack.h"
#include "packer/pack_error.h"
#include "packer/pack_options.h"
#include "lowlevel/spec_keys.h"
#include "tests/support/elf_file.h"
#include "tests/support/entry_stream.h"
#include "tests/support/files.h"
#include "tests/support/packing.h"
#include "tests/support/process.h"

namespace torvel::pack {
namespace {

namespace fs = std::filesystem;
using torvel_test::link_block;
using torvel_test::pack_tree;
using torvel_test::read_file;
using torvel_test::run_program;
using torvel_test::TempDir;
using torvel_test::torvel_pack_program;
using torvel_test::write_file;

// The size comes from the string, not from a terminating NUL, so records with zero bytes inside
// keep their full length. The bytes are copied, so the result doesn't depend on the argument's
// lifetime.
std::vector<std::byte> bytes_of(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
  return {bytes, bytes + text.size()};
}

// Gives the text of the BlockError that decoding throws, or an empty string when the record is
// accepted. Any other exception type passes through and fails the calling test.
std::string decode_message(const std::string& record) {
  try {
    decode_options_record(bytes_of(record));
    return "";
  } catch (const BlockError& error) {
    return error.what();
  }
}

// The expected bytes are written out by hand, so a change of the stored format fails here even if
// encoder and decoder still agree with each other. After "QJO" each field is a key byte, a
// two-byte length with the low byte first, and its value; a key byte of 0 ends the record. For
// forward that is key 1, length 01 00, value 01, then 00: 8 bytes in all.
TEST(OptionsRecordCoding, EachPolicyHasItsNameAndBytesAndComesBack) {
  struct Case {
    SignalPolicy policy;
    const char* name;
    std::string bytes;
  };
  // The explicit count of 8 is needed because the bytes contain zeros. Building the string from
  // the bare literal would stop at the first one, after 5 bytes.
  const Case cases[] = {
      {SignalPolicy::kAuto, "auto", std::string("QJO\x01\x01\x00\x00\x00", 8)},
      {SignalPolicy::kForward, "forward", std::string("QJO\x01\x01\x00\x01\x00", 8)},
      {SignalPolicy::kGrace, "grace", std::string("QJO\x01\x01\x00\x02\x00", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each direction is checked against the same fixed bytes and the same fixed name, rather than
    // by feeding one function's result to its inverse, so a matching mistake in both can't pass.
    EXPECT_EQ(encode_options_record({.signals = c.policy}), bytes_of(c.bytes));
    EXPECT_EQ(decode_options_record(bytes_of(c.bytes)).signals, c.policy);
    EXPECT_EQ(signal_policy_name(c.policy), c.name);
    EXPECT_EQ(signal_policy_named(c.name), c.policy);
  }
  EXPECT_EQ(encode_options_record({}), bytes_of(cases[0].bytes)) << "the default is auto";
  // Names match exactly: an empty string, another case, a longer word and the stored number are
  // each turned down with nullopt instead of falling back to auto.
  for (const char* other : {"", "Auto", "forwards", "1"}) EXPECT_EQ(signal_policy_named(other), std::nullopt) << other;
}

// The places and the keep days in key order after the command's fields,
// each only when given, and read back; the days in force without the field.
TEST(OptionsRecordCoding, PlacesAndKeepDaysHaveTheirBytesAndComeBack) {
  // The fields string holds just what the options add. The test puts the constant start and end
  // around it, so each row shows the bytes that one option is responsible for.
  struct Case {
    const char* what;
    LauncherOptions options;
    std::string fields;  // between the signal policy and key 0
  };
  // Lengths count the NUL that ends each word: "/var/tmp" takes 9 bytes and "{TEMP}" 7, hence
  // length 0x10, and 3 header bytes make 19. The literals are split because a hex escape takes in
  // every hex digit after it; "\x00" directly followed by "a" would be read as one escape. Zero
  // days is a value of its own and is written, and so is the default when it is given explicitly.
  const Case cases[] = {
      {"neither", {}, ""},
      {"places in the order given",
       {.unpack_dirs = {"/var/tmp", "{TEMP}"}},
       std::string("\x07\x10\x00" "/var/tmp\0" "{TEMP}\0", 19)},
      {"forever", {.cache_keep_days = 0}, std::string("\x08\x04\x00" "\x00\x00\x00\x00", 7)},
      {"days little-endian", {.cache_keep_days = 0x01020304}, std::string("\x08\x04\x00" "\x04\x03\x02\x01", 7)},
      {"the default given",
       {.cache_keep_days = kDefaultCacheKeepDays},
       std::string("\x08\x04\x00" "\x1e\x00\x00\x00", 7)},
      {"after argv0, in key order",
       {.argv0 = "a", .unpack_dirs = {"/r"}, .cache_keep_days = UINT32_MAX},
       std::string("\x05\x02\x00" "a\0" "\x07\x03\x00" "/r\0" "\x08\x04\x00" "\xff\xff\xff\xff", 18)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Seven bytes cover "QJO" and the signals field at auto, which is written even when no option
    // is set. The last '\0' is appended as a character, and is key 0, the end of the record.
    const std::string record = std::string("QJO\x01\x01\x00\x00", 7) + c.fields + '\0';
    EXPECT_EQ(encode_options_record(c.options), bytes_of(record));
    // Encoding the same options twice has to give the same bytes, since identical launchers depend
    // on it.
    EXPECT_EQ(encode_options_record(c.options), encode_options_record(c.options));
    const LauncherOptions decoded = decode_options_record(bytes_of(record));
    EXPECT_EQ(decoded.unpack_dirs, c.options.unpack_dirs);
    // Decoding fills in the default when the field is absent, so an unset value doesn't come back
    // unset. For the first row the options hold no days and the decoded record holds
    // kDefaultCacheKeepDays.
    EXPECT_EQ(decoded.cache_keep_days, c.options.cache_keep_days.value_or(kDefaultCacheKeepDays));
  }
}

// A record holding only a cache name field.
std::string cache_name_record(const std::string& name) {
  // The length's high byte is fixed at zero and the low byte is a cast of the size, so this works
  // for names under 256 bytes. A name of "app-" and 32 digits has length 36. Unlike the word
  // fields, the name has no NUL of its own; the last '\0' is key 0.
  return std::string("QJO\x02", 4) + static_cast<char>(name.size()) + '\0' + name + '\0';
}

// Accepted records come first, then one row for each way a record can be broken. The decoder
// reports the offset and key of the field at fault, so the rows pin where it stopped as well as
// why.
TEST(OptionsRecordCoding, DecodeAcceptsUnknownKeysAndNamesEachDamage) {
  EXPECT_EQ(decode_options_record(bytes_of(cache_name_record("app-" + std::string(32, '0')))).cache_copy,
            "app-" + std::string(32, '0'));
  // Key 9 is not known, but its length of 2 lets the decoder step over "xy" and go on to the
  // signals field behind it. A record may therefore carry newer fields without being refused, as
  // long as their lengths are sound.
  EXPECT_EQ(decode_options_record(bytes_of(std::string("QJO\x09\x02\x00xy\x01\x01\x00\x02\x00", 13))).signals,
            SignalPolicy::kGrace);
  // A record with no fields at all is valid and leaves the signals at auto.
  EXPECT_EQ(decode_options_record(bytes_of(std::string("QJO\x00", 4))).signals, SignalPolicy::kAuto);
  struct Case {
    std::string record;
    const char* message;
  };
  // Offsets count from the record's start, so the first field is at byte 3. In the row with "2
  // bytes follow key 0", the signals field fills bytes 3 to 6, key 0 is byte 7, and bytes 8 and 9
  // are left over. "QJO\x01\x01" ends inside the length itself, and is reported like a value that
  // is cut short. In the row with "runs", the signals field pushes the places to byte 7, which
  // shows that the offset follows the field.
  const Case cases[] = {
      {"QJ", "it does not begin with \"QJO\""},
      {std::string("QJZ\x00", 4), "it does not begin with \"QJO\""},
      {"QJO", "it ends at byte 3 without key 0"},
      {std::string("QJO\x01\x01\x00\x01", 7), "it ends at byte 7 without key 0"},
      {"QJO\x01\x01", "the field at byte 3 (key 1) runs past the record's end at byte 5"},
      {std::string("QJO\x09\x04\x00xyz", 9), "the field at byte 3 (key 9) runs past the record's end at byte 9"},
      {std::string("QJO\x01\x00\x00\x00", 7), "the field at byte 3 (key 1) does not hold exactly one byte"},
      {std::string("QJO\x01\x01\x00\x03\x00", 8), "the field at byte 3 (key 1) holds an unknown signal policy"},
      {std::string("QJO\x01\x01\x00\x01\x00\x00\x00", 10), "2 bytes follow key 0"},
      // A cache name is "<name>-<32 lowercase hexadecimal digits>".
      {cache_name_record("app-" + std::string(31, 'a')), "the field at byte 3 (key 2) holds no cache name"},
      {cache_name_record("-" + std::string(32, 'a')), "the field at byte 3 (key 2) holds no cache name"},
      {cache_name_record("app_" + std::string(32, 'a')), "the field at byte 3 (key 2) holds no cache name"},
      {cache_name_record("app-" + std::string(31, 'a') + "A"), "the field at byte 3 (key 2) holds no cache name"},
      // Words each end in NUL; variables are NAME=VALUE; argv[0] and the
      // interpreter are one word.
      {std::string("QJO\x03\x02\x00" "ab" "\x00", 9), "the field at byte 3 (key 3) does not hold words of its form"},
      {std::string("QJO\x04\x02\x00" "a\x00" "\x00", 9),
       "the field at byte 3 (key 4) does not hold words of its form"},
      {std::string("QJO\x04\x03\x00" "=a\x00" "\x00", 10),
       "the field at byte 3 (key 4) does not hold words of its form"},
      {std::string("QJO\x05\x04\x00" "a\x00" "b\x00" "\x00", 11),
       "the field at byte 3 (key 5) does not hold words of its form"},
      {std::string("QJO\x06\x01\x00/\x00", 8), "the field at byte 3 (key 6) does not hold words of its form"},
      // Places: at least one, each one --unpack-dir would take; the days
      // in exactly 4 bytes.
      {std::string("QJO\x07\x00\x00\x00", 7), "the field at byte 3 (key 7) does not hold words of its form"},
      {std::string("QJO\x07\x02\x00/a\x00", 9), "the field at byte 3 (key 7) does not hold words of its form"},
      {std::string("QJO\x01\x01\x00\x00\x07\x08\x00/a\x00runs\x00\x00", 19),
       "the field at byte 7 (key 7) holds \"runs\", which is relative: a place begins with \"/\", {TEMP}, "
       "{PROGRAM_DIR}, {HOME}, {CACHE_DIR} or {RUNTIME_DIR}"},
      {std::string("QJO\x07\x06\x00{TMP}\x00\x00", 13),
       "the field at byte 3 (key 7) holds \"{TMP}\", which has the unknown key {TMP}; did you mean {TEMP}?"},
      {std::string("QJO\x07\x01\x00\x00\x00", 8), "the field at byte 3 (key 7) holds \"\", which is empty"},
      {std::string("QJO\x08\x03\x00\x01\x00\x00\x00", 10), "the field at byte 3 (key 8) does not hold exactly 4 bytes"},
      {std::string("QJO\x08\x05\x00\x01\x00\x00\x00\x00\x00", 12),
       "the field at byte 3 (key 8) does not hold exactly 4 bytes"},
  };
  // The fixed prefix is part of each expected text, so a damaged record that were accepted would
  // give an empty string and fail the comparison.
  for (const Case& c : cases) {
    EXPECT_EQ(decode_message(c.record), std::string("the packing options record is damaged: ") + c.message)
        << testing::PrintToString(c.record);
  }
}

// What --unpack-dir takes: an absolute place in the launcher's spec
// language, keys in any case; what it refuses, and why.
TEST(UnpackDirs, EachSpecIsTakenOrRefusedWithItsReason) {
  // The list of allowed beginnings is part of the message, so a change to the set of absolute keys
  // has to be made here too.
  const std::string relative =
      "is relative: a place begins with \"/\", {TEMP}, {PROGRAM_DIR}, {HOME}, {CACHE_DIR} or {RUNTIME_DIR}";
  // The byte given is the position of the opening brace that was left open, counted from the start
  // of the spec.
  const std::string unclosed = "has a \"{\" at byte ";
  struct Case {
    std::string spec;
    std::string problem;  // empty: taken
  };
  // A spec must begin with "/" or with a key that stands for an absolute directory; "{PID}" and
  // "{PROGRAM}" are known keys but are relative at the start. A slash with kMaxSpecLength - 1 more
  // bytes is exactly at the limit and is taken, and one more byte is refused. In "/x/{a{TEMP}" a
  // second "{" comes before any "}", so the brace at byte 3 counts as unclosed. A lone "}" is
  // plain text, and a control byte in an unknown key is shown escaped.
  const Case cases[] = {
      {"/", ""},
      {"/var/tmp", ""},
      {"{TEMP}", ""},
      {"{temp}/runs", ""},
      {"{Cache_Dir}/app/{PID}", ""},
      {"{HOME}x", ""},
      {"{PROGRAM_DIR}/.runs", ""},
      {"{RUNTIME_DIR}", ""},
      {"/srv/{RANDOM}_{TIME}_{TIME_US}/{PROGRAM_BASE}", ""},
      {"/a}b", ""},
      {"/" + std::string(kMaxSpecLength - 1, 'x'), ""},
      {"", "is empty"},
      {std::string("/a\0b", 4), "holds a NUL byte"},
      {"/" + std::string(kMaxSpecLength, 'x'), "is longer than the 4095 bytes a launcher's path holds"},
      {"{TMP}/runs", "has the unknown key {TMP}; did you mean {TEMP}?"},
      {"{tmp}", "has the unknown key {tmp}; did you mean {TEMP}?"},
      {"/runs/{}", "has the unknown key {}"},
      {"/runs/{DIR}", "has the unknown key {DIR}"},
      {"/runs/\x1b{\x1b}", "has the unknown key {\\x1b}"},
      {"{TEMP", unclosed + "0 that no \"}\" closes"},
      {"/x/{a{TEMP}", unclosed + "3 that no \"}\" closes"},
      {"/x{", unclosed + "2 that no \"}\" closes"},
      {"runs", relative},
      {"./runs", relative},
      {"x{TEMP}", relative},
      {"{PID}/runs", relative},
      {"{PROGRAM}.d", relative},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.spec));
    EXPECT_EQ(unpack_dir_problem(c.spec), c.problem);
  }
  // Of every key, exactly these stand for an absolute directory.
  const std::vector<std::string> absolute = {"TEMP", "PROGRAM_DIR", "HOME", "CACHE_DIR", "RUNTIME_DIR"};
  // Runs over the whole key table, so a key added to it is tested without a new row. It is
  // expected to be refused at the start of a spec unless it is also added to the list above, while
  // after a "/" every key has to be taken.
  for (const SpecKeyName& key : kSpecKeys) {
    SCOPED_TRACE(key.name);
    const bool taken = unpack_dir_problem("{" + std::string(key.name) + "}").empty();
    EXPECT_EQ(taken, std::find(absolute.begin(), absolute.end(), key.name) != absolute.end());
    EXPECT_EQ(unpack_dir_problem("/{" + std::string(key.name) + "}"), "");
  }
}

// --cache-keep-days takes decimal digits alone, up to 2^32 - 1.
TEST(CacheKeepDays, AreDecimalDigitsThatFitIn32Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> days;
  };
  // An empty optional means refused. The limit is tested from both sides: 4294967295 fits and
  // 4294967296 doesn't. Leading zeros are still decimal, so "007" is 7, while signs, spaces,
  // fractions, exponents and a hex prefix are refused rather than read up to the first odd
  // character.
  const Case cases[] = {
      {"0", 0},          {"30", 30},          {"007", 7},   {"4294967295", UINT32_MAX},
      {"4294967296", {}}, {"99999999999", {}}, {"-1", {}},   {"", {}},
      {"+1", {}},        {"1.5", {}},         {"0x10", {}}, {" 1", {}},
      {"1 ", {}},        {"1e3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cache_keep_days_named(c.text), c.days);
  }
}

// A small tree, and the same entries as a block file for link.
class PackedApp : public ::testing::Test {
 protected:
  // The script is 18 bytes long, 10 for its first line and 8 for the second, and that number
  // appears in the expected list output. Mode 0755 makes it an executable entry, and its "#!" line
  // is where the interpreter in the options record comes from.
  void SetUp() override { write_file(scratch_ / "app/run", "#!/bin/sh\necho hi\n", 0755); }

  // Makes a launcher by build from the directory, or by link from a block made in memory with the
  // same single entry. Both ways give the same entry and options, so tests loop over the flag with
  // one set of expectations. The name, mode and content here have to stay equal to those in SetUp.
  // A repeated name writes to the same path, so a test that needs two launchers at once must give
  // two names.
  fs::path launcher(const std::string& name, const std::vector<std::string>& options, bool linked = false) {
    if (!linked) return pack_tree(scratch_ / "app", "run", scratch_ / name, options);
    torvel_test::EntryStream stream;
    stream.file("run", "#!/bin/sh\necho hi\n", ENTRY_EXECUTABLE).end();
    return link_block(torvel_test::block_of(stream), scratch_ / name, options);
  }

  // Runs the real program as a child process, so exit codes and both output streams are checked as
  // a caller would see them.
  static torvel_test::Outcome torvel_pack(const std::vector<std::string>& arguments) {
    return run_program(torvel_pack_program(), {.arguments = arguments});
  }

  // GoogleTest builds a new fixture for each test, so no test sees another's files.
  TempDir scratch_;
};

// The first two rows have to print the same thing: leaving the option out and naming auto can't be
// told apart in list. The last row uses the "--signals=" form.
TEST_F(PackedApp, BuildAndLinkStoreEachSignalsValueAndListShowsItAfterTheTotals) {
  struct Case {
    std::vector<std::string> options;
    const char* shown;
  };
  const Case cases[] = {
      {{}, "auto"},
      {{"--signals", "auto"}, "auto"},
      {{"--signals", "forward"}, "forward"},
      {{"--signals=grace"}, "grace"},
  };
  for (const bool linked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(linked ? "link " : "build ") + testing::PrintToString(c.options));
      const fs::path file = launcher("launcher", c.options, linked);
      const auto list = torvel_pack({"list", file});
      EXPECT_EQ(list.exit_code(), 0) << list.err;
      EXPECT_NE(list.out.find("1 entry: 1 file (1 executable, 18 bytes of content), 0 links; block "),
                std::string::npos)
          << list.out;
      // A block made by hand has no times record behind it.
      const std::string times = linked ? "none kept (entries get the time they are unpacked at)" : "kept";
      // Matching the end of the output, not a part of it, pins the order of these lines and that
      // nothing is printed after the places.
      EXPECT_TRUE(list.out.ends_with(" bytes\ntimes: " + times +
                                     "\nneeds from the machine: /bin/sh\nlauncher: x86_64\noptions: signals " +
                                     std::string(c.shown) + "\nunpack places: the built-in list\n"))
          << list.out;
      // With --quiet the totals, times and options lines are gone, and the entry line is the
      // entire output.
      const auto quiet = torvel_pack({"list", "--quiet", file});
      EXPECT_EQ(quiet.out, "file x            18  run\n");
      const auto verify = torvel_pack({"verify", file});
      EXPECT_EQ(verify.exit_code(), 0) << verify.err;
    }
  }
}

TEST_F(PackedApp, OtherSignalsValuesAndBlockWithSignalsAreRefused) {
  // An empty file is enough for the link rows, since each is expected to fail on its option and
  // not on what the block holds.
  write_file(scratch_ / "block", "");
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  };
  const std::string app = scratch_ / "app";
  const std::string block = scratch_ / "block";
  // The output goes to a directory of its own, so a leftover of any name, not just the launcher's,
  // shows up in the emptiness check.
  const std::string out = scratch_ / "out/launcher";
  // An empty value and a missing one are different errors: the first leaves two spaces in
  // "--signals:  not in", the second reports the missing argument. For block the option itself is
  // unknown, even with a value that build would take.
  const Case cases[] = {
      {{"build", app, "--main", "run", "-o", out, "--signals", "sometimes"},
       "--signals: sometimes not in {auto,forward,grace}"},
      {{"build", app, "--main", "run", "-o", out, "--signals", "Forward"},
       "--signals: Forward not in {auto,forward,grace}"},
      {{"link", block, "-o", out, "--signals", ""}, "--signals:  not in {auto,forward,grace}"},
      {{"link", block, "-o", out, "--signals", "1"}, "--signals: 1 not in {auto,forward,grace}"},
      {{"link", block, "-o", out, "--signals"}, "--signals: 1 required POLICY:{auto,forward,grace} missing"},
      {{"block", app, "--main", "run", "-o", out, "--signals", "forward"},
       "unknown option '--signals' for 'block' (an option of 'build' and 'link')\n"},
  };
  // The directory has to exist before the loop, because fs::is_empty throws on a path that isn't
  // there.
  fs::create_directory(scratch_ / "out");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto refused = torvel_pack(c.arguments);
    EXPECT_EQ(refused.exit_code(), EX_USAGE);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::is_empty(scratch_ / "out"));
  }
}

TEST_F(PackedApp, RecordLiesInAReadOnlySectionHoldingExactlyItsBytes) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "link" : "build");
    const fs::path file = launcher("launcher", {"--signals", "forward"}, linked);
    // The section must be loaded with the launcher but be neither writable nor executable there.
    // The flags are read from the section header, while the content is checked separately through
    // locate_block.
    const std::optional<Elf64_Shdr> section = torvel_test::read_elf_file(file).find_section(TORVEL_OPTIONS_SECTION);
    ASSERT_TRUE(section.has_value());
    EXPECT_TRUE(section->sh_flags & SHF_ALLOC);
    EXPECT_FALSE(section->sh_flags & SHF_WRITE);
    EXPECT_FALSE(section->sh_flags & SHF_EXECINSTR);
    // The located record points into this mapping, so the mapping has to stay alive for as long as
    // the record is read.
    const MappedFile mapped(file);
    const LocatedBlock located = locate_block(mapped.bytes(), file);
    ASSERT_TRUE(located.options_record.has_value());
    const Bytes record = *located.options_record;
    // The span covers the used bytes alone, without the zeros that fill the rest of the room. The
    // interpreter is in the record although no option named it: it comes from the script's "#!"
    // line.
    EXPECT_EQ(std::vector<std::byte>(record.begin(), record.end()),
              encode_options_record({.signals = SignalPolicy::kForward, .interpreter = "/bin/sh"}));
  }
}

TEST_F(PackedApp, SameTreeAndOptionsGiveTheSameLauncher) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "link" : "build");
    // Two places are given so that their order can be tested. The last comparison swaps them and
    // expects different bytes, since the record keeps them in the order given.
    const std::vector<std::string> options = {"--signals",    "grace",        "--unpack-dir",
                                              "{TEMP}",       "--unpack-dir", "/var/tmp"};
    const std::string first = read_file(launcher("first", options, linked));
    // Compared with == inside EXPECT_TRUE, so a failure doesn't print two whole launchers. The
    // outputs have different names, which also shows that the output's name doesn't get into the
    // bytes.
    EXPECT_TRUE(first == read_file(launcher("second", options, linked)));
    EXPECT_FALSE(first == read_file(launcher("other", {"--signals", "forward"}, linked)));
    EXPECT_FALSE(first == read_file(launcher("reordered", {"--signals", "grace", "--unpack-dir", "/var/tmp",
                                                           "--unpack-dir", "{TEMP}"}, linked)));
  }
}

// Nothing of the packing machine's environment reaches a launcher: with no
// variable at all and no PATH, not even a compiler to find, the same bytes.
TEST_F(PackedApp, SameLauncherWhateverThePackingEnvironment) {
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--cache", "--name", "app", "--signals", "forward"}}) {
    std::vector<std::string> arguments = {"build", scratch_ / "app", "--main", "run", "-q"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // Copied before any output is named, so the two runs differ in their output path and their
    // environment and in nothing else.
    auto bare = arguments;
    bare.insert(bare.end(), {"-o", scratch_ / "bare"});
    // Put in front of the copied arguments, these make env run the packer: -i drops every
    // inherited variable, and PATH= then sets an empty PATH.
    bare.insert(bare.begin(), {"-i", "PATH=", torvel_pack_program()});
    const auto packed_bare = run_program("/usr/bin/env", {.arguments = bare});
    ASSERT_EQ(packed_bare.exit_code(), 0) << packed_bare.err;
    arguments.insert(arguments.end(), {"-o", scratch_ / "usual"});
    ASSERT_EQ(torvel_pack(arguments).exit_code(), 0);
    // cmp exits with 0 when both files hold the same bytes, and with another code when they differ
    // or one can't be read.
    EXPECT_EQ(run_program("/usr/bin/cmp", {.arguments = {scratch_ / "bare", scratch_ / "usual"}}).exit_code(), 0);
  }
}

// The record's room is the launcher's: options a record cannot hold are
// refused, naming both sizes, before any output exists.
TEST(OptionsRoom, OptionsThatDoNotFitAreRefusedWithTheSizes) {
  TempDir scratch;
  // The name alone is as long as the room, so with "QJO", the field headers and key 0 the record
  // is sure to be too big. Encoding doesn't check the room, which is why the test can take the
  // exact size for the message from it; the limit is enforced when the launcher is written.
  const LauncherOptions options = {.cache_name = std::string(kOptionsCapacity, 'n')};
  const std::string expected = "the launcher's options take " + std::to_string(encode_options_record(options).size()) +
                               " bytes, more than the packing options record's " + std::to_string(kOptionsCapacity);
  for (const Architecture architecture : {Architecture::x86_64, Architecture::aarch64}) {
    SCOPED_TRACE(facts_of(architecture).name);
    try {
      write_launcher({}, BlockOptions{}, scratch / "out", options, architecture);
      // Without this line a call that threw nothing would let the test pass.
      ADD_FAILURE() << "accepted";
    } catch (const PackError& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
  EXPECT_FALSE(fs::exists(scratch / "out"));
}

// Without a symbol table the record is found through its section; a
// launcher without the record runs at the defaults, and list says so; a
// block file has no record and no options line. The times line, then the
// needs line, come between the totals and the options: the times are found
// behind the block through the section as well, and in a block file.
TEST_F(PackedApp, ListFindsTheRecordWithoutSymbolsAndTellsWhenThereIsNone) {
  const fs::path packed = launcher("launcher", {"--signals", "grace"});
  // Plain strip drops the symbol table but keeps the loaded sections, so the record must still be
  // found.
  ASSERT_EQ(run_program("/usr/bin/strip", {.arguments = {"-o", scratch_ / "stripped", packed}}).exit_code(), 0);
  // The option's text and the section name are joined as adjacent string literals, so
  // TORVEL_OPTIONS_SECTION has to stay a macro for a literal.
  const auto removed = run_program("/usr/bin/strip", {.arguments = {"--remove-section=" TORVEL_OPTIONS_SECTION, "-o",
                                                                     scratch_ / "without", packed}});
  ASSERT_EQ(removed.exit_code(), 0) << removed.err;
  ASSERT_EQ(torvel_pack({"block", scratch_ / "app", "--main", "run", "-o", scratch_ / "block"}).exit_code(), 0);
  struct Case {
    fs::path file;
    std::string last_line;
  };
  // The launcher without the record still shows auto, with a remark that tells it apart from one
  // whose record says auto. The empty string for the block file means that the output ends after
  // the needs line.
  const Case cases[] = {
      {scratch_ / "stripped", "launcher: x86_64\noptions: signals grace\nunpack places: the built-in list"},
      {scratch_ / "without",
       "launcher: x86_64\noptions: signals auto (no options record)\nunpack places: the built-in list"},
      {scratch_ / "block", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto list = torvel_pack({"list", c.file});
    EXPECT_EQ(list.exit_code(), 0) << list.err;
    const size_t totals = list.out.find("1 entry: ");
    ASSERT_NE(totals, std::string::npos) << list.out;
    // Steps past the end of the totals line. If that line had no newline, find would give npos and
    // adding 1 would wrap to 0, so the whole output would be compared and the check below would
    // fail.
    const size_t after_totals = list.out.find('\n', totals) + 1;
    EXPECT_EQ(list.out.substr(after_totals),
              "times: kept\nneeds from the machine: /bin/sh\n" + (c.last_line.empty() ? "" : c.last_line + "\n"));
    // A launcher without an options record is still sound to verify, as is a bare block file.
    EXPECT_EQ(torvel_pack({"verify", c.file}).exit_code(), 0);
  }
}

// verify holds the room to what torvel-pack writes: zeros after the record,
// the used length inside the room.
TEST_F(PackedApp, VerifyRefusesBytesAfterTheRecordAndALengthBeyondTheRoom) {
  const fs::path packed = launcher("launcher", {"--signals", "forward"});
  std::uint64_t record_offset = 0;
  std::uint64_t record_size = 0;
  {
    const MappedFile mapped(packed);
    const LocatedBlock located = locate_block(mapped.bytes(), packed);
    ASSERT_TRUE(located.options_record.has_value());
    // The record's place in the file is the distance between two pointers into the mapping. Offset
    // and size are kept as plain numbers, so they stay valid after the mapping is closed at the
    // end of this scope.
    record_offset = located.options_record->data() - mapped.bytes().data();
    record_size = located.options_record->size();
  }
  // The room is kOptionsCapacity bytes long whatever the record's size, and the used length is
  // stored directly behind it.
  const std::uint64_t length_word = record_offset + kOptionsCapacity;
  struct Case {
    std::uint64_t at;
    char byte;
    std::string problem;
  };
  // The first two rows set the first byte after the record and the last byte of the room, so the
  // whole gap has to be checked, ends included. The position in the message counts from the
  // record's start, while the offsets here count from the start of the file. Setting byte 2 of the
  // length adds 65536 to it, which takes it beyond the room.
  const Case cases[] = {
      {record_offset + record_size, 1,
       "has a byte other than zero after its packing options record, at byte " + std::to_string(record_size)},
      {record_offset + kOptionsCapacity - 1, 'x',
       "has a byte other than zero after its packing options record, at byte " + std::to_string(kOptionsCapacity - 1)},
      {length_word + 2, 1, "has a damaged " TORVEL_OPTIONS_SECTION " section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    // Read afresh for each row, so each damaged file differs from a good launcher in a single
    // byte.
    std::string bytes = read_file(packed);
    // Confirms that the length sits where the test expects it, as 8 bytes with the low byte first,
    // before anything is changed. It holds while the record is shorter than 256 bytes; this one
    // has 19: 3 for "QJO", 4 for the signals, 11 for "/bin/sh" and 1 for key 0.
    ASSERT_EQ(bytes.substr(length_word, 8), std::string(1, static_cast<char>(record_size)) + std::string(7, '\0'))
        << "not the length word";
    bytes[c.at] = c.byte;
    const fs::path damaged = scratch_ / "damaged";
    write_file(damaged, bytes, 0755);
    const auto verify = torvel_pack({"verify", damaged});
    EXPECT_EQ(verify.exit_code(), EX_DATAERR);
    EXPECT_NE(verify.err.find(c.problem), std::string::npos) << verify.err;
  }
}

// A command chosen at packing time, by build and by link: list shows it,
// with the variables first and the caller's arguments last; words of the
// wrong form are refused before anything is written.
TEST_F(PackedApp, ACommandIsKeptListedAndWordsOfTheWrongFormRefused) {
  // The words contain "{DIR}", which must be stored as typed and not replaced at packing time, and
  // one holds a space, to test the quoting in list.
  const std::vector<std::string> command = {"--env",  "PYTHONHOME={DIR}/python", "--argv0", "{DIR}/python/bin/python3",
                                            "--arg", "-I",                       "--arg",   "{DIR}/app/main.py",
                                            "--arg", "two words"};
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "link" : "build");
    const fs::path file = launcher("command", command, linked);
    const MappedFile mapped(file);
    const LocatedBlock located = locate_block(mapped.bytes(), file);
    ASSERT_TRUE(located.options_record.has_value());
    const LauncherOptions options = decode_options_record(*located.options_record);
    EXPECT_EQ(options.arguments, (std::vector<std::string>{"-I", "{DIR}/app/main.py", "two words"}));
    EXPECT_EQ(options.environment, std::vector<std::string>{"PYTHONHOME={DIR}/python"});
    EXPECT_EQ(options.argv0, "{DIR}/python/bin/python3");
    // The script's interpreter is recorded even when --argv0 is given; the two are separate
    // fields.
    EXPECT_EQ(options.interpreter, "/bin/sh");
    const auto list = torvel_pack({"list", file});
    EXPECT_EQ(list.exit_code(), 0) << list.err;
    // Only the word with a space is quoted. The newlines on both sides make sure the command is a
    // line of its own.
    EXPECT_NE(list.out.find("\ncommand: PYTHONHOME={DIR}/python {DIR}/python/bin/python3 -I {DIR}/app/main.py "
                            "'two words' ARGS...\n"),
              std::string::npos)
        << list.out;
  }
  struct Case {
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {{"--env", "NOVALUE"}, "--env: \"NOVALUE\" is not NAME=VALUE"},
      {{"--env", "=x"}, "--env: \"=x\" has an empty NAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> arguments = {"build", scratch_ / "app", "--main", "run", "-o", scratch_ / "refused"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto refused = torvel_pack(arguments);
    EXPECT_NE(refused.exit_code(), 0);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(scratch_ / "refused"));
  }
}

// The places and the keep days, by build and by link: kept as given, in
// order, shown by list after the command, and sound to verify.
TEST_F(PackedApp, PlacesAndKeepDaysAreKeptListedAndVerified) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> unpack_dirs;
    std::uint32_t days;
    std::string lines;  // list's, after the options line and any command
  };
  // Without --cache no line about unused copies is printed, though the decoded record still has
  // the default days. One day is printed in the singular and 0 as "forever". "{temp}" is kept in
  // the case it was typed. When --arg is given without --argv0, the command is shown as starting
  // with {SELF}.
  const Case cases[] = {
      {{}, {}, kDefaultCacheKeepDays, "unpack places: the built-in list\n"},
      {{"--cache"}, {}, kDefaultCacheKeepDays, "unpack places: the built-in list\nkeeps unused copies: 30 days\n"},
      {{"--cache", "--cache-keep-days", "1"}, {}, 1, "unpack places: the built-in list\nkeeps unused copies: 1 day\n"},
      {{"--cache", "--cache-keep-days=0"}, {}, 0, "unpack places: the built-in list\nkeeps unused copies: forever\n"},
      {{"--unpack-dir", "/srv/runs", "--unpack-dir={temp}", "--unpack-dir", "{HOME}/my runs", "--arg", "x"},
       {"/srv/runs", "{temp}", "{HOME}/my runs"},
       kDefaultCacheKeepDays,
       "command: {SELF} x ARGS...\nunpack places: /srv/runs {temp} '{HOME}/my runs'\n"},
      {{"--cache", "--cache-keep-days", "4294967295", "--unpack-dir", "{RUNTIME_DIR}", "--unpack-dir", "/dev/shm"},
       {"{RUNTIME_DIR}", "/dev/shm"},
       UINT32_MAX,
       "unpack places: {RUNTIME_DIR} /dev/shm\nkeeps unused copies: 4294967295 days\n"},
  };
  for (const bool linked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(linked ? "link " : "build ") + testing::PrintToString(c.options));
      const fs::path file = launcher("launcher", c.options, linked);
      {
        const MappedFile mapped(file);
        const LocatedBlock located = locate_block(mapped.bytes(), file);
        ASSERT_TRUE(located.options_record.has_value());
        const LauncherOptions options = decode_options_record(*located.options_record);
        EXPECT_EQ(options.unpack_dirs, c.unpack_dirs);
        EXPECT_EQ(options.cache_keep_days, c.days);
      }
      const auto list = torvel_pack({"list", file});
      EXPECT_EQ(list.exit_code(), 0) << list.err;
      // The match begins at the newline before the options line, so the search for that line's end
      // has to start one character later. What remains is compared whole, so an extra or misplaced
      // line fails.
      const size_t options_line = list.out.find("\noptions: signals auto");
      ASSERT_NE(options_line, std::string::npos) << list.out;
      EXPECT_EQ(list.out.substr(list.out.find('\n', options_line + 1) + 1), c.lines);
      const auto verify = torvel_pack({"verify", file});
      EXPECT_EQ(verify.exit_code(), 0) << verify.err;
    }
  }
}

// A place or a number of days that cannot be is refused by name, as are
// the days without a cache, either option given to block, and places that
// overflow the record's room; nothing is written.
TEST_F(PackedApp, PlacesAndKeepDaysThatCannotBeAreRefused) {
  write_file(scratch_ / "block", "");
  const std::string app = scratch_ / "app";
  const std::string block = scratch_ / "block";
  const std::string out = scratch_ / "out/launcher";
  const std::vector<std::string> build = {"build", app, "--main", "run", "-o", out};
  const std::vector<std::string> link = {"link", block, "-o", out};
  const std::string long_spec = "/" + std::string(kMaxSpecLength, 'x');
  // Exactly as long as a spec may be, so the rows that use it are refused for their total size and
  // not for one place's length.
  const std::string longest_spec = "/" + std::string(kMaxSpecLength - 1, 'x');
  // Begins with the quote that closes the value, so each row joins it directly to the quoted
  // input.
  const std::string days = "\" is not a whole number of days from 0 to 4294967295";
  std::vector<std::string> seventeen_places;
  // One more than the 16 places allowed. The specs, /p0 to /p16, are short, so it is their number
  // that gets them refused, not the room.
  for (int i = 0; i < 17; ++i) seventeen_places.insert(seventeen_places.end(), {"--unpack-dir", "/p" + std::to_string(i)});
  struct Case {
    // A reference to one of the two command lines above, which outlive the table. The loop copies
    // it before adding the row's options, so rows don't affect each other.
    const std::vector<std::string>& command;
    std::vector<std::string> options;
    std::string message;
  };
  // Four places of 4095 bytes, each with its NUL, take 4 * 4096 = 16384 bytes. That is the whole
  // room already, before the header and the other fields, so the record can't fit although each
  // place is valid and 4 is below the limit on their number.
  const Case cases[] = {
      {build, {"--unpack-dir", "{TMP}/runs"},
       "--unpack-dir: \"{TMP}/runs\" has the unknown key {TMP}; did you mean {TEMP}?"},
      {link, {"--unpack-dir", "/srv", "--unpack-dir", "runs"},
       "--unpack-dir: \"runs\" is relative: a place begins with \"/\", {TEMP}, {PROGRAM_DIR}, {HOME}, "
       "{CACHE_DIR} or {RUNTIME_DIR}"},
      {build, {"--unpack-dir", "{TEMP/runs"},
       "--unpack-dir: \"{TEMP/runs\" has a \"{\" at byte 0 that no \"}\" closes"},
      {link, {"--unpack-dir", ""}, "--unpack-dir: \"\" is empty"},
      {build, {"--unpack-dir", long_spec},
       "--unpack-dir: \"" + long_spec + "\" is longer than the 4095 bytes a launcher's path holds"},
      {link, {"--unpack-dir"}, "--unpack-dir: 1 required SPEC missing"},
      {build, {"--cache", "--cache-keep-days", "a week"}, "--cache-keep-days: \"a week" + days},
      {link, {"--cache", "--cache-keep-days=-1"}, "--cache-keep-days: \"-1" + days},
      {build, {"--cache", "--cache-keep-days", "4294967296"}, "--cache-keep-days: \"4294967296" + days},
      {link, {"--cache", "--cache-keep-days", "0x10"}, "--cache-keep-days: \"0x10" + days},
      {build, {"--cache-keep-days", "7"}, "torvel-pack: --cache-keep-days is only for --cache\n"},
      {link, {"--cache-keep-days", "0"}, "torvel-pack: --cache-keep-days is only for --cache\n"},
      {build, {"--unpack-dir", longest_spec, "--unpack-dir", longest_spec, "--unpack-dir", longest_spec,
               "--unpack-dir", longest_spec},
       " bytes, more than the packing options record's 16384\n"},
      {build, seventeen_places, "--unpack-dir is given 17 times: a launcher tries at most 16 places\n"},
  };
  fs::create_directory(scratch_ / "out");
  for (const Case& c : cases) {
    // Cut to 80 characters because the message for the overlong place repeats its more than 4000
    // bytes. The error text below is cut for the same reason.
    SCOPED_TRACE(c.message.substr(0, 80));
    std::vector<std::string> arguments = c.command;
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto refused = torvel_pack(arguments);
    EXPECT_EQ(refused.exit_code(), EX_USAGE);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err.substr(0, 400);
    EXPECT_TRUE(fs::is_empty(scratch_ / "out"));
  }
  // The value "1" is a valid number of days but not a valid place. Both options have to give the
  // same unknown-option error, so the value plays no part in it.
  for (const char* option : {"--unpack-dir", "--cache-keep-days"}) {
    const auto refused = torvel_pack({"block", app, "--main", "run", "-o", out, option, "1"});
    EXPECT_EQ(refused.exit_code(), EX_USAGE);
    const std::string message =
        "unknown option '" + std::string(option) + "' for 'block' (an option of 'build' and 'link')";
    EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
  }
}

TEST_F(PackedApp, DamagedRecordFailsVerifyAndListNamingIt) {
  const fs::path packed = launcher("launcher", {"--signals", "forward"});
  std::uint64_t record_offset = 0;
  std::uint64_t record_size = 0;
  {
    const MappedFile mapped(packed);
    const LocatedBlock located = locate_block(mapped.bytes(), packed);
    ASSERT_TRUE(located.options_record.has_value());
    record_offset = located.options_record->data() - mapped.bytes().data();
    record_size = located.options_record->size();
  }
  struct Case {
    // Counted from the record's start, and added to record_offset when the byte is changed.
    size_t at;
    char byte;
    std::string problem;
  };
  const std::string last = std::to_string(record_size - 1);
  // The record is the signals field at byte 3, the interpreter field at byte 7 and key 0 at byte
  // 18. Raising the length at byte 4 to 2 makes the signals field too long. Changing key 6 to 4
  // makes "/bin/sh" a variable, and it has no "=". Turning the final key 0 into key 1 starts a
  // field with no room for its length, so it runs past the end at byte 19.
  const Case cases[] = {
      {0, 'X', "it does not begin with \"QJO\""},
      {4, 2, "the field at byte 3 (key 1) does not hold exactly one byte"},
      {6, 9, "the field at byte 3 (key 1) holds an unknown signal policy"},
      {7, 4, "the field at byte 7 (key 4) does not hold words of its form"},
      {record_size - 1, 1,
       "the field at byte " + last + " (key 1) runs past the record's end at byte " + std::to_string(record_size)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    std::string bytes = read_file(packed);
    bytes[record_offset + c.at] = c.byte;
    const fs::path damaged = scratch_ / "damaged";
    write_file(damaged, bytes, 0755);
    // verify and list have to end with the same text, naming the file and then the decoder's own
    // reason.
    const std::string message =
        "\"" + damaged.native() + "\": the packing options record is damaged: " + c.problem + "\n";
    const auto verify = torvel_pack({"verify", damaged});
    EXPECT_EQ(verify.exit_code(), EX_DATAERR);
    // Nothing goes to standard output for a damaged launcher, so a script reading it can't take
    // part of a report for success.
    EXPECT_EQ(verify.out, "");
    EXPECT_TRUE(verify.err.ends_with(message)) << verify.err;
    const auto list = torvel_pack({"list", damaged});
    EXPECT_EQ(list.exit_code(), EX_DATAERR);
    EXPECT_TRUE(list.err.ends_with(message)) << list.err;
  }
}

}  // namespace
}  // namespace torvel::pack
