#include "cli/interrupts.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "cli/ending_signals.h"

namespace kvz {
namespace {

// The waiting thread needs little stack; a small one also lets it start
// under a tight address-space limit.
constexpr std::size_t kWaiterStack = 256 * 1024;

}  // namespace

Interrupts::Interrupts() {
  taken = EndingSignalsNotIgnored();
  const sigset_t set = taken;
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return;
  signals = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
  stop = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (signals.valid() && stop.valid()) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) == 0) {
      ::pthread_attr_setstacksize(&attributes, kWaiterStack);
      waiting = ::pthread_create(&waiter, &attributes, &Interrupts::WaitFor, this) == 0;
      ::pthread_attr_destroy(&attributes);
    }
    if (waiting) return;
  }
  // Without a way to wait for them, the signals keep their default action.
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Interrupts::~Interrupts() { StopWaiting(); }

void Interrupts::StopWaiting() {
  if (!waiting) return;
  const std::uint64_t one = 1;
  while (::write(stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  ::pthread_join(waiter, nullptr);
  waiting = false;
}

void Interrupts::Defer(std::function<void()> callback) {
  const std::lock_guard lock(mutex);
  deferring = true;
  onSignal = std::move(callback);
}

int Interrupts::Pending() {
  const std::lock_guard lock(mutex);
  return pending;
}

void Interrupts::StopDeferring() {
  int signal = 0;
  {
    const std::lock_guard lock(mutex);
    deferring = false;
    signal = pending;
  }
  if (signal != 0) End(signal);
}

void Interrupts::BeforeEnding(std::function<void()> restore) {
  const std::lock_guard lock(mutex);
  beforeEnding = std::move(restore);
}

void Interrupts::EndIfSignalled() {
  // Once the waiting thread is gone, a signal it did not take stays
  // pending, blocked in every thread.
  StopWaiting();
  int signal = Pending();
  if (signal == 0 && signals.valid()) {
    sigset_t arrived;
    if (::sigpending(&arrived) == 0) {
      for (const int candidate : kEndingSignals) {
        if (sigismember(&arrived, candidate) == 1 && sigismember(&taken, candidate) == 1) {
          signal = candidate;
          break;
        }
      }
    }
  }
  if (signal != 0) End(signal);
}

void Interrupts::End(int signal) {
  std::function<void()> restore;
  {
    const std::lock_guard lock(mutex);
    restore = beforeEnding;
  }
  if (restore) restore();
  EndBy(signal);
}

void* Interrupts::WaitFor(void* self) {
  static_cast<Interrupts*>(self)->Wait();
  return nullptr;
}

void Interrupts::Wait() {
  std::array<pollfd, 2> waits{pollfd{signals.get(), POLLIN, 0}, pollfd{stop.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      GiveBackDefaultAction();
      return;
    }
    if (waits[1].revents != 0) return;
    if (waits[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    std::function<void()> callback;
    bool ending = false;
    {
      const std::lock_guard lock(mutex);
      ending = !deferring;
      if (pending == 0) pending = signal;
      callback = onSignal;
    }
    if (ending) End(signal);
    if (callback) callback();
  }
}

void Interrupts::GiveBackDefaultAction() {
  // The signals stay blocked in every other thread, so one sent to the
  // process comes to this one, which no longer blocks them, and ends the
  // process by its default action. A signal recorded before stays recorded.
  ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
  std::uint64_t count = 0;
  while (::read(stop.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace kvz
