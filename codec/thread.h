#pragma once

// Threads on stacks their owners map, given back once the threads have
// ended. The C library, when one of its own threads ends, hands the kernel
// back the stack pages the thread touched while the others still run; that
// stops every processor the program runs on to drop its address
// translations, once for each thread (and a virtual machine's processor
// that sleeps must first be woken for it). Each mapping and unmapping also
// holds up the page faults of every thread running, so the stacks of a set
// of threads are mapped together, before they run, and unmapped together.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace kvz {

// Stacks for up to `count` threads in one mapping, each above its guard,
// of the sizes the process's default thread attributes give, unmapped when
// the stacks go: after every thread on them has been joined.
class ThreadStacks {
 public:
  ThreadStacks() = default;  // none
  // Fewer when the mapping cannot be had: none.
  explicit ThreadStacks(unsigned count) noexcept;
  ~ThreadStacks();
  ThreadStacks(const ThreadStacks&) = delete;
  ThreadStacks& operator=(const ThreadStacks&) = delete;

  // The next stack no thread has taken (its lowest byte and its size), from
  // any thread; null when every one is taken.
  void* Take(std::size_t& size) noexcept;

 private:
  unsigned char* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t slot_ = 0;  // a guard and a stack
  std::size_t guard_ = 0;
  unsigned count_ = 0;
  std::atomic<unsigned> taken_{0};
};

// Where a new thread first runs. The system puts it first on the processor
// of the thread that starts it, where it waits while its starter works on,
// for as long as the system lets one thread run before another (2 to 6 ms
// measured here). One kept off that processor until it runs starts at once
// on another, then may run on all of its starter's processors again. Kept
// off for every thread, though, a run of the tree of large files took a
// quarter longer: only a thread started by one that goes on working asks.
enum class ThreadPlace {
  kAny,
  kOffCaller,
};

class Thread {
 public:
  Thread() = default;  // no thread
  // Runs `body` on a new thread, on one of `stacks` while they last, else
  // on a stack mapped for it alone; an empty Thread when the system refuses
  // one (no room for a stack, process limits).
  static Thread Start(std::function<void()> body, ThreadStacks* stacks = nullptr,
                      ThreadPlace place = ThreadPlace::kAny) noexcept;

  // Joins the thread, if any.
  ~Thread();
  Thread(Thread&& other) noexcept = default;
  // Joins the thread this one had first.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return state_ != nullptr; }
  // Waits for the thread to end, then gives back a stack of its own.
  void join();

 private:
  struct State;
  struct Unmap {
    void operator()(State* state) const;
  };
  explicit Thread(std::unique_ptr<State, Unmap> state) : state_(std::move(state)) {}
  static void* Run(void* state);

  std::unique_ptr<State, Unmap> state_;
};

// Starts `body` on a new thread, on one of `stacks` while they last, first
// where `place` says, or gives an empty (not joinable) thread when the
// system refuses one.
using ThreadStarter = std::function<Thread(std::function<void()>, ThreadStacks&, ThreadPlace)>;

}  // namespace kvz
