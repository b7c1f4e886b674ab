// The engine that does the work of items on worker threads while a producer
// still makes them, and hands results and messages over in order, driven by
// fake producers and fake work whose delays and holds the tests set.

#include "cli/parallel_check.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kvz {
namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  std::size_t item = SIZE_MAX;
  std::thread::id worker;
};

// Counts the work done on each thread; checks that a thread's state is its own.
struct State {
  std::thread::id owner = std::this_thread::get_id();
  std::size_t done = 0;
};

// The order in which the owner saw items ("i<item>") and messages ("m<text>").
struct Seen {
  std::vector<std::string> order;
  bool onCaller = true;
  bool resultsMatch = true;
  std::atomic<bool> statesOwn{true};  // written by the workers
};

// A producer of `count` items, with the message "before <i>" ahead of every
// item whose number `messageEvery` divides (0: none) and "end" after the last.
auto Producer(std::size_t count, std::size_t messageEvery) {
  return [count, messageEvery](Feed<std::size_t>& feed) {
    for (std::size_t i = 0; i < count; ++i) {
      if (messageEvery != 0 && i % messageEvery == 0 && !feed.Tell("before " + std::to_string(i))) {
        return;
      }
      if (!feed.Add(i)) return;
    }
    feed.Tell("end");
  };
}

std::vector<std::string> Expected(std::size_t count, std::size_t messageEvery) {
  std::vector<std::string> order;
  for (std::size_t i = 0; i < count; ++i) {
    if (messageEvery != 0 && i % messageEvery == 0) {
      std::string message = "mbefore ";
      message += std::to_string(i);
      order.push_back(std::move(message));
    }
    std::string item = "i";
    item += std::to_string(i);
    order.push_back(std::move(item));
  }
  order.push_back("mend");
  return order;
}

template <class Produce, class Work>
CheckRun RunAndRecord(const CheckOptions& options, Produce&& produce, Work&& work, Seen& seen,
                      std::size_t stopAfter = SIZE_MAX, Take atStop = Take::kStop) {
  const std::thread::id caller = std::this_thread::get_id();
  std::size_t handed = 0;
  return CheckInOrder<std::size_t, Result, State>(
      options, produce,
      [&](const std::size_t& item, State& state) noexcept {
        if (state.owner != std::this_thread::get_id()) seen.statesOwn.store(false);
        ++state.done;
        return work(item);
      },
      [&](std::size_t index, const std::size_t& item, const Result& result, Produced produced) {
        seen.order.push_back("i" + std::to_string(item));
        seen.onCaller = seen.onCaller && std::this_thread::get_id() == caller;
        seen.resultsMatch =
            seen.resultsMatch && index == item && result.item == item && produced.items > index;
        return ++handed >= stopAfter ? atStop : Take::kGoOn;
      },
      [&](std::string_view message) {
        seen.order.push_back("m" + std::string(message));
        seen.onCaller = seen.onCaller && std::this_thread::get_id() == caller;
      });
}

// Work that takes a random while, each item its own.
auto DelayedWork(unsigned seed) {
  return [seed](std::size_t item) {
    std::minstd_rand rng(seed + static_cast<unsigned>(item));
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    return Result{item, std::this_thread::get_id()};
  };
}

TEST(ParallelCheck, HandsOverInProducedOrderOnTheCallingThreadWhateverTheDelays) {
  struct Case {
    unsigned threads;
    std::size_t count;
    std::size_t messageEvery;
    std::size_t window;
  };
  const Case cases[] = {
      {1, 500, 7, kWindowItems}, {2, 500, 0, kWindowItems}, {8, 3000, 13, kWindowItems},
      {8, 3000, 1, 4},           {64, 3000, 5, 64},         {8, 1, 1, kWindowItems},
      {8, 0, 0, kWindowItems},   {3, 2000, 3, 7},
  };
  for (const Case& c : cases) {
    CheckOptions options;
    options.threads = c.threads;
    options.window = c.window;
    Seen seen;
    const CheckRun run =
        RunAndRecord(options, Producer(c.count, c.messageEvery), DelayedWork(c.threads), seen);
    EXPECT_EQ(run.outcome, CheckOutcome::kComplete) << c.threads;
    EXPECT_EQ(run.handedOver, c.count);
    // A worker for each item, up to the threads asked for; the first comes
    // before any item.
    const auto items = static_cast<unsigned>(std::max<std::size_t>(c.count, 1));
    EXPECT_EQ(run.workers, c.threads == 1 ? 0u : std::min(c.threads, items));
    EXPECT_EQ(seen.order, Expected(c.count, c.messageEvery))
        << c.threads << " threads, window " << c.window;
    EXPECT_TRUE(seen.onCaller);
    EXPECT_TRUE(seen.resultsMatch);
    EXPECT_TRUE(seen.statesOwn.load());
  }
}

