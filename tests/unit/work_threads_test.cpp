// Work split in parts: every part runs once, the result is every part's,
// and the parts that run on threads of their own run with every signal
// blocked, so the launcher's handlers only ever run on its main thread.
#include "launcher/work_threads.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

#include <gtest/gtest.h>

namespace {

// Shared by all parts of one run, which may write at the same time, hence the atomics; caller and
// failing_part are set before the run and only read after that.
struct Seen {
  pthread_t caller;
  unsigned failing_part;
  std::atomic<int> runs[kMostParts];
  std::atomic<int> on_caller_with_signals[kMostParts];
  std::atomic<int> elsewhere_all_blocked[kMostParts];
  std::atomic<unsigned> parts_told;
};

bool record(void* context, unsigned part, unsigned parts) {
  Seen& seen = *static_cast<Seen*>(context);
  seen.runs[part]++;
  seen.parts_told = parts;
  sigset_t mask;
  // With a null new set this only reads the calling thread's mask and changes nothing.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  if (pthread_equal(pthread_self(), seen.caller)) {
    // A part that finds the wrong mask for its thread raises neither counter, which the sum in the
    // test then shows as 0.
    if (!sigismember(&mask, SIGTERM)) seen.on_caller_with_signals[part]++;
  } else if (sigismember(&mask, SIGTERM) && sigismember(&mask, SIGINT) && sigismember(&mask, SIGCHLD)) {
    seen.elsewhere_all_blocked[part]++;
  }
  return part != seen.failing_part;
}

TEST(WorkThreads, EveryPartRunsOnceAndOnlyTheCallerTakesSignals) {
  for (unsigned parts : {1u, 2u, 5u, kMostParts}) {
    // kMostParts is beyond every part number, so no part fails; the others fail the first and the
    // last part, which are the same when parts is 1.
    for (unsigned failing : {kMostParts, 0u, parts - 1}) {
      SCOPED_TRACE("parts " + std::to_string(parts) + ", failing part " + std::to_string(failing));
      Seen seen{pthread_self(), failing, {}, {}, {}, {0}};
      // With 2 parts and failing part 1, 1 >= 2 is false, so one failure must make the whole
      // result false.
      EXPECT_EQ(run_in_parts(record, &seen, parts), failing >= parts);
      EXPECT_EQ(seen.parts_told, parts);
      for (unsigned part = 0; part < parts; ++part) {
        // Checked for failing runs too: a part that returns false must not keep the others from
        // running.
        EXPECT_EQ(seen.runs[part], 1) << "part " << part;
        EXPECT_EQ(seen.on_caller_with_signals[part] + seen.elsewhere_all_blocked[part], 1) << "part " << part;
      }
      EXPECT_EQ(seen.on_caller_with_signals[0], 1) << "part 0 runs on the caller";
      sigset_t mask;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      EXPECT_FALSE(sigismember(&mask, SIGTERM)) << "the caller's mask given back";
    }
  }
}

TEST(WorkThreads, SmallWorkIsNotSplit) {
  // No work still gives one part, never zero.
  EXPECT_EQ(parts_for(0), 1u);
  EXPECT_EQ(parts_for(2 * kUnitsPerPart - 1), 1u);
  // For larger work only the bounds are checked, not an exact count.
  EXPECT_GE(parts_for(1000000), 1u);
  EXPECT_LE(parts_for(1000000), kMostParts);
  EXPECT_LE(parts_for(3 * kUnitsPerPart), 3u);
}

}  // namespace
