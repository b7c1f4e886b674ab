/*
 * Starts POSIX threads on stacks mapped here and keeps each mapping until its thread has been
 * joined. Thread::Start fills a heap State, picks a stack from the shared ThreadStacks or maps
 * one, and hands Run a bare pointer to that State. The Thread object owns the State meanwhile, so
 * it has to join before letting go of it. Stacks taken from a ThreadStacks are not owned by the
 * State, so that object must outlive the join.
 */
#include "codec/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

namespace kvz {
namespace {

// What a thread gets when the defaults cannot be read: the C library's usual.
constexpr std::size_t kFallbackStackSize = std::size_t{8} << 20;

// Multiples of `unit` stay as they are: with 4096, 8192 stays 8192 and 10000 becomes 12288.
std::size_t RoundUp(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

struct StackSizes {
  std::size_t stack;
  std::size_t guard;
};

// Those of the process's default thread attributes, in whole pages.
StackSizes DefaultStackSizes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  StackSizes sizes{kFallbackStackSize, pageSize};
  pthread_attr_t defaults;
  if (::pthread_getattr_default_np(&defaults) == 0) {
    ::pthread_attr_getstacksize(&defaults, &sizes.stack);
    ::pthread_attr_getguardsize(&defaults, &sizes.guard);
    ::pthread_attr_destroy(&defaults);
  }
  // pthread_attr_setstack refuses a stack below this minimum. Whole pages keep every guard in a
  // row of slots on a page boundary, as mprotect needs.
  const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  sizes.stack = RoundUp(sizes.stack < least ? least : sizes.stack, pageSize);
  sizes.guard = RoundUp(sizes.guard, pageSize);
  return sizes;
}

// `count` guards, each with a stack above it, as the C library places a
// stack that grows down; null when the mapping cannot be had.
unsigned char* MapStacks(const StackSizes& sizes, std::size_t count) {
  const std::size_t slot = sizes.guard + sizes.stack;
  // Dividing first keeps slot * count from wrapping round to a small mapping.
  if (count == 0 || slot > SIZE_MAX / count) return nullptr;
  void* mapping = ::mmap(nullptr, slot * count, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  auto* stacks = static_cast<unsigned char*>(mapping);
  // The guard is the low end of each slot, where a stack growing down runs out. A guard size of 0
  // skips the loop.
  for (std::size_t i = 0; sizes.guard != 0 && i < count; ++i) {
    if (::mprotect(stacks + i * slot, sizes.guard, PROT_NONE) != 0) {
      ::munmap(mapping, slot * count);
      return nullptr;
    }
  }
  return stacks;
}

}  // namespace

ThreadStacks::ThreadStacks(unsigned count) noexcept {
  const StackSizes sizes = DefaultStackSizes();
  mapping_ = MapStacks(sizes, count);
  // The members keep their zeros, so Take finds count_ at 0 and the destructor unmaps nothing.
  if (mapping_ == nullptr) return;
  slot_ = sizes.guard + sizes.stack;
  guard_ = sizes.guard;
  mapped_ = slot_ * count;
  count_ = count;
}

ThreadStacks::~ThreadStacks() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapped_);
}

void* ThreadStacks::Take(std::size_t& size) noexcept {
  unsigned index = taken_.load(std::memory_order_relaxed);
  // A failed exchange reloads `index`, so the bound is checked again and taken_ never passes
  // count_. Relaxed order is enough, as only the index has to be unique.
  do {
    if (index >= count_) return nullptr;
  } while (!taken_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed));
  size = slot_ - guard_;
  return mapping_ + index * slot_ + guard_;
}

struct Thread::State {
  std::function<void()> body;
  unsigned char* mapping = nullptr;  // a stack of the thread's own, with its guard
  std::size_t mapped = 0;
  pthread_t id{};
  // The processors the starter may run on, which the thread takes back
  // when it starts on one of the others.
  cpu_set_t processors{};
  bool keptOff = false;
};

void* Thread::Run(void* state) {
  auto& own = *static_cast<State*>(state);
  // Done before the body runs, so that threads the body starts inherit the full set too.
  if (own.keptOff) {
    ::pthread_setaffinity_np(::pthread_self(), sizeof own.processors, &own.processors);
  }
  own.body();
  return nullptr;
}

// Also runs when Start gives up, before any thread exists. `mapping` is null for a stack that
// belongs to a ThreadStacks.
void Thread::Unmap::operator()(State* state) const {
  if (state->mapping != nullptr) ::munmap(state->mapping, state->mapped);
  delete state;
}

Thread Thread::Start(std::function<void()> body, ThreadStacks* stacks, ThreadPlace place) noexcept {
  std::unique_ptr<State, Unmap> state(new (std::nothrow) State);
  if (!state) return {};
  state->body = std::move(body);

  std::size_t stackSize = 0;
  void* stack = stacks != nullptr ? stacks->Take(stackSize) : nullptr;
  if (stack == nullptr) {
    const StackSizes sizes = DefaultStackSizes();
    state->mapping = MapStacks(sizes, 1);
    if (state->mapping == nullptr) return {};
    state->mapped = sizes.guard + sizes.stack;
    stack = state->mapping + sizes.guard;
    stackSize = sizes.stack;
  }

  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return {};
  const bool set = ::pthread_attr_setstack(&attributes, stack, stackSize) == 0;
  const int here = place == ThreadPlace::kOffCaller ? ::sched_getcpu() : -1;
  // At least one other processor must remain, or the set would be empty. A starter on 2 of {0, 1,
  // 2, 3} gives the thread {0, 1, 3}.
  if (here >= 0 && ::sched_getaffinity(0, sizeof state->processors, &state->processors) == 0 &&
      CPU_ISSET(here, &state->processors) && CPU_COUNT(&state->processors) > 1) {
    cpu_set_t others = state->processors;
    CPU_CLR(here, &others);
    state->keptOff = ::pthread_attr_setaffinity_np(&attributes, sizeof others, &others) == 0;
  }
  // Run reads the State from here on, so keptOff and the body are set before this call.
  const bool started = set && ::pthread_create(&state->id, &attributes, Run, state.get()) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!started) return {};
  return Thread(std::move(state));
}

Thread::~Thread() {
  if (joinable()) join();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Replacing state_ first would unmap the stack of a thread still running on it.
    if (joinable()) join();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Thread::join() {
  if (!state_) return;
  ::pthread_join(state_->id, nullptr);
  // Only after the wait, as this frees the State and any stack of its own; a second join then
  // returns at once.
  state_.reset();
}

}  // namespace kvz