TEST(ParallelCheck, TheOwnerKnowsHowFarTheProducerHasCome) {
  // The producer waits for item 2 to be handed over before it makes the
  // rest: item 2 is seen with 3 items produced and the producer going on;
  // the last is seen with all of them produced and the producer ended.
  for (const unsigned threads : {1u, 4u}) {
    CheckOptions options;
    options.threads = threads;
    std::mutex mutex;
    std::condition_variable changed;
    bool twoHandedOver = false;
    std::vector<Produced> seen;
    CheckInOrder<std::size_t, Result, State>(
        options,
        [&](Feed<std::size_t>& feed) {
          for (std::size_t i = 0; i < 3; ++i) feed.Add(i);
          if (threads > 1) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return twoHandedOver; });
          }
          for (std::size_t i = 3; i < 6; ++i) feed.Add(i);
        },
        [](const std::size_t& item, State&) noexcept {
          return Result{item, {}};
        },
        [&](std::size_t index, const std::size_t&, const Result&, Produced produced) {
          seen.push_back(produced);
          if (index == 2) {
            const std::lock_guard lock(mutex);
            twoHandedOver = true;
            changed.notify_all();
          }
          return Take::kGoOn;
        },
        [](std::string_view) {});
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[2].items, 3u);
    EXPECT_FALSE(seen[2].complete);
    if (threads > 1) {
      // The producer may have ended by the time the last is handed over.
      EXPECT_EQ(seen[5].items, 6u);
    }
    for (const Produced& produced : seen) EXPECT_LE(produced.items, 6u);
  }
}

TEST(ParallelCheck, TheProducerRunsAheadOfAHeldItemByOneWindowAtMost) {
  // Item 0 is held until the producer has filled the window (or 20 s have
  // passed), and a little longer: the producer may not have made more
  // meanwhile, and it was told it waits, so that it can give up what
  // others may need.
  constexpr std::size_t kWindow = 256;
  constexpr std::size_t kItems = 5 * kWindow;
  CheckOptions options;
  options.threads = 6;
  options.window = kWindow;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t produced = 0;
  std::size_t producedWhileHeld = 0;
  std::atomic<int> pauses{0};
  Seen seen;
  const CheckRun run = RunAndRecord(
      options,
      [&](Feed<std::size_t>& feed) {
        feed.beforeWait = [&] { pauses.fetch_add(1); };
        for (std::size_t i = 0; i < kItems; ++i) {
          if (!feed.Add(i)) return;
          const std::lock_guard lock(mutex);
          ++produced;
          changed.notify_all();
        }
        feed.Tell("end");
      },
      [&](std::size_t item) {
        if (item == 0) {
          std::unique_lock lock(mutex);
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return produced >= kWindow; });
          changed.wait_for(lock, std::chrono::milliseconds(20), [] { return false; });
          producedWhileHeld = produced;
        }
        return Result{item, {}};
      },
      seen);
  EXPECT_EQ(run.outcome, CheckOutcome::kComplete);
  EXPECT_EQ(producedWhileHeld, kWindow);
  EXPECT_GT(pauses.load(), 0);
  EXPECT_EQ(seen.order, Expected(kItems, 0));
}

TEST(ParallelCheck, OneSlowItemHoldsBackTheLaterResultsOnly) {
  CheckOptions options;
  options.threads = 4;
  std::atomic<std::size_t> doneBeforeFirst{0};
  std::atomic<bool> firstDone{false};
  Seen seen;
  const CheckRun run = RunAndRecord(
      options, Producer(200, 0),
      [&](std::size_t item) {
        if (item == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          firstDone.store(true);
        } else if (!firstDone.load()) {
          doneBeforeFirst.fetch_add(1);
        }
        return Result{item, {}};
      },
      seen);
  EXPECT_EQ(run.outcome, CheckOutcome::kComplete);
  EXPECT_EQ(seen.order, Expected(200, 0));
  EXPECT_GT(doneBeforeFirst.load(), 0u);  // the others did not wait for it
}

