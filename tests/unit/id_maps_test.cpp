// The ids this process sees are the files' only when every line of both
// id maps maps ids to themselves, or there are no maps (no user namespaces
// in the kernel); anything unreadable or not three numbers is not. The
// parent namespace's root is mapped when any uid_map line's outside range
// holds 0, and is taken to be when the map cannot be read. The process is
// below the initial namespace unless the uid map is the one line
// "0 0 4294967295" or there is none; one that cannot be read counts as below.
#include "lowlevel/id_maps.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/files.h"

namespace {

// A map file's contents, or none, or one that cannot be read.
struct Map {
  enum Kind { kText, kMissing, kUnreadable } kind = kText;
  std::string text;
};
const Map kMissing{Map::kMissing, ""};
const Map kUnreadable{Map::kUnreadable, ""};
const Map kInitial{Map::kText, "         0          0 4294967295\n"};
Map text(std::string contents) { return {Map::kText, std::move(contents)}; }

struct Case {
  const char* label;
  Map uid_map;
  Map gid_map;
  bool ids_are_the_files;
  bool parent_root_mapped;
  bool child_namespace;  // below the initial user namespace
};

// Failures name the row, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.label; }

class IdMapsTest : public testing::TestWithParam<Case> {};

// Writes the map at path as described: a directory stands for a map that
// opens but cannot be read.
void place(const Map& map, const std::filesystem::path& path) {
  if (map.kind == Map::kText) torvel_test::write_file(path, map.text);
  if (map.kind == Map::kUnreadable) std::filesystem::create_directory(path);
}

TEST_P(IdMapsTest, ReadsTheMapsLineByLine) {
  const Case& c = GetParam();
  torvel_test::TempDir dir;
  const std::string uid_map = (dir / "uid_map").string();
  const std::string gid_map = (dir / "gid_map").string();
  place(c.uid_map, uid_map);
  place(c.gid_map, gid_map);
  const char* saved[] = {uid_map_path, gid_map_path};
  uid_map_path = uid_map.c_str();
  gid_map_path = gid_map.c_str();
  EXPECT_EQ(ids_are_the_files_ids(), c.ids_are_the_files);
  EXPECT_EQ(parent_root_is_mapped(), c.parent_root_mapped);
  EXPECT_EQ(in_child_user_namespace(), c.child_namespace);
  uid_map_path = saved[0];
  gid_map_path = saved[1];
}

INSTANTIATE_TEST_SUITE_P(
    Maps, IdMapsTest,
    testing::Values(
        Case{"InitialNamespace", kInitial, kInitial, true, true, false},
        Case{"NoUserNamespacesInTheKernel", kMissing, kMissing, true, true, false},
        Case{"WithoutBlanksOrLastNewline", text("0 0 4294967295"), kInitial, true, true, false},
        Case{"IdentityRanges", text("0 0 1\n1000 1000 1\n"), kInitial, true, true, true},
        Case{"IdentityWithoutRoot", text("1000 1000 1\n"), text("1000 1000 1\n"), true, false, true},
        Case{"RootlessContainer", text("         0       1000          1\n         1     100000      65536\n"),
             kInitial, false, false, true},
        Case{"IdentityThenMappedElsewhere", text("0 0 1\n1 100000 65536\n"), kInitial, false, true, true},
        Case{"RootInALaterLine", text("0 1000 1\n1 0 1\n"), kInitial, false, true, true},
        Case{"GidMapDiffers", kInitial, text("0 1000 1\n"), false, true, false},
        Case{"NothingMappedYet", text(""), text(""), false, false, true},
        Case{"UnreadableUidMap", kUnreadable, kInitial, false, true, true},
        Case{"UnreadableGidMap", kInitial, kUnreadable, false, true, false},
        Case{"TwoNumbers", text("0 0\n"), kInitial, false, true, true},
        Case{"FourNumbers", text("0 0 1 1\n"), kInitial, false, true, true},
        Case{"WiderThan32Bits", text("0 0 4294967296\n"), kInitial, false, true, true},
        Case{"Signed", text("-1 -1 1\n"), kInitial, false, true, true},
        Case{"TrailingText", text("0 0 4294967295x\n"), kInitial, false, true, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

}  // namespace
