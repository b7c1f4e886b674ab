#include "kvzbatch/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kvz {
namespace {

constexpr const char* kPrompt = "Press anything to exit...\n";

// While it lives, the terminal on `descriptor` hands over each key as it
// is pressed, without echo; the signal keys (Ctrl-C) still interrupt.
class OneKeyMode {
 public:
  explicit OneKeyMode(int descriptor) : descriptor(descriptor) {
    // A background job that changed the terminal's mode would be stopped
    // for it; it is left alone, as a read would stop it anyway.
    if (::isatty(descriptor) != 1 || ::tcgetpgrp(descriptor) != ::getpgrp() ||
        ::tcgetattr(descriptor, &saved) != 0) {
      return;
    }
    termios oneKey = saved;
    oneKey.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    oneKey.c_cc[VMIN] = 1;
    oneKey.c_cc[VTIME] = 0;
    changed = SetMode(oneKey);
  }
  ~OneKeyMode() { Restore(); }
  OneKeyMode(const OneKeyMode&) = delete;
  OneKeyMode& operator=(const OneKeyMode&) = delete;

  // Puts the saved mode back; may be called again, from another thread.
  void Restore() const {
    if (changed) SetMode(saved);
  }

 private:
  bool SetMode(const termios& mode) const {
    while (::tcsetattr(descriptor, TCSANOW, &mode) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }

  int descriptor;
  termios saved{};
  bool changed = false;
};

}  // namespace

void PauseBeforeExit(Interrupts& interrupts) {
  // The mode is set before the prompt shows, so a key pressed once it
  // shows counts.
  const OneKeyMode mode(STDIN_FILENO);
  interrupts.BeforeEnding([&mode] { mode.Restore(); });
  std::fputs(kPrompt, stdout);
  std::fflush(stdout);
  std::getchar();
  interrupts.BeforeEnding({});
}

}  // namespace kvz