TEST(ParallelCheck, SkippingTheRestStillTellsEveryMessage) {
  for (const unsigned threads : {1u, 4u}) {
    CheckOptions options;
    options.threads = threads;
    std::atomic<int> workAfterSkip{0};
    std::atomic<bool> skipped{false};
    Seen seen;
    const CheckRun run = RunAndRecord(
        options, Producer(3000, 100),
        [&](std::size_t item) {
          if (skipped.load() && item > 1500) workAfterSkip.fetch_add(1);
          return Result{item, {}};
        },
        seen, /*stopAfter=*/10, Take::kSkipRest);
    skipped.store(true);
    EXPECT_EQ(run.outcome, CheckOutcome::kComplete) << threads;
    EXPECT_EQ(run.handedOver, 10u);
    std::vector<std::string> expected = Expected(10, 100);
    expected.pop_back();  // "end" comes last
    for (std::size_t i = 100; i < 3000; i += 100)
      expected.push_back("mbefore " + std::to_string(i));
    expected.push_back("mend");
    EXPECT_EQ(seen.order, expected) << threads << " threads";
  }
}

TEST(ParallelCheck, RefusedThreadsMeanFewerWorkersDownToThePlainLoop) {
  // The starter refuses its calls from `from` to `to` - 1. The first worker
  // is started first, then the producer, which starts the others as items
  // come, up to the first refusal.
  struct Case {
    int from, to;
    unsigned workers;
  };
  for (const Case c : {Case{0, 100, 0}, Case{1, 100, 0}, Case{2, 3, 1}, Case{4, 5, 3}}) {
    CheckOptions options;
    options.threads = 8;
    std::atomic<int> calls{0};
    options.startThread = [&](std::function<void()> body, ThreadStacks& stacks, ThreadPlace place) {
      const int call = calls.fetch_add(1);
      if (call >= c.from && call < c.to) return Thread();
      return Thread::Start(std::move(body), &stacks, place);
    };
    Seen seen;
    const CheckRun run = RunAndRecord(options, Producer(400, 9), DelayedWork(3), seen);
    EXPECT_EQ(run.outcome, CheckOutcome::kComplete);
    EXPECT_EQ(run.workers, c.workers) << c.from;
    EXPECT_EQ(seen.order, Expected(400, 9)) << c.from;
  }
}

// A state that only every `kReadyEvery`-th thread could set up (0: none).
template <int kReadyEvery>
struct ScarceState {
  static inline std::atomic<int> made{0};
  bool Prepare() { return kReadyEvery != 0 && made.fetch_add(1) % kReadyEvery == 0; }
};

template <int kReadyEvery>
void RunWithScarceStates(std::size_t& done, std::vector<std::size_t>& order) {
  CheckOptions options;
  options.threads = 6;
  CheckInOrder<std::size_t, Result, ScarceState<kReadyEvery>>(
      options, Producer(500, 0),
      [&](const std::size_t& item, ScarceState<kReadyEvery>&) noexcept {
        return Result{item, std::this_thread::get_id()};
      },
      [&](std::size_t index, const std::size_t&, const Result& result, Produced) {
        order.push_back(index);
        done += result.item == index;
        return Take::kGoOn;
      },
      [](std::string_view) {});
}

