/*
 * Keeps a table of absolute paths that a signal handler deletes before the process dies.
 * Registering fills a free slot and sets its flag last, unregistering clears the flag, and the
 * handler passes over slots whose flag is clear.
 */
#include "packer/temp_registry.h"

#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "lowlevel/remove_tree.h"

namespace torvel::pack {

namespace {

// Fixed slots, so the handler reads plain memory and calls only
// async-signal-safe functions.
constexpr int kSlotCount = 16;

struct Slot {
  std::atomic<bool> used{false};
  bool tree = false;  // written before `used` is set
  char path[PATH_MAX] = {};
};

Slot slots[kSlotCount];

// The signal is blocked while its handler runs, so the raise takes effect once this returns, and
// the default action then ends the process by that same signal.
extern "C" void on_interrupt(int signal_number) {
  for (const Slot& slot : slots) {
    if (!slot.used.load()) continue;
    if (slot.tree) {
      (void)remove_tree(slot.path);
    } else {
      ::unlink(slot.path);
    }
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void install_interrupt_cleanup() {
  struct sigaction action = {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

namespace {

void register_slot(const std::filesystem::path& path, bool tree) {
  std::filesystem::path absolute = std::filesystem::absolute(path);
  // PATH_MAX bytes would leave no room for the NUL. Such a path goes unregistered, as does one
  // that finds no free slot.
  if (absolute.native().size() >= PATH_MAX) return;
  for (Slot& slot : slots) {
    if (slot.used.load()) continue;
    memcpy(slot.path, absolute.c_str(), absolute.native().size() + 1);
    slot.tree = tree;
    slot.used.store(true);
    return;
  }
}

}  // namespace

void register_temporary_path(const std::filesystem::path& path) { register_slot(path, false); }

void register_temporary_tree(const std::filesystem::path& path) { register_slot(path, true); }

// Compares strings after absolute(), which does not fold "..": pass the path as registered, from
// the same working directory.
void unregister_temporary_path(const std::filesystem::path& path) {
  std::filesystem::path absolute = std::filesystem::absolute(path);
  for (Slot& slot : slots) {
    if (slot.used.load() && absolute.native() == slot.path) {
      slot.used.store(false);
      return;
    }
  }
}

}  // namespace torvel::pack
