#pragma once

// The closing prompt: "Press anything to exit...", then one character of
// standard input. On a terminal that runs this process in the foreground,
// one key ends the wait: the terminal leaves its line mode (which would
// hand over nothing before Enter) and its echo for the wait, and gets its
// mode back afterwards, and also when a signal ends the wait. Elsewhere
// (a pipe, a file, /dev/null) one byte is read, and at the end of the
// input the wait ends at once.

#include "cli/interrupts.h"

namespace kvz {

void PauseBeforeExit(Interrupts& interrupts);

}  // namespace kvz
