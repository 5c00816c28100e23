// A group is alice's alone only when the files show it plainly: her own
// private group (the set-up a umask of 002 relies on), with one line in
// each file, nobody else in it, and every line of both files read whole.
// Each row below is a way another user, bob, could have a group he belongs
// to counted as alice's, or a way the files could be read otherwise than
// the C library reads them; all but the private groups must be refused.
// bob listed in /etc/gshadow alone, which ordinary users cannot read, is
// the one way the files do not show and no row can.
#include "lowlevel/group_members.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "lowlevel/id_maps.h"
#include "lowlevel/password_file.h"
#include "tests/support/files.h"

namespace {

using namespace std::string_literals;

constexpr uid_t kAlice = 1000;
constexpr gid_t kAlicesGroup = 1000;

const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
    "bob:x:1001:1001:Bob:/home/bob:/bin/bash\n";
const std::string kGroup = "root:x:0:\nalice:x:1000:\nbob:x:1001:\n";
const std::string kInitialMap = "         0          0 4294967295\n";

// Longer than the reader's buffer.
const std::string kLongGroupLine = "padding:x:1000:" + std::string(9000, 'p') + ",bob\n";
const std::string kLongPasswordLine = "padding:x:1002:1002:" + std::string(9000, 'p') + ":/:/bin/sh\n";

// Many short lines, so that entries straddle the reader's buffer refills.
std::string many_users() {
  std::string lines;
  for (int i = 0; i < 600; ++i) {
    lines += "user" + std::to_string(i) + ":x:" + std::to_string(20000 + i) + ":100::/:/bin/sh\n";
  }
  return lines;
}
std::string many_groups() {
  std::string lines;
  for (int i = 0; i < 600; ++i) {
    lines += "group" + std::to_string(i) + ":x:" + std::to_string(20000 + i) + ":bob\n";
  }
  return lines;
}

struct Case {
  const char* label;
  std::optional<std::string> passwd = kPasswd;  // nullopt: no such file
  std::optional<std::string> group = kGroup;
  bool is_private = false;
  gid_t primary_gid = kAlicesGroup;
  uid_t uid = kAlice;
  std::string id_map = kInitialMap;  // both maps
};

// Failures name the row, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class GroupMembersTest : public testing::TestWithParam<Case> {};

TEST_P(GroupMembersTest, AlicesGroupIsHersAloneOnlyWhenTheFilesSaySoPlainly) {
  const Case& c = GetParam();
  torvel_test::TempDir dir;
  const std::string passwd = (dir / "passwd").string();
  const std::string group = (dir / "group").string();
  const std::string id_map = (dir / "id_map").string();
  if (c.passwd) torvel_test::write_file(passwd, *c.passwd);
  if (c.group) torvel_test::write_file(group, *c.group);
  torvel_test::write_file(id_map, c.id_map);
  const char* saved[] = {password_file_path, group_file_path, uid_map_path, gid_map_path};
  password_file_path = passwd.c_str();
  group_file_path = group.c_str();
  uid_map_path = id_map.c_str();
  gid_map_path = id_map.c_str();
  const bool is_private = group_is_private_to(kAlicesGroup, c.uid, c.primary_gid);
  password_file_path = saved[0];
  group_file_path = saved[1];
  uid_map_path = saved[2];
  gid_map_path = saved[3];
  EXPECT_EQ(is_private, c.is_private);
}

INSTANTIATE_TEST_SUITE_P(
    Files, GroupMembersTest,
    testing::Values(
        // Private.
        Case{.label = "UserPrivateGroup", .is_private = true},
        Case{.label = "UserListedInOwnGroup", .group = "root:x:0:\nalice:x:1000:alice\n", .is_private = true},
        Case{.label = "EmptyLinesAndNoLastNewline",
             .passwd = "\n" + kPasswd + "\n",
             .group = "root:x:0:\n\nalice:x:1000:",
             .is_private = true},
        Case{.label = "FilesLargerThanTheBuffer",
             .passwd = many_users() + kPasswd,
             .group = many_groups() + kGroup,
             .is_private = true},
        // Zero-led ids are read as decimal, as the C library reads them.
        Case{.label = "ZeroLedIdsOfTheUser",
             .passwd = "alice:x:01000:0001000::/home/alice:/bin/sh\n",
             .group = "alice:x:001000:\n",
             .is_private = true},

        // Lines too long for the reader's buffer are refused, wherever they are.
        Case{.label = "LongGroupLineNamingBob", .group = kGroup + kLongGroupLine},
        Case{.label = "LongLineFirstInGroupFile", .group = kLongGroupLine + kGroup},
        Case{.label = "LongLineInPasswordFile", .passwd = kPasswd + kLongPasswordLine},

        // A second line for the group, or a second group with alice's name.
        Case{.label = "SecondLineForTheGid", .group = kGroup + "staff:x:1000:bob\n"},
        Case{.label = "SecondLineForTheGidFirst", .group = "staff:x:1000:bob\n" + kGroup},
        Case{.label = "SecondGroupWithTheName", .group = kGroup + "alice:x:2000:bob\n"},

        // Ids other than plain decimal, which the C library may read as 1000.
        Case{.label = "SignedGid", .group = kGroup + "staff:x:+1000:bob\n"},
        Case{.label = "BlankBeforeGid", .group = kGroup + "staff:x: 1000:bob\n"},
        Case{.label = "BlankAfterGid", .group = kGroup + "staff:x:1000 :bob\n"},
        Case{.label = "EmptyGid", .group = kGroup + "staff:x::bob\n"},
        Case{.label = "GidWiderThan32Bits", .group = kGroup + "staff:x:4294968296:bob\n"},
        Case{.label = "UsersGidWiderThan32Bits", .passwd = "alice:x:1000:4294968296::/home/alice:/bin/sh\n"},
        Case{.label = "ZeroLedGidOfAnotherLine", .group = kGroup + "staff:x:01000:bob\n"},
        Case{.label = "SignedUidOfAnotherUser", .passwd = kPasswd + "mallory:x:+1002:1002::/:/bin/sh\n"},
        Case{.label = "SignedGidOfAnotherUser", .passwd = kPasswd + "mallory:x:1002:+1000::/:/bin/sh\n"},

        // No line for the group: its members come from elsewhere.
        Case{.label = "NoGroupLine", .group = "root:x:0:\nbob:x:1001:\n"},
        Case{.label = "NoGroupFile", .group = std::nullopt},

        // The group is not the user's own.
        Case{.label = "NotThePrimaryGroup", .primary_gid = 100},
        Case{.label = "UsersEntryHasAnotherGroup",
             .passwd = "alice:x:1000:100::/home/alice:/bin/sh\n",
             .group = "users:x:100:\nalice:x:1000:\n"},
        Case{.label = "GroupNamedOtherwise", .group = "root:x:0:\nstaff:x:1000:\n"},
        Case{.label = "AnotherEntryHasTheGroup", .passwd = kPasswd + "mallory:x:1002:1000::/:/bin/sh\n"},
        Case{.label = "UserWithoutEntry", .uid = 1002},
        Case{.label = "NoPasswordFile", .passwd = std::nullopt},

        // The user is not one entry.
        Case{.label = "SecondEntryForTheUid", .passwd = kPasswd + "alias:x:1000:1001::/:/bin/sh\n"},
        Case{.label = "SecondEntryWithTheNameFirst", .passwd = "alice:x:1002:1002::/:/bin/sh\n" + kPasswd},
        Case{.label = "SecondEntryWithTheNameAfterRefills",
             .passwd = kPasswd + many_users() + "alice:x:1002:1002::/:/bin/sh\n"},

        // Other members.
        Case{.label = "BobIsAMember", .group = "root:x:0:\nalice:x:1000:bob\n"},
        Case{.label = "BobAfterTheUser", .group = "root:x:0:\nalice:x:1000:alice,bob\n"},
        Case{.label = "MemberWithABlank", .group = "root:x:0:\nalice:x:1000: alice\n"},
        Case{.label = "MemberNamedLikeTheUser", .group = "root:x:0:\nalice:x:1000:aliceb\n"},

        // Lines the C library reads as entries, or as entries from elsewhere.
        Case{.label = "CompatPlusInPasswordFile", .passwd = kPasswd + "+\n"},
        Case{.label = "CompatLineInPasswordFile", .passwd = kPasswd + "+::::::\n"},
        Case{.label = "CompatLineWithIdsInPasswordFile", .passwd = kPasswd + "+:x:3000:3000:::\n"},
        Case{.label = "CompatAllWithIdsInGroupFile", .group = kGroup + "+:x:3000:\n"},
        Case{.label = "CompatNameInGroupFile", .group = kGroup + "+staff:x:3000:\n"},
        Case{.label = "CompatMinusInGroupFile", .group = kGroup + "-staff:x:3000:\n"},
        Case{.label = "HashLedLineForTheGid", .group = kGroup + "#staff:x:1000:bob\n"},
        Case{.label = "BlankLedName", .group = kGroup + " alice:x:2000:bob\n"},
        Case{.label = "TabLedName", .group = kGroup + "\talice:x:2000:bob\n"},
        Case{.label = "GroupLineWithFewerFields", .group = kGroup + "staff:x:1000\n"},
        Case{.label = "GroupLineWithMoreFields", .group = "root:x:0:\nalice:x:1000::bob\n"},
        Case{.label = "PasswordLineWithMoreFields", .passwd = kPasswd + "mallory:x:1002:1002::/:/bin/sh:x\n"},
        Case{.label = "NulInAMemberList", .group = "root:x:0:\nalice:x:1000:alice\0,bob\n"s},

        // Inside a user namespace whose ids are not the files'.
        Case{.label = "IdsMappedElsewhere", .id_map = "0 1000 1\n1 100000 65536\n"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
