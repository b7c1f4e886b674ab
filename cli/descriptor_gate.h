#pragma once

// Sharing the open-file limit among the threads of a run. A descriptor
// shortage (EMFILE, ENFILE) is a property of the moment, not of the file
// that was being opened: the opener waits until another part of the run
// gives a descriptor back and tries again, and only when nobody else holds
// one does the shortage become a failure of the run.
//
// The parts that hold descriptors for a while (files being checked, the
// walk's open directories) count them here. The walk also gives up the
// directories it holds when asked (ReleaseWanted), since it keeps its way
// by name and can open them again.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kvz {

// Whether an open failed for want of descriptors (of the process or of the
// system) rather than for anything about what was opened.
bool IsDescriptorShortage(int error);

// The descriptors a process may open at once: its soft RLIMIT_NOFILE, or a
// large figure when it has none.
unsigned long OpenFileLimit();

// Descriptors not open now, below the open-file limit.
unsigned long SpareDescriptors();

class DescriptorGate {
 public:
  DescriptorGate() = default;
  DescriptorGate(const DescriptorGate&) = delete;
  DescriptorGate& operator=(const DescriptorGate&) = delete;

  // Taken before an open, handed to AwaitClose when it fails.
  std::uint64_t Ticket() const { return closes.load(); }
  void Took(int count = 1) { held.fetch_add(count); }
  // Gives `count` descriptors back (they are closed), waking who waits.
  void Gave(int count = 1);

  // After an open failed for want of descriptors, with `ticket` taken before
  // it: waits until a descriptor has been given back since then, while
  // another part of the run holds one (beyond the `ownHeld` the caller
  // holds itself), and asks the walk meanwhile to give up what it holds.
  // True when the open is worth trying again; false when nobody else holds
  // any, so no retry can succeed.
  bool AwaitClose(std::uint64_t ticket, int ownHeld = 0);

  // Seen by the walk between its steps: a waiter wants its directories.
  bool ReleaseWanted() const { return releaseWanted.load(std::memory_order_relaxed); }
  void ReleaseDone() { releaseWanted.store(false, std::memory_order_relaxed); }

  // When the walk and the checks run on one thread, the walk cannot be
  // waited for: it gives its directories up at once through this, called
  // on that thread by AwaitClose.
  std::function<void()> releaseOnThisThread;

 private:
  std::atomic<int> held{0};
  std::atomic<std::uint64_t> closes{0};
  std::atomic<int> waiters{0};
  std::atomic<bool> releaseWanted{false};
  std::mutex mutex;
  std::condition_variable closed;
};

}  // namespace kvz
