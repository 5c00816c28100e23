// The launcher's reader of the packing options record: the policy of a
// sound record, unknown keys skipped, a launcher without a record at the
// default; every kind of damage ends the run with its message, status 2.
// Each record lies right before an inaccessible page, so a read past its
// end is a crash, not a quiet pass.
#include "launcher/pack_options.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace {

using torvel_test::Outcome;
using torvel_test::run_in_child;

// The bytes at the very end of a readable page, an inaccessible one after.
class GuardedBytes {
 public:
  explicit GuardedBytes(const std::string& bytes) {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    mapping_ = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    unsigned char* guard = static_cast<unsigned char*>(mapping_) + page_;
    ::mprotect(guard, page_, PROT_NONE);
    data_ = guard - bytes.size();
    std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~GuardedBytes() { ::munmap(mapping_, 2 * page_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  const unsigned char* data() const { return data_; }

 private:
  size_t page_ = 0;
  void* mapping_ = nullptr;
  unsigned char* data_ = nullptr;
};

constexpr char kDamaged[] = "Error, couldn't read the packing options.\n";

std::string record(const std::string& fields) { return std::string("QJO", 3) + fields; }

TEST(PackOptionsRecord, SoundRecordsGiveTheirPolicy) {
  struct Case {
    const char* what;
    std::string bytes;
    SignalPolicy policy;
  };
  const Case cases[] = {
      {"no fields: every option at its default", record(std::string(1, '\0')), SignalPolicy::kAuto},
      {"auto", record(std::string("\x01\x01\x00\x00\x00", 5)), SignalPolicy::kAuto},
      {"forward", record(std::string("\x01\x01\x00\x01\x00", 5)), SignalPolicy::kForward},
      {"grace", record(std::string("\x01\x01\x00\x02\x00", 5)), SignalPolicy::kGrace},
      {"an unknown key before it is skipped", record(std::string("\xfe\x03\x00" "abc\x01\x01\x00\x02\x00", 11)),
       SignalPolicy::kGrace},
      {"an unknown key after it, empty", record(std::string("\x01\x01\x00\x01\xff\x00\x00\x00", 8)),
       SignalPolicy::kForward},
      {"a key 0 inside an unknown value does not end it",
       record(std::string("\x09\x02\x00\x00\x00\x01\x01\x00\x02\x00", 10)), SignalPolicy::kGrace},
      {"nothing after key 0 is read", record(std::string("\x01\x01\x00\x01\x00\x01\x01\x00\x07", 9)),
       SignalPolicy::kForward},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GuardedBytes bytes(c.bytes);
    // In a child all the same: a reader that wrongly fails ends that alone.
    const Outcome outcome = run_in_child([&] {
      std::printf("policy %d", static_cast<int>(xread_signal_policy(bytes.data(), c.bytes.size())));
      std::fflush(stdout);
    });
    EXPECT_TRUE(outcome.returned()) << outcome.out;
    EXPECT_EQ(outcome.out, "policy " + std::to_string(static_cast<int>(c.policy)));
  }
}

TEST(PackOptionsRecord, DamageEndsTheRunWithItsMessage) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"cut inside the magic", "QJ"},
      {"wrong magic", std::string("QJZ\x00", 4)},
      {"magic alone, no key 0", "QJO"},
      {"a field, no key 0", record(std::string("\x01\x01\x00\x01", 4))},
      {"a key without its length", record("\x01")},
      {"half a length", record("\x01\x01")},
      {"a value past the end", record(std::string("\x01\x02\x00\x01", 4))},
      {"an unknown key's value past the end", record(std::string("\x07\xff\xff\x00", 4))},
      {"a policy of no bytes", record(std::string("\x01\x00\x00\x00", 4))},
      {"a policy of two bytes", record(std::string("\x01\x02\x00\x01\x00\x00", 6))},
      {"an unknown policy", record(std::string("\x01\x01\x00\x03\x00", 5))},
      {"policy 255", record(std::string("\x01\x01\x00\xff\x00", 5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GuardedBytes bytes(c.bytes);
    const Outcome outcome = run_in_child([&] { xread_signal_policy(bytes.data(), c.bytes.size()); });
    EXPECT_EQ(outcome.exit_code(), 2);
    EXPECT_EQ(outcome.out, kDamaged);
    EXPECT_EQ(outcome.err, "");
  }
}

// This test program links the launcher's code without a record: the weak
// symbols are null and the launcher runs with the default.
TEST(PackOptionsRecord, NoRecordLinkedMeansAuto) {
  EXPECT_EQ(&torvel_pack_options_size, nullptr);
  EXPECT_EQ(xlinked_signal_policy(), SignalPolicy::kAuto);
}

}  // namespace
