#pragma once

// Checks the files of a run on worker threads and hands each verdict to one
// owner in list order, as soon as every earlier verdict is known. The owner
// (the calling thread) writes the report and moves the progress line, so
// whatever the run shows comes out exactly as one thread would show it.
//
// Shared state is an atomic index that workers take items from, a ring of
// result slots one window long, and the budget of bytes in flight. Waits
// are condition variables; nobody sleeps or spins.
//
// Memory: a worker keeps only the verdict of a finished item. A load that
// knows what it is about to hold (its file's size plus the room decoding
// needs) reserves that many bytes through ItemContext::Reserve before it
// allocates; reservations together stay within the budget, and one that
// asks for more than the whole budget waits until it can hold all of it,
// so it runs alone. Waiting reservations are granted lowest item first, so
// the item the owner waits for never starves.
//
// Stopping: a stop requested through CheckOptions::stop wakes the owner at
// once; the workers finish the items in hand and begin no more, and the
// owner hands over the verdicts of every item begun, up to the first one
// not begun (as one thread finishes the file in hand and stops).
//
// Out of memory: a load that runs out next to other loads may well fit
// alone, so before the owner takes "out of memory" for an answer it loads
// that item again itself with the whole budget held. Only when that fails
// too does the run end, with every earlier item handed over.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace kvz {

// Bytes that the loads of one run hold at once at most, over all threads:
// room for three of the largest streams (16 MiB decoded, and a file or a
// palette as large), whatever the number of processors.
inline constexpr std::uint64_t kBytesInFlight = std::uint64_t{100} << 20;

// Items that workers may run ahead of the owner. A verdict is a few bytes,
// so the ring stays small (about 1 MiB), yet it is long enough that when
// the system puts aside the thread that holds the oldest item (another
// program's turn on a busy machine), the others go on working meanwhile
// rather than wait for it.
inline constexpr std::size_t kWindowItems = std::size_t{1} << 16;

// The processors the process may run on (its affinity mask), at least 1.
unsigned AvailableProcessors();

// Starts `body` on a new thread, or gives an empty (not joinable) thread
// when the system refuses one.
using ThreadStarter = std::function<std::jthread(std::function<void()>)>;

// The starter the program uses. Asynchronous signals (an interrupt, a
// hang-up) stay with the threads that were there before: the new thread
// begins with them blocked, so nothing meant for the run lands in a load.
std::jthread StartWorkerThread(std::function<void()> body);

struct CheckOptions {
  // Worker threads to start; 1 (or a single item) runs the plain loop on the
  // calling thread. Threads the system refuses are done without.
  unsigned threads = 1;
  std::uint64_t bytesInFlight = kBytesInFlight;
  ThreadStarter startThread = StartWorkerThread;
  // A stop requested here (from any thread, not from a signal handler) ends
  // the run soon: workers finish the items in hand (or give one up while it
  // waits for the budget) and begin no more, and the owner hands over what
  // they finish, up to the first item not begun.
  std::stop_token stop;
  // Called on the calling thread once a worker has begun the first item (at
  // once for the plain loop), before the first verdict is handed over:
  // whatever it shows then, a file is being checked.
  std::function<void()> started;
};

enum class CheckOutcome : std::uint8_t {
  kComplete,     // every item was handed over
  kOutOfMemory,  // item `handedOver` ran out of memory, alone too
  kStopped,      // the owner declined to take more, or a stop was requested
};

struct CheckRun {
  CheckOutcome outcome = CheckOutcome::kComplete;
  std::size_t handedOver = 0;  // verdicts the owner took, items 0 to handedOver - 1
  unsigned workers = 0;        // worker threads that ran; 0 for the plain loop
};

namespace detail {

// The budget of bytes in flight. Reservations that fit go through on one
// atomic while nobody waits; the others wait under the mutex in item order,
// each on a condition variable of its own, so a release wakes only the
// waiter next in line.
class FlightBudget {
 public:
  // `waitingSlots`: one waiting place for each thread that may reserve.
  FlightBudget(std::uint64_t limit, unsigned waitingSlots)
      : limit(std::max<std::uint64_t>(limit, 1)),
        waiting(new (std::nothrow) Waiter[waitingSlots]),
        waitingSlots(waiting ? waitingSlots : 0) {}

