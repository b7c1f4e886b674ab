#include "cli/parallel_check.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <new>

namespace kvz {

unsigned AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  // A machine with more processors than cpu_set_t holds: ask with a larger mask.
  for (std::size_t cpus = 2 * CPU_SETSIZE; cpus <= (std::size_t{1} << 16); cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, decltype(&::free)> large(CPU_ALLOC(cpus), &::free);
    if (!large) return 1;
    CPU_ZERO_S(size, large.get());
    if (::sched_getaffinity(0, size, large.get()) == 0) {
      return static_cast<unsigned>(std::max(1, CPU_COUNT_S(size, large.get())));
    }
  }
  return 1;
}

bool AddressSpaceLimited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

#if defined(__GLIBC__)
void SettleAllocatorBeforeThreads(ThreadBlocks blocks) {
  // The C library's own limit: 8 heaps a processor on line.
  constexpr long kHeapsPerProcessor = 8;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0)
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::min(online * kHeapsPerProcessor, 1L << 20)));
  // Under an address-space limit the room is worth more than the time.
  if (blocks == ThreadBlocks::kWindowOnly && !AddressSpaceLimited()) {
    // Room for a checking thread's window and a spare thread's scratch in
    // the first growth of the thread's heap, with its small blocks. A heap
    // keeps as much free before it gives pages back, and what it gives back
    // comes off every processor's address translations while the others run.
    constexpr int kHeapPad = 1 << 20;
    ::mallopt(M_TOP_PAD, kHeapPad);
  }
}
#else
void SettleAllocatorBeforeThreads(ThreadBlocks) {}
#endif

Thread StartWorkerThread(std::function<void()> body, ThreadStacks& stacks, ThreadPlace place) {
  sigset_t blocked;
  ::sigfillset(&blocked);
  // Faults of the thread itself must still reach it.
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
    ::sigdelset(&blocked, fault);
  }
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // Refused by address-space or process limits, the run goes on with fewer threads.
  Thread thread = Thread::Start(std::move(body), &stacks, place);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace kvz
