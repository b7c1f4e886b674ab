#include "codec/thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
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

TEST(Thread, RunsItsBodyOnAStackOfTheDefaultSize) {
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{3} << 20}) {
    const DefaultStackSize defaults(size);
    std::size_t stackSize = 0;
    bool ran = false;
    Thread thread = Thread::Start([&] {
      ran = true;
      pthread_attr_t attributes;
      void* stack = nullptr;
      if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
        ::pthread_attr_getstack(&attributes, &stack, &stackSize);
        ::pthread_attr_destroy(&attributes);
      }
    });
    ASSERT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_TRUE(ran);
    EXPECT_EQ(stackSize, size);
  }
}

TEST(Thread, RefusedWhenItsStackCannotBeMapped) {
  // No address space holds a stack this large.
  const DefaultStackSize defaults(std::numeric_limits<std::size_t>::max() / 2 &
                                  ~std::size_t{0xfff});
  bool ran = false;
  Thread thread = Thread::Start([&] { ran = true; });
  EXPECT_FALSE(thread.joinable());
  thread.join();  // nothing to wait for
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

}  // namespace
}  // namespace kvz
