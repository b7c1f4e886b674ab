#include "cli/descriptor_gate.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace kvz {
namespace {

// Taken for the open-file limit when the process has none.
constexpr unsigned long kNoLimit = 1UL << 20;

}  // namespace

bool IsDescriptorShortage(int error) { return error == EMFILE || error == ENFILE; }

unsigned long OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > kNoLimit) {
    return kNoLimit;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

unsigned long SpareDescriptors() {
  const unsigned long limit = OpenFileLimit();
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return limit;
  unsigned long open = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(listing);
  // The listing's own descriptor was among those counted.
  open = open > 0 ? open - 1 : 0;
  return open < limit ? limit - open : 0;
}

void DescriptorGate::Gave(int count) {
  held.fetch_sub(count);
  closes.fetch_add(1);
  // A waiter counts itself under the mutex before it looks at `closes`, so
  // either it sees this close or this sees it waiting.
  if (waiters.load() == 0) return;
  { const std::lock_guard lock(mutex); }
  closed.notify_all();
}

bool DescriptorGate::AwaitClose(std::uint64_t ticket, int ownHeld) {
  if (releaseOnThisThread) releaseOnThisThread();
  std::unique_lock lock(mutex);
  waiters.fetch_add(1);
  releaseWanted.store(true, std::memory_order_relaxed);
  while (closes.load() == ticket && held.load() > ownHeld) closed.wait(lock);
  waiters.fetch_sub(1);
  return closes.load() != ticket;
}

}  // namespace kvz
