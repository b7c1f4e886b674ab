#include "kvzbatch/progress.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/reason_text.h"

namespace kvz {

Progress::Progress(MessageSink& sink, std::size_t total)
    : sink(sink), active(sink.ShowsStatus()), total(total) {
  if (active) Draw(Clock::now());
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
  if (!active) return;
  active = false;
  sink.EraseStatus();
}

void Progress::Draw(Clock::time_point now) {
  lastDraw = now;
  std::array<char, kGroupedDigitsCapacity> checkedRoom;
  std::array<char, kGroupedDigitsCapacity> totalRoom;
  const std::string_view done = GroupDigits(checked, checkedRoom);
  const std::string_view all = GroupDigits(total, totalRoom);
  // "checked N of M files", and shorter forms for a narrow terminal: the
  // words go first, the numbers stay whole.
  constexpr std::string_view kChecked = "checked ";
  constexpr std::string_view kOf = " of ";
  constexpr std::string_view kFiles = " files";
  std::size_t length = 0;
  for (const std::string_view piece : {kChecked, done, kOf, all, kFiles}) {
    std::copy(piece.begin(), piece.end(), line.begin() + length);
    length += piece.size();
  }
  std::size_t compactLength = 0;
  for (const std::string_view piece : {done, std::string_view("/"), all}) {
    std::copy(piece.begin(), piece.end(), compact.begin() + compactLength);
    compactLength += piece.size();
  }
  const std::string_view full(line.data(), length);
  const std::string_view counted = full.substr(0, length - kFiles.size());
  sink.DrawStatus({full, counted, counted.substr(kChecked.size()),
                   std::string_view(compact.data(), compactLength)});
  active = sink.ShowsStatus();
}

}  // namespace kvz
