#pragma once

// Checking one file of a run, on any thread: opened the one way every
// program opens a file, then judged through CheckKVZFile. A shortage of
// descriptors is waited out through the run's DescriptorGate and never
// becomes a verdict.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cli/descriptor_gate.h"
#include "codec/spare_processors.h"
#include "image/kvz_check.h"

namespace kvz {

struct FileCheck {
  CheckResult check;  // the verdict, when the file was opened or refused for itself
  // The errno of a shortage of descriptors that no wait could end: the file
  // was not checked, and the run cannot go on. 0 otherwise.
  int shortage = 0;
};

// A thread's scratch for its checks, set up before its first file, so that
// a thread the address space has no room for does no check at all (the
// engine then does without it) rather than fail one.
struct CheckerState {
  CheckScratch scratch;
  // Takes the window the checks read into: a little more than the piece
  // size, as much as a check grows it to, so that no check allocates.
  bool Prepare() { return scratch.buffer().Allocate(scratch.pieceSize() + kWindowRoom); }
  // With no file left to check, the thread counts ranges of the long
  // streams that other checks have lent the spare processors, in its
  // window: it is running already, where a spare thread may start late.
  void WhenIdle() {
    if (SpareProcessors* spare = scratch.spare()) {
      spare->Help(std::span<std::uint8_t>(scratch.buffer().data(), scratch.buffer().size()));
    }
  }

  static constexpr std::size_t kWindowRoom = 4096;
};

// Of `wanted` checking threads, as many as the address space has room for
// when the process has a limit on it (RLIMIT_AS): each takes its stack of
// `stackSize` bytes and the window of its checks, and room is kept for the
// rest of the run (the window of results, the report, the walk). At least 1.
unsigned CheckersTheAddressSpaceAllows(unsigned wanted, std::size_t stackSize);

// The processors a run's checks may borrow to verify a long stream on
// several at once: those the process may use beyond one, or none when the
// address space is limited (its room is kept for the checking threads).
unsigned ProcessorsToSpare();

// Checks the file open on `fd` (fstat, then CheckKVZFile), naming the kind
// of a file that is no regular file as opening it names it.
CheckResult CheckOpenFile(int fd, CheckScratch& scratch) noexcept;

// Opens `path` below `directoryFd` (AT_FDCWD: the working directory) as
// OpenToLoad does and checks it with `scratch`, the calling thread's own.
FileCheck CheckFileBelow(int directoryFd, std::string_view path, DescriptorGate& gate,
                         CheckScratch& scratch) noexcept;

}  // namespace kvz
