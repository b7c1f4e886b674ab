#pragma once

// Runs the work of a stream of items on worker threads while the items are
// still being produced (by the walk), and hands each result to one owner in
// the order the items came, as soon as every earlier one is known. The
// owner (the calling thread) writes what the run shows, so everything comes
// out exactly as one thread would show it.
//
// The producer runs on a thread of its own and fills a ring of slots one
// window long, waiting while the window is full, so memory stays the same
// whatever the number of items. Messages of the producer take a slot of
// their own and reach the owner in their place among the items. Workers
// take items in order from an atomic index; waits are condition variables,
// nobody sleeps or spins. With one thread the producer, the work and the
// owner are the one calling thread, as a plain loop.
//
// Stopping: a stop requested through CheckOptions::stop ends the producer
// and wakes the owner at once; the workers finish the items in hand and
// begin no more, and the owner hands over the results of every item begun,
// up to the first one not begun (as one thread finishes the file in hand
// and stops).

#include <algorithm>
#include <atomic>
#include <concepts>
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
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cli/feed.h"
#include "codec/thread.h"

namespace kvz {

// Items the producer may run ahead of the owner. A slot holds an item (a
// path) and its result, some 150 bytes, so the ring stays small (2 MiB),
// yet it is long enough that when the system puts aside the thread that
// holds the oldest item, the others go on working meanwhile.
inline constexpr std::size_t kWindowItems = std::size_t{1} << 14;

// The processors the process may run on (its affinity mask), at least 1.
unsigned AvailableProcessors();

// Whether the process has a limit on its address space (RLIMIT_AS).
bool AddressSpaceLimited();

// What the threads a program starts allocate.
enum class ThreadBlocks {
  kAny,  // the allocator's own tuning, which follows the sizes freed
  // Each thread takes one large block (its window or scratch) and small
  // ones: each heap grows, and keeps free before it gives pages back, in
  // steps that hold a window, since pages given back while threads run stop
  // every processor the program runs on (see Thread). Blocks of other
  // sizes, repeated, would each be mapped and unmapped. Not under an
  // address-space limit.
  kWindowOnly,
};

// To be called before the program starts any thread. The C library's
// allocator counts the machine's processors, opening a file of the system's,
// when threads have made a number of heaps; in a run under a low descriptor
// limit that open would take a descriptor the walk counts on, at a moment
// no one can foresee. Its limit of heaps is set here, as it would reckon it,
// while descriptors are free, so that it has nothing left to open later.
// Its heaps are also fitted to what the threads allocate (`blocks`).
void SettleAllocatorBeforeThreads(ThreadBlocks blocks = ThreadBlocks::kAny);

// The starter the programs use. Asynchronous signals (an interrupt, a
// hang-up) stay with the threads that were there before: the new thread
// begins with them blocked, so nothing meant for the run lands in a check.
Thread StartWorkerThread(std::function<void()> body, ThreadStacks& stacks, ThreadPlace place);

struct CheckOptions {
  // Worker threads to start; 1 runs the plain loop on the calling thread.
  // Threads the system refuses are done without.
  unsigned threads = 1;
  std::size_t window = kWindowItems;  // at least 4
  ThreadStarter startThread = StartWorkerThread;
  // A stop requested here (from any thread, not from a signal handler) ends
  // the run soon: the producer is told to end, workers finish the items in
  // hand and begin no more, and the owner hands over what they finish, up
  // to the first item not begun.
  std::stop_token stop;
};

// What the owner says to an item handed over.
enum class Take : std::uint8_t {
  kGoOn,
  kSkipRest,  // hand over no more items, but go on telling the producer's messages
  kStop,      // end the run now
};

// How far the producer has come when an item is handed over.
struct Produced {
  std::size_t items = 0;  // items produced so far (all of them once complete)
  bool complete = false;  // the producer has ended
};

enum class CheckOutcome : std::uint8_t {
  kComplete,  // the producer ended and every item was handed over (or skipped)
  kStopped,   // the owner said kStop, or a stop was requested
};

struct CheckRun {
  CheckOutcome outcome = CheckOutcome::kComplete;
  std::size_t handedOver = 0;  // items the owner took, 0 to handedOver - 1
  unsigned workers = 0;        // worker threads that ran; 0 for the plain loop
};

// A worker's State may say whether it could be set up (the memory it keeps
// for every item): a worker whose State cannot runs no item and ends, as a
// thread the system refused.
template <class State>
concept PreparedState = requires(State& state) {
  { state.Prepare() } -> std::convertible_to<bool>;
};

// A worker's State may also give its thread to other work once the run has
// no item left to begin (WhenIdle, returning when that work is done), for
// items still being worked on by others that can share it out.
template <class State>
concept HelpingState = requires(State& state) {
  state.WhenIdle();
};

namespace detail {

// One item after the other on the calling thread, as a single processor
// runs: the producer's Add does the work and hands the result over.
template <class Item, class Result, class State, class WorkFn, class DeliverFn, class TellFn>
class PlainFeed final : public Feed<Item> {
 public:
  PlainFeed(const CheckOptions& options, WorkFn& work, DeliverFn& deliver, TellFn& tell)
      : options(options), work(work), deliver(deliver), tell(tell) {}

