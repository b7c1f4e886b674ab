#include "kvzbatch/progress.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/reason_text.h"

namespace kvz {

Progress::Progress(MessageSink& sink, std::size_t found, bool complete)
    : sink(sink), active(sink.ShowsStatus()), found(found), complete(complete) {
  if (active) Draw(Clock::now());
}

Progress::~Progress() { Finish(); }

void Progress::Advance(std::size_t foundNow, bool completeNow) {
  ++checked;
  found = foundNow;
  complete = completeNow;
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
  const std::string_view all = GroupDigits(found, totalRoom);
  // "checked N of M files", and shorter forms for a narrow terminal: the
  // words go first, the numbers stay whole. While the walk goes on, M is
  // what it has found so far, and every form says so.
  constexpr std::string_view kChecked = "checked ";
  constexpr std::string_view kOf = " of ";
  const std::string_view files = complete ? " files" : " files found so far";
  const std::string_view soFar = complete ? "" : " so far";
  std::size_t length = 0;
  for (const std::string_view piece : {kChecked, done, kOf, all, files}) {
    std::copy(piece.begin(), piece.end(), line.begin() + length);
    length += piece.size();
  }
  std::size_t compactLength = 0;
  for (const std::string_view piece : {done, std::string_view("/"), all, soFar}) {
    std::copy(piece.begin(), piece.end(), compact.begin() + compactLength);
    compactLength += piece.size();
  }
  const std::string_view full(line.data(), length);
  // "checked N of M" and "N of M", with " so far" while the walk goes on.
  std::array<char, kLineCapacity> shortRoom;
  const std::string_view counted = full.substr(0, length - files.size());
  std::copy(counted.begin(), counted.end(), shortRoom.begin());
  std::copy(soFar.begin(), soFar.end(), shortRoom.begin() + counted.size());
  const std::string_view countedSoFar(shortRoom.data(), counted.size() + soFar.size());
  sink.DrawStatus({full, countedSoFar, countedSoFar.substr(kChecked.size()),
                   std::string_view(compact.data(), compactLength)});
  active = sink.ShowsStatus();
}

}  // namespace kvz
