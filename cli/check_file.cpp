#include "cli/check_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "image/open_file.h"

namespace kvz {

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
  opened.file.Reset();
  gate.Gave();
  return result;
}

}  // namespace kvz