TEST(ParallelCheck, WorkersWhoseStateCannotBeSetUpAreDoneWithout) {
  // Some workers, or none, get their state: the others end at once, and with
  // none left the owner does the work itself.
  for (const bool none : {false, true}) {
    std::size_t done = 0;
    std::vector<std::size_t> order;
    if (none) {
      RunWithScarceStates<0>(done, order);
    } else {
      RunWithScarceStates<3>(done, order);
    }
    EXPECT_EQ(done, 500u) << none;
    ASSERT_EQ(order.size(), 500u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  }
}

// Counts the workers that gave their threads over, and lets an item wait
// for the first.
struct HelpingState {
  static inline std::mutex mutex;
  static inline std::condition_variable helped;
  static inline unsigned idle = 0;
  void WhenIdle() {
    {
      const std::lock_guard lock(mutex);
      ++idle;
    }
    helped.notify_all();
  }
};

// A worker with no item left gives its thread over while others still
// work, as a long stream waits for threads to count its ranges: here item 0
// waits for that. (A worker still waiting for items when the run ends has
// nothing to help with, and ends.)
TEST(ParallelCheck, WorkersWithNoItemLeftHelpThoseStillWorking) {
  HelpingState::idle = 0;
  CheckOptions options;
  options.threads = 4;
  bool waitedForHelp = false;
  std::size_t handed = 0;
  const CheckRun run = CheckInOrder<std::size_t, Result, HelpingState>(
      options, Producer(20, 0),
      [&](const std::size_t& item, HelpingState&) noexcept {
        if (item == 0) {
          std::unique_lock lock(HelpingState::mutex);
          waitedForHelp = HelpingState::helped.wait_for(lock, std::chrono::seconds(30),
                                                        [] { return HelpingState::idle > 0; });
        }
        return Result{item, std::this_thread::get_id()};
      },
      [&](std::size_t, const std::size_t&, const Result&, Produced) {
        ++handed;
        return Take::kGoOn;
      },
      [](std::string_view) {});
  EXPECT_TRUE(waitedForHelp);
  EXPECT_EQ(handed, 20u);
  EXPECT_GT(run.workers, 1u);
  EXPECT_LE(HelpingState::idle, run.workers);
}

TEST(ParallelCheck, AStopHandsOverEveryItemBegunAndBeginsNoMore) {
  // The stop comes from the owner itself (while it hands item 3 over) or
  // from another thread while the owner waits for item 5, which is held
  // until then. Every item whose work was begun is handed over, in order,
  // and nothing else; the producer is told to end.
  constexpr std::size_t kItems = 20000;
  enum When { kHandingOverThree, kElsewhere };
  for (const unsigned threads : {1u, 4u}) {
    for (const When when : {kHandingOverThree, kElsewhere}) {
      const bool fromElsewhere = when == kElsewhere;
      std::stop_source stop;
      CheckOptions options;
      options.threads = threads;
      options.stop = stop.get_token();
      std::mutex mutex;
      std::condition_variable changed;
      bool fourHandedOver = false;
      std::vector<bool> begun(kItems, false);
      std::atomic<bool> producerRefused{false};
      std::jthread requester;
      if (fromElsewhere) {
        requester = std::jthread([&] {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return fourHandedOver; });
          stop.request_stop();
          changed.notify_all();
        });
      }
      std::vector<std::size_t> order;
      const CheckRun run = CheckInOrder<std::size_t, Result, State>(
          options,
          [&](Feed<std::size_t>& feed) {
            for (std::size_t i = 0; i < kItems; ++i) {
              if (!feed.Add(i)) {
                producerRefused.store(true);
                return;
              }
            }
          },
          [&](const std::size_t& item, State&) noexcept {
            {
              std::unique_lock lock(mutex);
              begun[item] = true;
              if (fromElsewhere && item == 5) {
                changed.wait(lock, [&] { return stop.stop_requested(); });
              }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            return Result{item, {}};
          },
          [&](std::size_t index, const std::size_t&, const Result&, Produced) {
            order.push_back(index);
            if (when == kHandingOverThree && index == 3) stop.request_stop();
            if (index == 4) {
              const std::lock_guard lock(mutex);
              fourHandedOver = true;
              changed.notify_all();
            }
            return Take::kGoOn;
          },
          [](std::string_view) {});
      requester = std::jthread();
      EXPECT_EQ(run.outcome, CheckOutcome::kStopped);
      std::vector<std::size_t> all(run.handedOver);
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
      EXPECT_EQ(order, all) << threads << " threads";
      // Item 5 waits for the stop, and is handed over when it was begun first.
      const std::size_t least = when == kHandingOverThree ? 4 : 5;
      EXPECT_GE(run.handedOver, least) << threads << " threads";
      EXPECT_LT(run.handedOver, kItems / 2);
      if (threads == 1 && when == kHandingOverThree) {
        EXPECT_EQ(run.handedOver, 4u);
      }
      EXPECT_TRUE(producerRefused.load());
      std::vector<bool> expected(kItems, false);
      std::fill_n(expected.begin(), run.handedOver, true);
      EXPECT_EQ(begun, expected) << threads << " threads, case " << when;
    }
  }
}

TEST(ParallelCheck, ProcessorsFollowTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  const unsigned all = AvailableProcessors();
  EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&original)));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &original)) cpus.push_back(cpu);
  }
  for (std::size_t take = 1; take <= cpus.size(); ++take) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < take; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(AvailableProcessors(), take);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
}

TEST(ParallelCheck, WorkersStartWithAsynchronousSignalsBlocked) {
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  ASSERT_FALSE(sigismember(&before, SIGINT));
  sigset_t inWorker;
  ThreadStacks none;
  Thread worker = StartWorkerThread([&] { ::pthread_sigmask(SIG_SETMASK, nullptr, &inWorker); },
                                    none, ThreadPlace::kAny);
  ASSERT_TRUE(worker.joinable());
  worker.join();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) EXPECT_TRUE(sigismember(&inWorker, signal));
  EXPECT_FALSE(sigismember(&inWorker, SIGSEGV));
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_FALSE(sigismember(&after, SIGINT));  // the caller's mask is as it was
}

}  // namespace
}  // namespace kvz
