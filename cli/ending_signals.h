#pragma once

// The one rule for the signals that end a run at once: SIGINT, SIGTERM and
// SIGHUP. A signal that the caller set to be ignored (nohup, a background
// job of a shell) stays ignored; the others end the process by their own
// default action, so a shell sees what ended it.

#include <signal.h>

#include <array>

namespace kvz {

inline constexpr std::array<int, 3> kEndingSignals{SIGINT, SIGTERM, SIGHUP};

// All of the ending signals.
sigset_t EndingSignals();

// The ending signals that the caller has not set to be ignored.
sigset_t EndingSignalsNotIgnored();

// Ends the process by `signal` with its default action. Safe in a signal
// handler.
[[noreturn]] void EndBy(int signal);

}  // namespace kvz
