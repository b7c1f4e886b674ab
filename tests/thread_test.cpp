#include "codec/thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace kvz {
namespace {

// Sets the process's default thread stack size for as long as it lives.
class DefaultStackSize {
 public:
  explicit DefaultStackSize(std::size_t size) {
    pthread_attr_t attributes;
    EXPECT_EQ(::pthread_getattr_default_np(&attributes), 0);
    EXPECT_EQ(::pthread_attr_getstacksize(&attributes, &before_), 0);
    EXPECT_EQ(::pthread_attr_setstacksize(&attributes, size), 0);
    EXPECT_EQ(::pthread_setattr_default_np(&attributes), 0);
    ::pthread_attr_destroy(&attributes);
  }
  ~DefaultStackSize() {
    pthread_attr_t attributes;
    ::pthread_getattr_default_np(&attributes);
    ::pthread_attr_setstacksize(&attributes, before_);
    ::pthread_setattr_default_np(&attributes);
    ::pthread_attr_destroy(&attributes);
  }

 private:
  std::size_t before_ = 0;
};

struct Stack {
  std::uintptr_t low = 0;
  std::size_t size = 0;
};

// The stack the calling thread runs on.
Stack OwnStack() {
  Stack stack;
  pthread_attr_t attributes;
  void* low = nullptr;
  if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
    ::pthread_attr_getstack(&attributes, &low, &stack.size);
    ::pthread_attr_destroy(&attributes);
  }
  stack.low = reinterpret_cast<std::uintptr_t>(low);
  return stack;
}

TEST(Thread, RunsOnStacksOfTheDefaultSizeFromItsSetWhileTheyLast) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{3} << 20}) {
    const DefaultStackSize defaults(size);
    ThreadStacks set(2);
    Stack stacks[4];
    {
      // Two from the set, one of its own, and one of its own with no set.
      Thread threads[4];
      for (int i = 0; i < 4; ++i) {
        threads[i] =
            Thread::Start([&stacks, i] { stacks[i] = OwnStack(); }, i < 3 ? &set : nullptr);
        ASSERT_TRUE(threads[i].joinable());
      }
    }
    for (const Stack& stack : stacks) EXPECT_EQ(stack.size, size);
    // The set's stacks lie one guard page apart in one mapping.
    EXPECT_EQ(stacks[1].low - stacks[0].low, size + page);
    for (const int own : {2, 3}) {
      EXPECT_TRUE(stacks[own].low + size <= stacks[0].low ||
                  stacks[own].low >= stacks[1].low + size)
          << own;
    }
  }
}

TEST(Thread, RefusedWhenItsStackCannotBeMapped) {
  // No address space holds a stack this large.
  const DefaultStackSize defaults(std::numeric_limits<std::size_t>::max() / 4 &
                                  ~std::size_t{0xfff});
  ThreadStacks none(2);
  bool ran = false;
  for (ThreadStacks* stacks : {&none, static_cast<ThreadStacks*>(nullptr)}) {
    Thread thread = Thread::Start([&] { ran = true; }, stacks);
    EXPECT_FALSE(thread.joinable());
    thread.join();  // nothing to wait for
  }
  EXPECT_FALSE(ran);
}

TEST(Thread, JoinsTheThreadItHadWhenAssignedOrDestroyed) {
  std::atomic<int> done{0};
  const auto slow = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.fetch_add(1);
  };
  {
    Thread thread = Thread::Start(slow);
    Thread moved = std::move(thread);
    EXPECT_FALSE(thread.joinable());
    ASSERT_TRUE(moved.joinable());
    moved = Thread::Start([] {});
    EXPECT_EQ(done.load(), 1);
    moved = Thread::Start(slow);
  }
  EXPECT_EQ(done.load(), 2);
}

// Kept off its starter's processor only until it runs: the thread then may
// run wherever its starter may, on one processor or several.
TEST(Thread, KeptOffTheCallersProcessorItGetsTheCallersProcessorsBack) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  for (const int wanted : {1, 2}) {
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &chosen);
        ++taken;
      }
    }
    if (taken < wanted) continue;
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof chosen, &chosen), 0);
    cpu_set_t seen;
    CPU_ZERO(&seen);
    Thread thread =
        Thread::Start([&] { ::pthread_getaffinity_np(::pthread_self(), sizeof seen, &seen); },
                      nullptr, ThreadPlace::kOffCaller);
    ASSERT_TRUE(thread.joinable());
    thread.join();
    EXPECT_TRUE(CPU_EQUAL(&seen, &chosen)) << wanted << " processor(s)";
  }
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof all, &all), 0);
}

}  // namespace
}  // namespace kvz
