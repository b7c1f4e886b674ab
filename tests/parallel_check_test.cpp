// The engine that loads on worker threads and hands verdicts over in order,
// driven by fake loads whose delays, memory needs and failures the tests set.

#include "kvzbatch/parallel_check.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kvz {
namespace {

struct Verdict {
  std::size_t index = 0;
  std::uint32_t pixels = 0;
};

// What one run handed over, and on which threads.
struct Handed {
  std::vector<std::size_t> order;
  bool onCaller = true;
  bool verdictsMatch = true;
};

template <class Load>
CheckRun RunAndRecord(std::size_t count, const CheckOptions& options, Load&& load, Handed& handed,
                      std::size_t stopAfter = SIZE_MAX) {
  const std::thread::id caller = std::this_thread::get_id();
  return CheckInOrder<Verdict>(count, options, load, [&](std::size_t index, const Verdict& v) {
    handed.order.push_back(index);
    handed.onCaller = handed.onCaller && std::this_thread::get_id() == caller;
    handed.verdictsMatch = handed.verdictsMatch && v.index == index && v.pixels == index * 3;
    return handed.order.size() < stopAfter;
  });
}

std::vector<std::size_t> Iota(std::size_t count) {
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  return all;
}

// Loads that take a random while, each item its own.
auto DelayedLoad(unsigned seed) {
  return [seed](std::size_t index, ItemContext&) noexcept -> std::optional<Verdict> {
    std::minstd_rand rng(seed + static_cast<unsigned>(index));
    if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    return Verdict{index, static_cast<std::uint32_t>(index * 3)};
  };
}

TEST(ParallelCheck, HandsOverInListOrderOnTheCallingThreadWhateverTheDelays) {
  struct Case {
    unsigned threads;
    std::size_t count;
    unsigned workers;  // worker threads expected to run
  };
  const Case cases[] = {
      {1, 500, 0}, {2, 500, 2}, {8, 3000, 8}, {64, 3000, 64}, {8, 1, 0}, {8, 0, 0}, {8, 5, 5},
  };
  for (const Case& c : cases) {
    CheckOptions options;
    options.threads = c.threads;
    Handed handed;
    int started = 0;
    bool handedBeforeStarted = false;
    options.started = [&] {
      ++started;
      handedBeforeStarted = !handed.order.empty();
    };
    const CheckRun run = RunAndRecord(c.count, options, DelayedLoad(c.threads), handed);
    EXPECT_EQ(started, 1);
    EXPECT_FALSE(handedBeforeStarted);
    EXPECT_EQ(run.outcome, CheckOutcome::kComplete) << c.threads;
    EXPECT_EQ(run.handedOver, c.count);
    EXPECT_EQ(run.workers, c.workers);
    EXPECT_EQ(handed.order, Iota(c.count)) << c.threads << " threads";
    EXPECT_TRUE(handed.onCaller);
    EXPECT_TRUE(handed.verdictsMatch);
  }
}

TEST(ParallelCheck, OneSlowItemHoldsBackTheLaterLinesOnly) {
  // Item 0 takes long while the others fly past it: nothing is handed over
  // early, and once item 0 is known the rest follows in order.
  CheckOptions options;
  options.threads = 4;
  std::atomic<std::size_t> loadedBeforeFirst{0};
  std::atomic<bool> firstDone{false};
  Handed handed;
  const CheckRun run = RunAndRecord(
      200, options,
      [&](std::size_t index, ItemContext&) noexcept -> std::optional<Verdict> {
        if (index == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          firstDone.store(true);
        } else if (!firstDone.load()) {
          loadedBeforeFirst.fetch_add(1);
        }
        return Verdict{index, static_cast<std::uint32_t>(index * 3)};
      },
      handed);
  EXPECT_EQ(run.outcome, CheckOutcome::kComplete);
  EXPECT_EQ(handed.order, Iota(200));
  EXPECT_GT(loadedBeforeFirst.load(), 0u);  // the others did not wait for it
}

TEST(ParallelCheck, WorkersRunAheadOfAHeldItemByOneWindowAtMost) {
  // Item 0 is held until the others have filled the window (or 20 s have
  // passed), and a little longer: no item past the window may be begun
  // meanwhile, and once item 0 is known the rest follows.
  constexpr std::size_t kItems = kWindowItems + 5000;
  CheckOptions options;
  options.threads = 6;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t begun = 0;
  std::size_t begunWhileHeld = 0;
  Handed handed;
  const CheckRun run = RunAndRecord(
      kItems, options,
      [&](std::size_t index, ItemContext&) noexcept -> std::optional<Verdict> {
        std::unique_lock lock(mutex);
        ++begun;
        changed.notify_all();
        if (index == 0) {
          changed.wait_for(lock, std::chrono::seconds(20), [&] { return begun >= kWindowItems; });
          changed.wait_for(lock, std::chrono::milliseconds(20), [] { return false; });
          begunWhileHeld = begun;
        }
        return Verdict{index, static_cast<std::uint32_t>(index * 3)};
      },
      handed);
  EXPECT_EQ(run.outcome, CheckOutcome::kComplete);
  EXPECT_EQ(begunWhileHeld, kWindowItems);
  EXPECT_EQ(handed.order, Iota(kItems));
  EXPECT_TRUE(handed.verdictsMatch);
}

TEST(ParallelCheck, OutOfMemoryStopsAfterEveryEarlierItem) {
  for (const unsigned threads : {1u, 2u, 8u}) {
    CheckOptions options;
    options.threads = threads;
    std::atomic<int> attempts{0};
    Handed handed;
    const CheckRun run = RunAndRecord(
        1000, options,
        [&](std::size_t index, ItemContext& context) noexcept -> std::optional<Verdict> {
          context.Reserve(100);
          if (index == 400) {
            attempts.fetch_add(1);
            return std::nullopt;
          }
          return DelayedLoad(threads)(index, context);
        },
        handed);
    EXPECT_EQ(run.outcome, CheckOutcome::kOutOfMemory) << threads;
    EXPECT_EQ(run.handedOver, 400u);
    EXPECT_EQ(handed.order, Iota(400)) << threads;
    // With workers the owner tries the item once more on its own first.
    EXPECT_EQ(attempts.load(), threads == 1 ? 1 : 2);
  }
}

TEST(ParallelCheck, AnItemShortOfMemoryBesideOthersIsLoadedAgainAlone) {
  CheckOptions options;
  options.threads = 8;
  std::atomic<int> inFlight{0};
  std::atomic<int> attempts{0};
  std::atomic<bool> retriedAlone{false};
  Handed handed;
  const CheckRun run = RunAndRecord(
      2000, options,
      [&](std::size_t index, ItemContext& context) noexcept -> std::optional<Verdict> {
        if (!context.Reserve(1000)) return std::nullopt;
        const int beside = inFlight.fetch_add(1);
        std::optional<Verdict> verdict = Verdict{index, static_cast<std::uint32_t>(index * 3)};
        if (index == 777 && attempts.fetch_add(1) == 0) {
          verdict.reset();  // the first try runs out
        } else if (index == 777) {
          retriedAlone.store(beside == 0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        inFlight.fetch_sub(1);
        return verdict;
      },
      handed);
  EXPECT_EQ(run.outcome, CheckOutcome::kComplete);
  EXPECT_EQ(handed.order, Iota(2000));
  EXPECT_TRUE(handed.verdictsMatch);
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_TRUE(retriedAlone.load());
}

TEST(ParallelCheck, BytesInFlightStayWithinTheBudget) {
  // Sizes from tiny to twice the budget; the largest must run alone.
  constexpr std::uint64_t kBudget = 1000;
  for (const unsigned threads : {2u, 16u}) {
    CheckOptions options;
    options.threads = threads;
    options.bytesInFlight = kBudget;
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> mostHeld{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> largeBesideOthers{0};
    std::atomic<int> largeLoads{0};
    Handed handed;
    const CheckRun run = RunAndRecord(
        3000, options,
        [&](std::size_t index, ItemContext& context) noexcept -> std::optional<Verdict> {
          std::minstd_rand rng(static_cast<unsigned>(index));
          const std::uint64_t bytes = rng() % 50 == 0 ? kBudget + rng() % kBudget : 1 + rng() % 400;
          // A first, smaller guess is replaced by the real figure.
          if (!context.Reserve(bytes / 2) || !context.Reserve(bytes)) return std::nullopt;
          const int beside = inFlight.fetch_add(1);
          const std::uint64_t counted = std::min(bytes, kBudget);
          const std::uint64_t now = held.fetch_add(counted) + counted;
          std::uint64_t most = mostHeld.load();
          while (now > most && !mostHeld.compare_exchange_weak(most, now)) {
          }
          if (bytes >= kBudget) {
            largeLoads.fetch_add(1);
            if (beside != 0) largeBesideOthers.fetch_add(1);
          }
          if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
          held.fetch_sub(counted);
          inFlight.fetch_sub(1);
          return Verdict{index, static_cast<std::uint32_t>(index * 3)};
        },
        handed);
    EXPECT_EQ(run.outcome, CheckOutcome::kComplete);
    EXPECT_EQ(handed.order, Iota(3000));
    EXPECT_LE(mostHeld.load(), kBudget);  // a large item counts as the whole budget
    EXPECT_GT(largeLoads.load(), 0);
    EXPECT_EQ(largeBesideOthers.load(), 0) << threads << " threads";
  }
}

TEST(ParallelCheck, SmallItemsTogetherNeverExceedTheBudget) {
  CheckOptions options;
  options.threads = 12;
  options.bytesInFlight = 1000;
  std::atomic<std::uint64_t> held{0};
  std::atomic<bool> exceeded{false};
  std::atomic<int> mostInFlight{0};
  std::atomic<int> inFlight{0};
  // The first three loads to hold their bytes meet before any lets go: three
  // fit at once, and so three are seen at once whatever the scheduling.
  std::mutex mutex;
  std::condition_variable met;
  int arrived = 0;
  bool allMet = true;
  Handed handed;
  RunAndRecord(
      2000, options,
      [&](std::size_t index, ItemContext& context) noexcept -> std::optional<Verdict> {
        if (!context.Reserve(300)) return std::nullopt;
        if (held.fetch_add(300) + 300 > 1000) exceeded.store(true);
        const int now = inFlight.fetch_add(1) + 1;
        int most = mostInFlight.load();
        while (now > most && !mostInFlight.compare_exchange_weak(most, now)) {
        }
        {
          std::unique_lock lock(mutex);
          if (arrived < 3 && ++arrived <= 3) {
            met.notify_all();
            // A budget that let fewer than three in would leave this to time out.
            if (!met.wait_for(lock, std::chrono::seconds(60), [&] { return arrived == 3; })) {
              allMet = false;
            }
          }
        }
        inFlight.fetch_sub(1);
        held.fetch_sub(300);
        return Verdict{index, static_cast<std::uint32_t>(index * 3)};
      },
      handed);
  EXPECT_EQ(handed.order, Iota(2000));
  EXPECT_FALSE(exceeded.load());
  EXPECT_TRUE(allMet);
  EXPECT_EQ(mostInFlight.load(), 3);  // three fit, and no more ran at once
}

TEST(ParallelCheck, RefusedThreadsMeanFewerWorkersDownToThePlainLoop) {
  for (const unsigned granted : {0u, 1u, 3u}) {
    std::atomic<unsigned> asked{0};
    CheckOptions options;
    options.threads = 8;
    options.startThread = [&](std::function<void()> body) {
      if (asked.fetch_add(1) >= granted) return std::jthread();
      return StartWorkerThread(std::move(body));
    };
    std::mutex mutex;
    std::vector<std::thread::id> loaders;
    Handed handed;
    const CheckRun run = RunAndRecord(
        600, options,
        [&](std::size_t index, ItemContext& context) noexcept -> std::optional<Verdict> {
          {
            const std::lock_guard lock(mutex);
            loaders.push_back(std::this_thread::get_id());
          }
          return DelayedLoad(granted)(index, context);
        },
        handed);
    EXPECT_EQ(run.outcome, CheckOutcome::kComplete);
    EXPECT_EQ(run.workers, granted);
    EXPECT_EQ(handed.order, Iota(600)) << granted;
    EXPECT_EQ(asked.load(), granted + 1);  // the first refusal ends the asking
    if (granted == 0) {
      for (const std::thread::id id : loaders) EXPECT_EQ(id, std::this_thread::get_id());
    } else {
      for (const std::thread::id id : loaders) EXPECT_NE(id, std::this_thread::get_id());
    }
  }
}

TEST(ParallelCheck, StoppingEndsTheRunWithoutLoadingTheRest) {
  for (const unsigned threads : {1u, 4u}) {
    CheckOptions options;
    options.threads = threads;
    options.bytesInFlight = 100;
    std::atomic<int> loads{0};
    Handed handed;
    const CheckRun run = RunAndRecord(
        20000, options,
        [&](std::size_t index, ItemContext& context) noexcept -> std::optional<Verdict> {
          loads.fetch_add(1);
          // Every item needs the whole budget, so workers queue for it.
          if (!context.Reserve(100)) return std::nullopt;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          return Verdict{index, static_cast<std::uint32_t>(index * 3)};
        },
        handed, /*stopAfter=*/10);
    EXPECT_EQ(run.outcome, CheckOutcome::kStopped);
    EXPECT_EQ(run.handedOver, 10u);
    EXPECT_EQ(handed.order, Iota(10));
    EXPECT_LT(loads.load(), 2000) << threads;
  }
}

TEST(ParallelCheck, AStopHandsOverEveryItemBegunAndBeginsNoMore) {
  // The stop comes from the owner itself (while it hands item 3 over, or as
  // soon as the run is under way) or from another thread while the owner
  // waits for item 5, which is held until then. Every item a load was begun
  // for is handed over, in order, and nothing else.
  constexpr std::size_t kItems = 20000;
  enum When { kHandingOverThree, kElsewhere, kUnderWay };
  for (const unsigned threads : {1u, 4u}) {
    for (const When when : {kHandingOverThree, kElsewhere, kUnderWay}) {
      const bool fromElsewhere = when == kElsewhere;
      std::stop_source stop;
      CheckOptions options;
      options.threads = threads;
      options.stop = stop.get_token();
      if (when == kUnderWay) options.started = [&] { stop.request_stop(); };
      std::mutex mutex;
      std::condition_variable changed;
      bool fourHandedOver = false;
      std::vector<bool> begun(kItems, false);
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
      const CheckRun run = CheckInOrder<Verdict>(
          kItems, options,
          [&](std::size_t index, ItemContext&) noexcept -> std::optional<Verdict> {
            {
              std::unique_lock lock(mutex);
              begun[index] = true;
              if (fromElsewhere && index == 5) {
                changed.wait(lock, [&] { return stop.stop_requested(); });
              }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            return Verdict{index, static_cast<std::uint32_t>(index * 3)};
          },
          [&](std::size_t index, const Verdict&) {
            order.push_back(index);
            if (when == kHandingOverThree && index == 3) stop.request_stop();
            if (index == 4) {
              const std::lock_guard lock(mutex);
              fourHandedOver = true;
              changed.notify_all();
            }
            return true;
          });
      requester = std::jthread();
      EXPECT_EQ(run.outcome, CheckOutcome::kStopped);
      EXPECT_EQ(order, Iota(run.handedOver)) << threads << " threads";
      // Under way, workers have begun the first item; one thread has not.
      const std::size_t least[] = {4, 5, threads == 1 ? 0u : 1u};
      EXPECT_GE(run.handedOver, least[when]) << threads << " threads";
      EXPECT_LT(run.handedOver, kItems / 2);
      if (threads == 1 && when != kElsewhere) {
        EXPECT_EQ(run.handedOver, least[when]);
      }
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
  std::jthread worker =
      StartWorkerThread([&] { ::pthread_sigmask(SIG_SETMASK, nullptr, &inWorker); });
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
