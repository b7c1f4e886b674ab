/*
 * Sizes a run's checking threads to the address space limit and checks single files with a
 * caller's scratch. CheckFileBelow opens a file, counts its descriptor in the shared gate while
 * CheckOpenFile judges it, then gives it back. An open that fails for want of descriptors is
 * retried for as long as the gate allows.
 */
#include "cli/check_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cli/parallel_check.h"
#include "image/open_file.h"

namespace kvz {
namespace {

// Kept for what the run holds beside its checking threads.
constexpr std::size_t kRoomBesideCheckers = std::size_t{6} << 20;
// What a thread takes beyond its stack and its window: its guard page,
// its thread-local storage, the allocator's bookkeeping.
constexpr std::size_t kThreadOverhead = std::size_t{64} << 10;

// The address space the process maps now, from /proc/self/statm; 0 when unknown.
std::size_t MappedNow() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  const bool read = std::fscanf(statm, "%lu", &pages) == 1;
  std::fclose(statm);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  return read && pageSize > 0 ? pages * static_cast<std::size_t>(pageSize) : 0;
}

}  // namespace

unsigned CheckersTheAddressSpaceAllows(unsigned wanted, std::size_t stackSize) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t mapped = MappedNow();
  const auto total = static_cast<std::size_t>(limit.rlim_cur);
  // An unknown mapping counts as no room. This test also keeps the unsigned subtraction below from
  // wrapping.
  if (mapped == 0 || mapped + kRoomBesideCheckers >= total) return 1;
  const std::size_t perChecker =
      stackSize + kCheckPieceSize + CheckerState::kWindowRoom + kThreadOverhead;
  const std::size_t room = (total - mapped - kRoomBesideCheckers) / perChecker;
  // With room for 11 and 8 wanted the result is 8; with room for 0 it is 1. A `wanted` of 0
  // becomes 1, since clamp needs its upper bound no lower than its lower one.
  return static_cast<unsigned>(std::clamp<std::size_t>(room, 1, wanted == 0 ? 1 : wanted));
}

unsigned ProcessorsToSpare() {
  if (AddressSpaceLimited()) return 0;
  return AvailableProcessors() - 1;
}

CheckResult CheckOpenFile(int fd, CheckScratch& scratch) noexcept {
  CheckResult check;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    check.load.status = LoadStatus::kUnreadable;
    check.load.systemError = errno;
    return check;
  }
  check = CheckKVZFile(fd, info, scratch);
  if (check.load.status == LoadStatus::kNotRegular) check.load.fileType = info.st_mode & S_IFMT;
  return check;
}

FileCheck CheckFileBelow(int directoryFd, std::string_view path, DescriptorGate& gate,
                         CheckScratch& scratch) noexcept {
  FileCheck result;
  OpenedFile opened;
  for (;;) {
    // Taken before the open, so that a close between the failed open and the wait changes the
    // count and AwaitClose returns at once instead of missing it.
    const std::uint64_t ticket = gate.Ticket();
    opened = OpenToLoad(directoryFd, path);
    if (opened.file.valid() || !IsDescriptorShortage(opened.refusal.systemError)) break;
    if (!gate.AwaitClose(ticket)) {
      result.shortage = opened.refusal.systemError;
      return result;
    }
  }
  if (!opened.file.valid()) {
    result.check.load = opened.refusal;
    return result;
  }
  gate.Took();
  result.check = CheckOpenFile(opened.file.get(), scratch);
  // Closed before Gave wakes the waiters, so that their retry can find the descriptor free.
  opened.file.Reset();
  gate.Gave();
  return result;
}

}  // namespace kvz
