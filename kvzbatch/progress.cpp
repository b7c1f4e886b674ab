#include "kvzbatch/progress.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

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
  const int printed =
      std::snprintf(line.data(), line.size(), "checked %zu of %zu files", checked, total);
  if (printed < 0) return;
  sink.DrawStatus(std::string_view(line.data(), std::min<std::size_t>(printed, line.size() - 1)));
  active = sink.ShowsStatus();
}

}  // namespace kvz