  // False when there was no memory for the waiting places.
  bool usable() const { return waiting != nullptr; }
  std::uint64_t Limit() const { return limit; }

  // Holds `bytes` (at most the limit) for `item`, waiting while they do not
  // fit beside what is held or a lower item waits. `slot` is the caller's
  // own waiting place. False when the run stops meanwhile.
  bool Acquire(std::size_t item, unsigned slot, std::uint64_t bytes,
               const std::atomic<bool>& stopping);

  void Release(std::uint64_t bytes);
  // Wakes every waiter, to see that the run stops.
  void WakeAll();

 private:
  static constexpr std::size_t kNotWaiting = std::numeric_limits<std::size_t>::max();

  struct Waiter {
    std::size_t item = kNotWaiting;  // guarded by `mutex`
    std::condition_variable wake;
  };

  bool TryAdd(std::uint64_t bytes);
  // The waiter with the lowest item, or nullptr; the mutex is held.
  Waiter* Lowest() const;
  void WakeLowest();

  const std::uint64_t limit;
  std::atomic<std::uint64_t> held{0};
  std::atomic<unsigned> waiters{0};
  std::mutex mutex;
  const std::unique_ptr<Waiter[]> waiting;
  const unsigned waitingSlots;
};

template <class Verdict, class Load>
class OrderedRun;

}  // namespace detail

// What a load may ask of the run while it works on one item.
class ItemContext {
 public:
  // A load with nothing beside it, or one that holds the whole budget
  // already: every reservation goes through at once.
  ItemContext() = default;
  ItemContext(const ItemContext&) = delete;
  ItemContext& operator=(const ItemContext&) = delete;
  ~ItemContext() { Return(); }

  // Says that the item is about to hold `bytes` in all, before it allocates
  // them, and waits until they fit in the budget. A later call replaces the
  // earlier figure. False when the run is stopping: the load should give up
  // at once (its verdict is not used).
  bool Reserve(std::uint64_t bytes) {
    if (budget == nullptr) return true;
    Return();
    if (bytes == 0) return true;
    bytes = std::min(bytes, budget->Limit());
    if (!budget->Acquire(item, slot, bytes, *stopping)) {
      gaveUp = true;
      return false;
    }
    held = bytes;
    return true;
  }

 private:
  template <class Verdict, class Load>
  friend class detail::OrderedRun;

  ItemContext(detail::FlightBudget& budget, std::size_t item, unsigned slot,
              const std::atomic<bool>& stopping)
      : budget(&budget), stopping(&stopping), item(item), slot(slot) {}

  void Return() {
    if (held == 0) return;
    budget->Release(held);
    held = 0;
  }

  detail::FlightBudget* budget = nullptr;
  const std::atomic<bool>* stopping = nullptr;
  std::size_t item = 0;
  unsigned slot = 0;
  std::uint64_t held = 0;
  bool gaveUp = false;  // a reservation failed: the run stops
};

namespace detail {

// One item after the other on the calling thread, as a single processor runs.
template <class Verdict, class Load, class Deliver>
CheckRun RunPlainLoop(std::size_t count, const CheckOptions& options, Load& load, Deliver& deliver,
                      CheckRun run) {
  if (options.started) options.started();
  run.outcome = CheckOutcome::kComplete;
  run.handedOver = count;
  for (std::size_t index = 0; index < count; ++index) {
    if (options.stop.stop_requested()) {
      run.outcome = CheckOutcome::kStopped;
      run.handedOver = index;
      break;
    }
    ItemContext context;
    std::optional<Verdict> verdict = load(index, context);
    if (!verdict) {
      run.outcome = CheckOutcome::kOutOfMemory;
      run.handedOver = index;
      break;
    }
    if (!deliver(index, *verdict)) {
      run.outcome = CheckOutcome::kStopped;
      run.handedOver = index + 1;
      break;
    }
  }
  return run;
}

template <class Verdict, class Load>
class OrderedRun {
 public:
  OrderedRun(std::size_t count, unsigned workers, std::uint64_t bytesInFlight, Load& load)
      : count(count),
        wanted(workers),
        window(std::min(count, kWindowItems)),
        wakeEvery(std::max<std::size_t>(window / 4, 1)),
        load(load),
        slots(new (std::nothrow) Slot[window]),
        budget(bytesInFlight, workers + 1) {}

