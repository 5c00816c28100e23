#include "launcher/work_threads.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

namespace {

// What a thread is given and gives back.
struct Part {
  bool (*work)(void* context, unsigned part, unsigned parts);
  void* context;
  unsigned part;
  unsigned parts;
  bool result;
};

void* run_part(void* given) {
  Part* part = static_cast<Part*>(given);
  part->result = part->work(part->context, part->part, part->parts);
  return nullptr;
}

// The stack a part needs: a path buffer and a link target, and the calls.
constexpr size_t kThreadStackSize = 64 * 1024;

}  // namespace

unsigned parts_for(unsigned long units) {
  if (units < 2 * kUnitsPerPart) return 1;  // not worth a thread
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  unsigned count = static_cast<unsigned>(CPU_COUNT(&cores));
  if (count > kMostParts) count = kMostParts;
  if (count > units / kUnitsPerPart) count = static_cast<unsigned>(units / kUnitsPerPart);
  return count < 1 ? 1 : count;
}

bool run_in_parts(bool (*work)(void* context, unsigned part, unsigned parts), void* context, unsigned parts) {
  if (parts <= 1) return work(context, 0, 1);
  if (parts > kMostParts) parts = kMostParts;
  Part given[kMostParts];
  pthread_t threads[kMostParts];
  bool started[kMostParts] = {};
  pthread_attr_t attributes;
  bool have_attributes = pthread_attr_init(&attributes) == 0;
  if (have_attributes) (void)pthread_attr_setstacksize(&attributes, kThreadStackSize);
  // The threads start with every signal blocked: they take the caller's
  // mask, which is given back as soon as they are made.
  sigset_t all;
  sigset_t caller;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &caller);
  // A new thread starts beside its maker, and two parts on one core take
  // as long as one: each part is given a core of its own among those this
  // process may run on, other than the caller's.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  bool place = have_attributes && sched_getaffinity(0, sizeof allowed, &allowed) == 0;
  int here = sched_getcpu();
  if (here >= 0 && here < CPU_SETSIZE) CPU_CLR(here, &allowed);
  place = place && CPU_COUNT(&allowed) > 0;
  int core = -1;
  for (unsigned part = 1; part < parts; ++part) {
    given[part] = {work, context, part, parts, false};
    if (place) {
      do {
        core = (core + 1) % CPU_SETSIZE;
      } while (!CPU_ISSET(core, &allowed));
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(core, &one);
      (void)pthread_attr_setaffinity_np(&attributes, sizeof one, &one);
    }
    started[part] = pthread_create(&threads[part], have_attributes ? &attributes : nullptr, run_part,
                                   &given[part]) == 0;
  }
  (void)pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  if (have_attributes) (void)pthread_attr_destroy(&attributes);
  bool result = work(context, 0, parts);
  for (unsigned part = 1; part < parts; ++part) {
    if (started[part]) {
      (void)pthread_join(threads[part], nullptr);
    } else {
      given[part].result = work(context, part, parts);
    }
    result = given[part].result && result;
  }
  return result;
}
