// Naming and creating the per-run directory.
#pragma once

// Removes the launcher's generated variables, publishes its pid and expands
// target_spec into target_dir; aborts after a message when it cannot.
void reset_launcher_environment();
void name_target_dir();

// Creates target_dir itself (its missing parents first) and marks it as
// this run's to remove. A directory that exists already is never adopted:
// someone else made it, and the run stops before writing anything.
void create_target_dir();