  // False when there was no memory for the ring: the plain loop needs none.
  bool usable() const { return slots && budget.usable(); }

  template <class Deliver>
  CheckRun Run(const CheckOptions& options, Deliver& deliver) {
    CheckRun run;
    // The workers end and are joined before anything they use goes away.
    const std::unique_ptr<std::jthread[]> threads(new (std::nothrow) std::jthread[wanted]);
    if (threads) {
      for (unsigned worker = 0; worker < wanted; ++worker) {
        threads[worker] = options.startThread([this, worker] { Work(worker); });
        if (!threads[worker].joinable()) break;
        run.workers = worker + 1;
      }
    }
    if (run.workers == 0) return RunPlainLoop<Verdict>(count, options, load, deliver, run);
    {
      const std::stop_callback onStop(options.stop, [this] { Stop(); });
      // Whatever the caller shows once the run is under way, a worker has
      // begun the first item by then, as one thread would begin it at once.
      WaitUntilBegun(slots[0]);
      if (options.started) options.started();
      run = Own(deliver, run);
    }
    Stop();
    return run;
  }

 private:
  enum class SlotState : std::uint8_t {
    kEmpty,    // no worker has begun the item
    kLoading,  // a worker loads it
    kReady,    // its verdict is in the slot
    kGivenUp,  // its load gave up because the run stops
  };
  struct Slot {
    std::atomic<SlotState> state{SlotState::kEmpty};
    std::optional<Verdict> verdict;  // written before kReady is set, read after
  };
  static constexpr std::size_t kNobody = std::numeric_limits<std::size_t>::max();

  // The owner: takes the verdicts in order and hands them over.
  template <class Deliver>
  CheckRun Own(Deliver& deliver, CheckRun run) {
    for (std::size_t index = 0; index < count; ++index) {
      Slot& slot = slots[index % window];
      if (slot.state.load() != SlotState::kReady && !WaitFor(index, slot)) {
        return Ended(run, CheckOutcome::kStopped, index);
      }
      std::optional<Verdict> verdict = std::move(slot.verdict);
      slot.verdict.reset();
      slot.state.store(SlotState::kEmpty);
      if (!verdict && !LoadWithWholeBudget(index, verdict)) {
        return Ended(run, CheckOutcome::kStopped, index);
      }
      // The slot is free for item index + window. Workers that wait for
      // the window are woken a quarter window at a time, not for each item.
      handedOver.store(index + 1);
      if ((index + 1) % wakeEvery == 0) WakeWindowWaiters();
      if (!verdict) return Ended(run, CheckOutcome::kOutOfMemory, index);
      if (!deliver(index, *verdict)) return Ended(run, CheckOutcome::kStopped, index + 1);
    }
    return Ended(run, CheckOutcome::kComplete, count);
  }

  // Waits for the verdict of `index`. After a stop, only an item that a
  // worker has begun is waited for, as one thread would finish the file in
  // hand; false when there is no verdict to wait for.
  bool WaitFor(std::size_t index, Slot& slot) {
    // Whoever loads `index` may be waiting for the window to open.
    WakeWindowWaiters();
    std::unique_lock lock(mutex);
    // A worker sets the state before it looks here, so either the check
    // below sees it or the worker sees the owner waiting.
    ownerWaitsFor.store(index);
    for (;;) {
      const SlotState state = slot.state.load();
      if (state == SlotState::kReady || state == SlotState::kGivenUp) break;
      if (state == SlotState::kEmpty && stopping.load()) break;
      verdictReady.wait(lock);
    }
    ownerWaitsFor.store(kNobody);
    return slot.state.load() == SlotState::kReady;
  }

  // Loads `index` again with nothing else in flight. Every earlier item is
  // handed over, so the owner is first in line for the budget. False when a
  // stop came first.
  bool LoadWithWholeBudget(std::size_t index, std::optional<Verdict>& verdict) {
    if (!budget.Acquire(index, wanted, budget.Limit(), stopping)) return false;
    {
      ItemContext context;
      verdict = load(index, context);
    }
    budget.Release(budget.Limit());
    return true;
  }

