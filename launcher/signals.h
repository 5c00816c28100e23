// The stop signals (SIGINT, SIGQUIT, SIGTERM): the handler, holding them
// back around the steps no signal may see half done, and ending the
// launcher by a signal. Everything here is async-signal-safe.
#pragma once

#include <signal.h>

// The list, in the order the handlers are installed.
inline constexpr int kStopSignals[] = {SIGINT, SIGQUIT, SIGTERM};

// Installs on_stop_signal for each stop signal: it stays installed,
// interrupted calls restart, its own signal is held while it runs and the
// other two may nest.
void install_stop_handlers();
void on_stop_signal(int signal_number);

// Holds back or lets through the stop signals.
void block_stop_signals(sigset_t* previous);
void restore_signal_mask(const sigset_t* mask);
// Removes the stop signals from a mask.
void unblock_stop_signals_in(sigset_t* mask);

// Ends the launcher by signal_number as the child ended, leaving no core
// of its own; exits with 128 + N should the signal not end it.
[[noreturn]] void end_by_signal(int signal_number);
