/*
 * Builds signal sets from kEndingSignals and ends the process by a signal, restoring its default
 * action before unblocking and raising it.
 */
#include "cli/ending_signals.h"

#include <pthread.h>

#include <cstdlib>

namespace kvz {

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

sigset_t EndingSignalsNotIgnored() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) {
    struct sigaction current {};
    // A failed query counts as not ignored, so the signal stays in the set.
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&set, signal);
  }
  return set;
}

void EndBy(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // If the signal were still blocked here, raise would only leave it pending and return.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Only a signal whose default action is no end could get here.
  std::_Exit(128 + signal);
}

}  // namespace kvz
