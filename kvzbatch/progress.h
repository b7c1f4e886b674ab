#pragma once

// "checked 1,234 of 100,000 files" on standard error while the report is written, so a
// person watching a large tree sees the run move. While the walk still goes
// on, the total is the number found so far, and the line says so: "checked
// 1,234 of 5,000 files found so far". It is drawn through the
// run's message sink, which shows it only on a terminal: pipes and files
// receive exactly what they would without it.

#include <array>
#include <chrono>
#include <cstddef>

#include "cli/message_sink.h"

namespace kvz {

class Progress {
 public:
  // Shows "checked 0 of `found` files found so far" (or, once the walk is
  // `complete`, "checked 0 of `found` files") at once when the sink shows a
  // progress line; otherwise the object does nothing at all.
  Progress(MessageSink& sink, std::size_t found, bool complete);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more file is checked, of `found` found so far by a walk that is
  // `complete` or not. The line is redrawn at most every kRedrawInterval,
  // so even a tree of tiny files costs a few writes a second.
  void Advance(std::size_t found, bool complete);

  // Erases the line for good.
  void Finish();

  static constexpr std::chrono::milliseconds kRedrawInterval{250};

 private:
  using Clock = std::chrono::steady_clock;
  // "checked " + 26 grouped digits + " of " + 26 grouped digits + " files
  // found so far".
  static constexpr std::size_t kLineCapacity = 82;
  // Two grouped numbers, "/" and " so far".
  static constexpr std::size_t kCompactCapacity = 60;

  void Draw(Clock::time_point now);

  MessageSink& sink;
  bool active = false;
  std::size_t found = 0;
  bool complete = false;
  std::size_t checked = 0;
  Clock::time_point lastDraw;
  std::array<char, kLineCapacity> line{};
  std::array<char, kCompactCapacity> compact{};
};

}  // namespace kvz
