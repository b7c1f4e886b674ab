#pragma once

// "checked N of M files" on standard error while the report is written, so a
// person watching a large tree sees the run move. It is shown only when
// standard error is a terminal: pipes and files receive exactly what they
// would without it.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>

namespace kvz {

class Progress {
 public:
  // Shows "checked 0 of `total` files" at once when standard error is a
  // terminal; otherwise the object does nothing at all.
  explicit Progress(std::size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more file is checked. The line is redrawn at most every
  // kRedrawInterval, so even a tree of tiny files costs a few writes a second.
  void Advance();

  // Erases the line for good and gives standard error back as it was.
  void Finish();

  static constexpr std::chrono::milliseconds kRedrawInterval{250};

 private:
  using Clock = std::chrono::steady_clock;
  // "checked " + 20 digits + " of " + 20 digits + " files", with room to spare.
  static constexpr std::size_t kLineCapacity = 80;

  void Draw(Clock::time_point now);
  void Erase();
  bool WriteToTerminal(const char* bytes, std::size_t size);
  // The write function of the stream that stands in for stderr meanwhile.
  static ssize_t WriteErasingFirst(void* self, const char* bytes, std::size_t size);

  bool active = false;
  std::size_t total = 0;
  std::size_t checked = 0;
  std::size_t columns = 0;  // the terminal's width, 0 when unknown
  std::size_t shown = 0;    // characters of the line now on the screen
  Clock::time_point lastDraw;
  std::FILE* savedStderr = nullptr;
  std::FILE* erasingStderr = nullptr;
  std::array<char, kLineCapacity> line{};
};

}  // namespace kvz
