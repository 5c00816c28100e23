// Termination signals (SIGINT, SIGQUIT, SIGTERM), stopping the child and
// removing the per-run directory. Everything here is async-signal-safe.
#pragma once

#include <signal.h>

inline constexpr long kPollIntervalNs = 200000000L;  // 200 ms
inline constexpr int kGracePauses = 25;              // 5 s in all

// Installs on_terminate_signal for SIGINT, SIGQUIT and SIGTERM, in that
// order: it stays installed, interrupted calls restart, its own signal is
// held while it runs and the other two may nest.
void install_terminate_handlers();
void on_terminate_signal(int signal_number);

// Gives a running child the grace period, kills it after that, and removes
// target_dir when this run made it. Called after the wait, on fork failure
// and from the handler.
void stop_child_and_cleanup();

// Removes target_dir and what this run keeps beside it.
void remove_run_directory();

// Holds back or lets through the three termination signals.
void block_terminate_signals(sigset_t* previous);
void restore_signal_mask(const sigset_t* mask);

// Ends the launcher by signal_number as the child ended, leaving no core
// of its own; exits with 128 + N should the signal not end it.
[[noreturn]] void end_by_signal(int signal_number);
