#include "cli/check_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "image/open_file.h"

namespace kvz {

FileCheck CheckFileBelow(int directoryFd, std::string_view path, DescriptorGate& gate,
                         CheckScratch& scratch) noexcept {
  FileCheck result;
  OpenedFile opened;
  for (;;) {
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
  struct stat info {};
  if (::fstat(opened.file.get(), &info) != 0) {
    result.check.load.status = LoadStatus::kUnreadable;
    result.check.load.systemError = errno;
  } else {
    result.check = CheckKVZFile(opened.file.get(), info, scratch);
  }
  opened.file.Reset();
  gate.Gave();
  return result;
}

}  // namespace kvz