  bool Add(const Item& item) override {
    if (stopped || options.stop.stop_requested()) return Stop();
    if (skipping) return true;
    Result result = work(item, state);
    const Take take = deliver(handedOver, item, result, Produced{handedOver + 1, false});
    ++handedOver;
    if (take == Take::kStop) return Stop();
    skipping = take == Take::kSkipRest;
    return true;
  }

  bool Tell(std::string_view message) override {
    if (stopped || options.stop.stop_requested()) return Stop();
    tell(message);
    return true;
  }

  bool ChecksOnThisThread() const override { return true; }

  CheckRun Ended() const {
    CheckRun run;
    run.outcome = stopped ? CheckOutcome::kStopped : CheckOutcome::kComplete;
    run.handedOver = handedOver;
    return run;
  }

 private:
  bool Stop() {
    stopped = true;
    return false;
  }

  const CheckOptions& options;
  WorkFn& work;
  DeliverFn& deliver;
  TellFn& tell;
  State state;
  std::size_t handedOver = 0;
  bool skipping = false;
  bool stopped = false;
};

template <class Item, class Result, class State, class WorkFn>
class OrderedRun {
 public:
  OrderedRun(std::size_t window, WorkFn& work)
      : window(std::max<std::size_t>(window, 4)),
        wakeEvery(this->window / 4),
        work(work),
        slots(this->window) {}

  // False when there was no memory for the ring: the plain loop needs none.
  bool usable() const { return slots.usable(); }

  // Starts the producer's thread and the first worker; the producer starts
  // the others, one with each item it produces, up to `wanted`, so that a
  // run of few items pays for no thread it has no work for. False, with
  // every thread ended, when neither could be started.
  template <class Produce>
  bool Start(const CheckOptions& options, unsigned wanted, Produce& produce) {
    threads.reset(new (std::nothrow) Thread[wanted + 1]);
    if (!threads) return false;
    stacks.emplace(wanted + 1);
    startThread = &options.startThread;
    wantedWorkers = wanted;
    if (StartWorker()) {
      threads[0] = options.startThread(
          [this, &produce] {
            produce(feed);
            Finish();
          },
          *stacks, ThreadPlace::kAny);
      if (threads[0].joinable()) return true;
    }
    Stop();
    threads.reset();
    workers = 0;
    return false;
  }

  template <class Deliver, class Tell>
  CheckRun Own(const CheckOptions& options, Deliver& deliver, Tell& tell) {
    CheckRun run;
    {
      const std::stop_callback onStop(options.stop, [this] { Stop(); });
      run = Deliveries(deliver, tell, run);
    }
    // The threads end and are joined before anything they use goes away:
    // the producer first, as it starts the workers.
    Stop();
    threads[0].join();
    run.workers = workers;
    threads.reset();
    return run;
  }