  void Work(unsigned worker) {
    while (!stopping.load()) {
      const std::size_t index = next.fetch_add(1);
      if (index >= count) return;
      if (index >= handedOver.load() + window && !WaitForWindow(index)) return;
      Slot& slot = slots[index % window];
      // Begun: from here the owner waits for the verdict even after a stop.
      slot.state.store(SlotState::kLoading);
      if (ownerWaitsFor.load() == index) WakeOwner();
      bool gaveUp = false;
      {
        ItemContext context(budget, index, worker, stopping);
        slot.verdict = load(index, context);
        gaveUp = context.gaveUp;
      }
      slot.state.store(gaveUp ? SlotState::kGivenUp : SlotState::kReady);
      if (ownerWaitsFor.load() == index) WakeOwner();
      if (gaveUp) return;
    }
  }

  // Waits until a worker has begun item 0 (its slot), or for a stop.
  void WaitUntilBegun(Slot& slot) {
    std::unique_lock lock(mutex);
    ownerWaitsFor.store(0);
    while (slot.state.load() == SlotState::kEmpty && !stopping.load()) verdictReady.wait(lock);
    ownerWaitsFor.store(kNobody);
  }

  void WakeOwner() {
    { const std::lock_guard lock(mutex); }
    verdictReady.notify_one();
  }

  void WakeWindowWaiters() {
    if (windowWaiters.load() == 0) return;
    { const std::lock_guard lock(mutex); }
    windowOpened.notify_all();
  }

  // Waits until the owner has taken item index - window; false when stopping.
  bool WaitForWindow(std::size_t index) {
    std::unique_lock lock(mutex);
    windowWaiters.fetch_add(1);
    while (index >= handedOver.load() + window && !stopping.load()) windowOpened.wait(lock);
    windowWaiters.fetch_sub(1);
    return !stopping.load();
  }

  void Stop() {
    stopping.store(true);
    { const std::lock_guard lock(mutex); }
    verdictReady.notify_one();
    windowOpened.notify_all();
    budget.WakeAll();
  }

  static CheckRun Ended(CheckRun run, CheckOutcome outcome, std::size_t handedOver) {
    run.outcome = outcome;
    run.handedOver = handedOver;
    return run;
  }

  const std::size_t count;
  const unsigned wanted;
  const std::size_t window;
  const std::size_t wakeEvery;  // deliveries between wakes of workers a window ahead
  Load& load;
  const std::unique_ptr<Slot[]> slots;
  FlightBudget budget;

  std::atomic<std::size_t> next{0};        // the next item a worker takes
  std::atomic<std::size_t> handedOver{0};  // items the owner has taken
  std::atomic<std::size_t> ownerWaitsFor{kNobody};
  std::atomic<unsigned> windowWaiters{0};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable verdictReady;  // the owner waits here
  std::condition_variable windowOpened;  // workers a window ahead wait here
};

}  // namespace detail

// Runs `load(index, context)` for items 0 to count - 1 and hands each
// verdict to `deliver(index, verdict)` in index order. `load` gives the
// item's verdict, or std::nullopt when memory ran out; it runs on any
// thread, many at once, and must keep nothing but the verdict. `deliver`
// runs on the calling thread only, each item as soon as every earlier one
// is known; returning false stops the run there.
template <class Verdict, class Load, class Deliver>
CheckRun CheckInOrder(std::size_t count, const CheckOptions& options, Load&& load,
                      Deliver&& deliver) {
  // On a worker thread an exception would end the process, on the calling
  // thread reach the caller: so that every thread count behaves alike, a
  // load tells running out of memory by its result and throws nothing.
  static_assert(std::is_nothrow_invocable_v<Load&, std::size_t, ItemContext&>,
                "a load must be noexcept");
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(options.threads, count));
  if (workers > 1) {
    detail::OrderedRun<Verdict, std::remove_reference_t<Load>> run(count, workers,
                                                                   options.bytesInFlight, load);
    if (run.usable()) return run.Run(options, deliver);
  }
  return detail::RunPlainLoop<Verdict>(count, options, load, deliver, CheckRun{});
}

}  // namespace kvz
