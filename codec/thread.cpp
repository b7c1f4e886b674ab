#include "codec/thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace kvz {

struct Thread::State {
  std::function<void()> body;
  void* mapping = MAP_FAILED;
  std::size_t mapped = 0;
  pthread_t id{};
};

void Thread::Unmap::operator()(State* state) const {
  if (state->mapping != MAP_FAILED) ::munmap(state->mapping, state->mapped);
  delete state;
}

namespace {

// What a thread gets when the defaults cannot be read: the C library's usual.
constexpr std::size_t kFallbackStackSize = std::size_t{8} << 20;

std::size_t RoundUp(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

void* RunBody(void* state) {
  static_cast<std::function<void()>*>(state)->operator()();
  return nullptr;
}

}  // namespace

Thread Thread::Start(std::function<void()> body) noexcept {
  std::unique_ptr<State, Unmap> state(new (std::nothrow) State);
  if (!state) return {};
  state->body = std::move(body);

  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t pageSize = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t stackSize = kFallbackStackSize;
  std::size_t guardSize = pageSize;
  pthread_attr_t defaults;
  if (::pthread_getattr_default_np(&defaults) == 0) {
    ::pthread_attr_getstacksize(&defaults, &stackSize);
    ::pthread_attr_getguardsize(&defaults, &guardSize);
    ::pthread_attr_destroy(&defaults);
  }
  const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  stackSize = RoundUp(stackSize < least ? least : stackSize, pageSize);
  guardSize = RoundUp(guardSize, pageSize);

  // The guard below the stack, which grows down, as the C library places it.
  state->mapped = guardSize + stackSize;
  state->mapping = ::mmap(nullptr, state->mapped, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (state->mapping == MAP_FAILED) return {};
  auto* stack = static_cast<unsigned char*>(state->mapping);
  if (guardSize != 0 && ::mprotect(stack, guardSize, PROT_NONE) != 0) return {};

  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return {};
  const bool set = ::pthread_attr_setstack(&attributes, stack + guardSize, stackSize) == 0;
  const bool started = set && ::pthread_create(&state->id, &attributes, RunBody, &state->body) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!started) return {};
  return Thread(std::move(state));
}

Thread::~Thread() {
  if (joinable()) join();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Thread::join() {
  if (!state_) return;
  ::pthread_join(state_->id, nullptr);
  state_.reset();
}

}  // namespace kvz