 private:
  enum class SlotState : std::uint8_t {
    kFree,      // no item in it
    kWaiting,   // an item no worker has begun
    kChecking,  // a worker does its work
    kReady,     // its result, or a message, is in the slot
    kClosed,    // closed after a stop before anyone began it
  };
  struct Slot {
    std::atomic<SlotState> state{SlotState::kFree};
    // 2 x the index of what the slot holds, + 1 for a message: a worker
    // whose index turns out to be a message learns it here, without
    // touching a slot that may already hold a later entry.
    std::atomic<std::size_t> holds{kNobody};
    bool isMessage = false;
    Item item;
    std::string message;
    Result result{};  // written before kReady is set, read after
  };
  static constexpr std::size_t kNobody = std::numeric_limits<std::size_t>::max();

  // The ring's memory, taken whole but made into slots only as the producer
  // first reaches them, so that a run of few items faults in few pages and
  // gives few back. Slots once made stay until the ring goes.
  class Ring {
   public:
    explicit Ring(std::size_t size)
        : size_(size),
          slots_(static_cast<Slot*>(::operator new(size * sizeof(Slot), std::nothrow))) {}
    ~Ring() {
      for (std::size_t i = 0, made = made_.load(); i < made; ++i) slots_[i].~Slot();
      ::operator delete(slots_);
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    bool usable() const { return slots_ != nullptr; }
    // Slots made so far: [0, Made()).
    std::size_t Made() const { return made_.load(std::memory_order_acquire); }
    // Makes the slots up to `count` (at most the ring's size); by one thread
    // at a time.
    void MakeUpTo(std::size_t count) {
      std::size_t made = made_.load(std::memory_order_relaxed);
      for (count = std::min(count, size_); made < count; ++made) ::new (slots_ + made) Slot;
      made_.store(made, std::memory_order_release);
    }
    Slot& operator[](std::size_t position) { return slots_[position]; }

   private:
    static_assert(alignof(Slot) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    const std::size_t size_;
    Slot* const slots_;
    std::atomic<std::size_t> made_{0};
  };
  // Slots the producer makes at a time.
  static constexpr std::size_t kMakeSlots = 64;
  // Items published between wakes of idle workers, so that a walk faster
  // than nothing pays a wake per item.
  static constexpr std::size_t kWakeBatch = 16;

  class RingFeed final : public Feed<Item> {
   public:
    explicit RingFeed(OrderedRun& run) : run(run) {}
    bool Add(const Item& item) override { return run.Publish(&item, std::string_view()); }
    bool Tell(std::string_view message) override { return run.Publish(nullptr, message); }

   private:
    OrderedRun& run;
  };

  // The producer: puts an item (or, for nullptr, a message) into the next
  // slot, waiting while the window is full. False when stopping.
  bool Publish(const Item* item, std::string_view message) {
    const std::size_t index = produced.load();
    if (index >= handedOver.load() + window) {
      if (feed.beforeWait) feed.beforeWait();
      WakeWorkers();
      if (!WaitForRoom(index)) return false;
    }
    if (stopping.load()) return false;
    if (index >= slots.Made() && !MakeSlots(index)) return false;
    Slot& slot = slots[index % window];
    slot.isMessage = item == nullptr;
    if (item != nullptr) {
      slot.item = *item;
    } else {
      slot.message.assign(message);
    }
    slot.holds.store(2 * index + (item != nullptr ? 0 : 1));
    // An owner that stops may have closed the slot: then nothing is published.
    SlotState free = SlotState::kFree;
    if (!slot.state.compare_exchange_strong(
            free, item != nullptr ? SlotState::kWaiting : SlotState::kReady)) {
      return false;
    }
    if (item != nullptr) itemsProduced.fetch_add(1);
    produced.store(index + 1);
    if (item != nullptr && workers < wantedWorkers && itemsProduced.load() > workers) {
      StartWorker();
    }
    // The owner waits for a message itself, for an item a worker's result.
    const bool awaited = ownerWaitsFor.load() == index;
    if (item == nullptr && awaited) WakeOwner();
    if (item != nullptr && (awaited || (index + 1) % kWakeBatch == 0)) WakeWorkers();
    return true;
  }

  // Makes the slot of `index` and some after it; false once the owner,
  // stopping, has closed the slots made and wants no more.
  bool MakeSlots(std::size_t index) {
    const std::lock_guard lock(mutex);
    if (slotsSealed) return false;
    slots.MakeUpTo(index + kMakeSlots);
    return true;
  }

  // The state of the slot of `index`, one not made yet being free.
  SlotState StateOf(std::size_t index) {
    const std::size_t position = index % window;
    return position < slots.Made() ? slots[position].state.load() : SlotState::kFree;
  }

  // One more worker, on the thread that starts the run or on the producer's
  // (never both at once); once the system refuses one, no more are asked for.
  bool StartWorker() {
    runningWorkers.fetch_add(1);
    Thread thread = (*startThread)([this] { WorkOnItems(); }, *stacks, ThreadPlace::kAny);
    if (!thread.joinable()) {
      runningWorkers.fetch_sub(1);
      wantedWorkers = workers;
      // A worker may have left the owner an item nobody else would begin.
      WakeOwner();
      return false;
    }
    threads[++workers] = std::move(thread);
    return true;
  }

  void Finish() {
    producerDone.store(true);
    WakeWorkers();
    WakeOwner();
  }

  // The owner: takes the results in order and hands them over.
  template <class Deliver, class Tell>
  CheckRun Deliveries(Deliver& deliver, Tell& tell, CheckRun run) {
    std::size_t items = 0;  // items among the entries before `index`
    for (std::size_t index = 0;; ++index) {
      if (StateOf(index) != SlotState::kReady && !WaitFor(index)) {
        run.outcome = producerDone.load() && index >= produced.load() && !stopping.load()
                          ? CheckOutcome::kComplete
                          : CheckOutcome::kStopped;
        return run;
      }
      Slot& slot = slots[index % window];
      Take take = Take::kGoOn;
      const bool isMessage = slot.isMessage;
      if (isMessage) {
        tell(std::string_view(slot.message));
      } else if (!skipping.load()) {
        const bool complete = producerDone.load();
        take = deliver(items, slot.item, slot.result, Produced{itemsProduced.load(), complete});
        run.handedOver = items + 1;
      }
      slot.state.store(SlotState::kFree);
      // The slot is free for item index + window. The producer, when it
      // waits for room, is woken a quarter window at a time.
      handedOver.store(index + 1);
      if ((index + 1) % wakeEvery == 0) WakeProducer();
      if (take == Take::kStop) {
        run.outcome = CheckOutcome::kStopped;
        return run;
      }
      if (take == Take::kSkipRest) skipping.store(true);
      if (!isMessage) ++items;
    }
  }

  // Waits until the slot of `index` is ready. False when there is nothing
  // to wait for: the producer ended before it, or after a stop, it was not
  // begun by a worker.
  bool WaitFor(std::size_t index) {
    // The producer may wait for room that the owner has made.
    WakeProducer();
    std::unique_lock lock(mutex);
    // Who makes the slot ready sets its state before it looks here, so
    // either the check below sees it or that thread sees the owner waiting.
    ownerWaitsFor.store(index);
    bool ready = false;
    bool wokeWorkers = false;
    for (;;) {
      const SlotState state = StateOf(index);
      if (state == SlotState::kReady && index < produced.load()) {
        ready = true;
        break;
      }
      const bool producedYet = index < produced.load();
      if (!producedYet && producerDone.load()) break;
      // A result being made, or a message being published, wakes the owner.
      if (stopping.load() && state != SlotState::kChecking && state != SlotState::kReady) {
        lock.unlock();
        const bool begunAfter = SettleAfterStop(index);
        lock.lock();
        if (!begunAfter) break;
        continue;
      }
      if (producedYet && state == SlotState::kWaiting) {
        if (runningWorkers.load() == 0) {
          lock.unlock();
          WorkOnOwner(slots[index % window]);
          lock.lock();
          continue;
        }
        // Published since the workers' last wake, which comes a batch at
        // a time: a worker may be asleep on it.
        if (!wokeWorkers && workersWaiting.load() > 0) workerWakes.notify_all();
        wokeWorkers = true;
      }
      ownerWakes.wait(lock);
    }
    ownerWaitsFor.store(kNobody);
    return ready;
  }

  void WorkOnItems() {
    State state;
    if constexpr (PreparedState<State>) {
      if (!state.Prepare()) {
        // Done without, as a refused thread: the owner takes over when no
        // worker is left.
        runningWorkers.fetch_sub(1);
        WakeOwner();
        return;
      }
    }
    while (!stopping.load()) {
      const std::size_t index = next.fetch_add(1);
      if (index >= produced.load() && !WaitForItem(index)) break;
      Slot& slot = slots[index % window];
      if (slot.holds.load() != 2 * index) continue;  // a message: nothing to do
      if (!Begin(slot)) continue;                    // the owner does it
      if (!skipping.load()) slot.result = work(slot.item, state);
      slot.state.store(SlotState::kReady);
      if (ownerWaitsFor.load() == index) WakeOwner();
    }
    if constexpr (HelpingState<State>) {
      if (!stopping.load()) state.WhenIdle();
    }
    runningWorkers.fetch_sub(1);
  }

  // Begun: from here the owner waits for the result even after a stop.
  // False when someone else has begun it.
  static bool Begin(Slot& slot) {
    SlotState expected = SlotState::kWaiting;
    return slot.state.compare_exchange_strong(expected, SlotState::kChecking);
  }

  // With no worker left to do it, the owner does the work of `index` itself.
  void WorkOnOwner(Slot& slot) {
    if (Begin(slot)) WorkHere(slot);
  }

  void WorkHere(Slot& slot) {
    if (!ownerState) ownerState.emplace();
    if (!skipping.load()) slot.result = work(slot.item, *ownerState);
    slot.state.store(SlotState::kReady);
  }

  // After a stop, with the owner at `index`, whose slot nobody works on:
  // the first time, closes every slot from there on that nobody has begun,
  // so that nobody begins it later, and notes the end of those begun, whose
  // results are still to be handed over, in order. The owner itself does
  // the work of a closed item before that end. False when no item from
  // `index` on was begun: the run ends there.
  bool SettleAfterStop(std::size_t index) {
    if (begunEnd == kNobody) {
      begunEnd = index;
      std::size_t made = 0;
      {
        // A slot not made yet holds nothing, and the producer makes no more.
        const std::lock_guard lock(mutex);
        slotsSealed = true;
        made = slots.Made();
      }
      for (std::size_t later = index; later < index + window; ++later) {
        if (later % window < made && !Close(slots[later % window])) begunEnd = later + 1;
      }
    }
    if (index >= begunEnd) return false;
    Slot& slot = slots[index % window];
    if (slot.state.load() == SlotState::kClosed) WorkHere(slot);
    return true;
  }

  // True when the slot is closed: nobody had begun what it holds, if
  // anything. False when a worker has begun it or its result is ready.
  static bool Close(Slot& slot) {
    SlotState state = slot.state.load();
    while (state == SlotState::kFree || state == SlotState::kWaiting) {
      if (slot.state.compare_exchange_weak(state, SlotState::kClosed)) return true;
    }
    return state == SlotState::kClosed;
  }

  // Waits until item `index` is produced; false when it never will be.
  bool WaitForItem(std::size_t index) {
    std::unique_lock lock(mutex);
    workersWaiting.fetch_add(1);
    while (index >= produced.load() && !producerDone.load() && !stopping.load()) {
      workerWakes.wait(lock);
    }
    workersWaiting.fetch_sub(1);
    return index < produced.load() && !stopping.load();
  }

  // Waits until the owner has taken item index - window; false when stopping.
  bool WaitForRoom(std::size_t index) {
    std::unique_lock lock(mutex);
    producerWaiting.store(true);
    while (index >= handedOver.load() + window && !stopping.load()) roomWakes.wait(lock);
    producerWaiting.store(false);
    return !stopping.load();
  }

  void WakeOwner() {
    { const std::lock_guard lock(mutex); }
    ownerWakes.notify_one();
  }

  void WakeWorkers() {
    if (workersWaiting.load() == 0) return;
    { const std::lock_guard lock(mutex); }
    workerWakes.notify_all();
  }

  void WakeProducer() {
    if (!producerWaiting.load()) return;
    { const std::lock_guard lock(mutex); }
    roomWakes.notify_one();
  }

  void Stop() {
    stopping.store(true);
    { const std::lock_guard lock(mutex); }
    ownerWakes.notify_one();
    workerWakes.notify_all();
    roomWakes.notify_one();
  }

  const std::size_t window;
  const std::size_t wakeEvery;
  WorkFn& work;
  Ring slots;
  bool slotsSealed = false;  // under `mutex`: the producer makes no more slots
  RingFeed feed{*this};
  // Theirs, mapped before they start and unmapped after they are joined.
  std::optional<ThreadStacks> stacks;
  std::unique_ptr<Thread[]> threads;  // the producer, then the workers
  const ThreadStarter* startThread = nullptr;
  unsigned wantedWorkers = 0;       // for the producer: workers it may start
  std::optional<State> ownerState;  // for work the owner does itself
  // After a stop, the end of the items begun; only the owner uses it.
  std::size_t begunEnd = kNobody;
  unsigned workers = 0;

  std::atomic<std::size_t> produced{0};       // items and messages in the ring so far
  std::atomic<std::size_t> itemsProduced{0};  // the items among them
  std::atomic<std::size_t> next{0};           // the next item a worker takes
  std::atomic<std::size_t> handedOver{0};     // slots the owner has taken
  std::atomic<std::size_t> ownerWaitsFor{kNobody};
  std::atomic<unsigned> workersWaiting{0};
  std::atomic<unsigned> runningWorkers{0};  // started, and not ended
  std::atomic<bool> producerWaiting{false};
  std::atomic<bool> producerDone{false};
  std::atomic<bool> skipping{false};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable ownerWakes;   // the owner waits here
  std::condition_variable workerWakes;  // workers with no item yet wait here
  std::condition_variable roomWakes;    // the producer waits here for room
};

}  // namespace detail

// Runs `produce(feed)`, which hands items and messages to `feed` in order,
// and for each item `work(item, state)`, with one `State` per thread made
// for it, on any thread, many at once: it must keep nothing but its result
// (and what `state` keeps for the next item). `deliver(index, item, result,
// produced)` and `tell(message)` run on the calling thread only, in the
// order of the feed, each item as soon as every earlier one is known;
// deliver's answer says whether the run goes on.
template <class Item, class Result, class State, class Produce, class Work, class Deliver,
          class Tell>
CheckRun CheckInOrder(const CheckOptions& options, Produce&& produce, Work&& work,
                      Deliver&& deliver, Tell&& tell) {
  static_assert(std::is_default_constructible_v<State>);
  // On a worker thread an exception would end the process, on the calling
  // thread reach the caller: so that every thread count behaves alike, the
  // work tells running out of memory by its result and throws nothing.
  static_assert(std::is_nothrow_invocable_v<Work&, const Item&, State&>,
                "the work must be noexcept");
  if (options.threads > 1) {
    detail::OrderedRun<Item, Result, State, std::remove_reference_t<Work>> run(options.window,
                                                                               work);
    if (run.usable() && run.Start(options, options.threads, produce)) {
      return run.Own(options, deliver, tell);
    }
  }
  detail::PlainFeed<Item, Result, State, std::remove_reference_t<Work>,
                    std::remove_reference_t<Deliver>, std::remove_reference_t<Tell>>
      feed(options, work, deliver, tell);
  produce(feed);
  return feed.Ended();
}

}  // namespace kvz
