#pragma once

// Checking one file of a run, on any thread: opened the one way every
// program opens a file, then judged through CheckKVZFile. A shortage of
// descriptors is waited out through the run's DescriptorGate and never
// becomes a verdict.

#include <string_view>

#include "cli/descriptor_gate.h"
#include "image/kvz_check.h"

namespace kvz {

struct FileCheck {
  CheckResult check;  // the verdict, when the file was opened or refused for itself
  // The errno of a shortage of descriptors that no wait could end: the file
  // was not checked, and the run cannot go on. 0 otherwise.
  int shortage = 0;
};

// Checks the file open on `fd` (fstat, then CheckKVZFile), naming the kind
// of a file that is no regular file as opening it names it.
CheckResult CheckOpenFile(int fd, CheckScratch& scratch) noexcept;

// Opens `path` below `directoryFd` (AT_FDCWD: the working directory) as
// OpenToLoad does and checks it with `scratch`, the calling thread's own.
FileCheck CheckFileBelow(int directoryFd, std::string_view path, DescriptorGate& gate,
                         CheckScratch& scratch) noexcept;

}  // namespace kvz
