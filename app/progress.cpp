#include "app/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvz {

Progress::Progress(std::size_t total) : total(total) {
#if defined(__GLIBC__)
  if (::isatty(STDERR_FILENO) != 1) return;
  // Whatever is written to stderr while the line shows (the out-of-memory
  // exit, for one) goes through this stream, which erases the line first, so
  // no message is glued to it or left with its tail behind.
  cookie_io_functions_t functions{};
  functions.write = &Progress::WriteErasingFirst;
  erasingStderr = ::fopencookie(this, "w", functions);
  if (erasingStderr == nullptr) return;
  std::setvbuf(erasingStderr, nullptr, _IONBF, 0);
  savedStderr = stderr;
  stderr = erasingStderr;

  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) columns = size.ws_col;
  active = true;
  Draw(Clock::now());
#endif
  // Elsewhere stderr cannot be guarded that way, and nothing is shown.
}

Progress::~Progress() { Finish(); }

void Progress::Advance() {
  ++checked;
  if (!active) return;
  // A steady_clock read is a vDSO call, no system call, and far cheaper than
  // the open and read of the file just checked; reading it every file keeps
  // the line moving when single files are slow.
  const Clock::time_point now = Clock::now();
  if (now - lastDraw >= kRedrawInterval) Draw(now);
}

void Progress::Finish() {
  if (erasingStderr == nullptr) return;
  Erase();
  active = false;
  stderr = savedStderr;
  std::fclose(erasingStderr);
  erasingStderr = nullptr;
}

void Progress::Draw(Clock::time_point now) {
  lastDraw = now;
  line[0] = '\r';
  const int printed =
      std::snprintf(line.data() + 1, line.size() - 1, "checked %zu of %zu files", checked, total);
  if (printed < 0) return;
  std::size_t length = std::min(static_cast<std::size_t>(printed), line.size() - 2);
  // A line as wide as the terminal would wrap, and "\r" would then erase
  // only its second half.
  if (columns > 0) length = std::min(length, columns - 1);
  // Blanks over what is left of a longer earlier line.
  const std::size_t cover = std::max(length, shown);
  std::fill(line.begin() + 1 + static_cast<std::ptrdiff_t>(length),
            line.begin() + 1 + static_cast<std::ptrdiff_t>(cover), ' ');
  if (!WriteToTerminal(line.data(), 1 + cover)) return;
  shown = length;
}

void Progress::Erase() {
  if (shown == 0) return;
  line[0] = '\r';
  std::fill(line.begin() + 1, line.begin() + 1 + static_cast<std::ptrdiff_t>(shown), ' ');
  line[1 + shown] = '\r';
  // Blanks rather than an escape sequence: every terminal understands them.
  WriteToTerminal(line.data(), shown + 2);
  shown = 0;
}

bool Progress::WriteToTerminal(const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // The terminal is gone or refuses output; stop drawing, keep checking.
      active = false;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

ssize_t Progress::WriteErasingFirst(void* self, const char* bytes, std::size_t size) {
  auto& progress = *static_cast<Progress*>(self);
  progress.Erase();
  const std::size_t requested = size;
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return requested == size ? -1 : static_cast<ssize_t>(requested - size);
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return static_cast<ssize_t>(requested);
}

}  // namespace kvz
