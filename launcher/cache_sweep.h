// What a caching launcher's earlier runs left in the cache root under its
// name, swept while its program runs: copies of other versions and copies
// set aside as damaged, once nobody holds them, and the private
// directories of first runs that died, by the leftover rules (this user's,
// own naming, lock file older than a minute and held by nobody). Stops as
// soon as the program has ended or is being stopped (child.h). Silent;
// never changes the outcome of the run.
#pragma once

void sweep_cache_copies();

// After the wait, when the sweep above was cut short by a program that
// ended first: the private directories of first runs that died, which
// every later run would otherwise leave behind for as long as its program
// is quick. Copies of other versions wait for a run whose program lasts.
void finish_cache_sweep();

// The same sweep before anything runs, when the cache root has no room for
// this run's copy: without stopping early. How many things went.
int sweep_cache_copies_for_room();

// What runs of a launcher of any name left at `name` in the cache root
// open at `directory`, by the rules above: a copy set aside as damaged,
// once nobody holds it, or a dead first run's private directory. Anything
// else is left alone. Whether it went.
bool sweep_leftover_beside_any_copy(int directory, const char* name, bool (*stop_early)());
