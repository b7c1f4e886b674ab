#include "cli/report_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "cli/planted_link.h"

namespace kvz {
namespace {

constexpr mode_t kNewFileMode = 0666;  // before the umask

}  // namespace

ReportOpen ReportFile::Open(const char* name) {
  lastError = 0;  // an open tried again after a shortage of descriptors
  if (!buffer.Allocate(kBufferSize)) return ReportOpen::kOutOfMemory;
  constexpr int kFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY;
  // A link is followed only once it is known not to be planted; opening it
  // without following first leaves no moment in which one could be put in
  // place of a file or of no file. A link that passes cannot be swapped:
  // it is the user's, or lies where others cannot replace it.
  UniqueFd opened(::open(name, kFlags | O_NOFOLLOW, kNewFileMode));
  if (!opened.valid()) {
    // ELOOP for a link; EACCES where the kernel's protection refused it.
    const int error = errno;
    if ((error == ELOOP || error == EACCES) && IsPlantedLink(name)) {
      return ReportOpen::kPlantedLink;
    }
    if (error != ELOOP) {
      lastError = error;
      return ReportOpen::kFailed;
    }
    opened = UniqueFd(::open(name, kFlags, kNewFileMode));
  }
  if (!opened.valid()) {
    lastError = errno;
    return ReportOpen::kFailed;
  }
  // Locked before it is emptied, so a second run leaves the first one's
  // lines alone. Without locks on this file system the run goes on.
  if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    return ReportOpen::kLocked;
  }
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) {
    lastError = errno;
    return ReportOpen::kFailed;
  }
  // A device or a FIFO (the report led elsewhere by a link) has nothing to
  // empty.
  if (S_ISREG(info.st_mode) && ::ftruncate(opened.get(), 0) != 0) {
    lastError = errno;
    return ReportOpen::kFailed;
  }
  regular = S_ISREG(info.st_mode);
  file = std::move(opened);
  return ReportOpen::kOpened;
}

bool ReportFile::AddLine(std::string_view line) {
  if (lastError != 0) return false;
  if (line.size() > kBufferSize - used && !Flush()) return false;
  if (line.size() > kBufferSize) return WriteAll(line.data(), line.size());
  std::memcpy(buffer.data() + used, line.data(), line.size());
  used += line.size();
  return true;
}

bool ReportFile::Flush() {
  if (lastError != 0) return false;
  const std::size_t size = used;
  used = 0;
  return WriteAll(reinterpret_cast<const char*>(buffer.data()), size);
}

bool ReportFile::Close() {
  const bool flushed = Flush();
  if (file.valid() && ::close(file.Release()) != 0 && lastError == 0) lastError = errno;
  return flushed && lastError == 0;
}

bool ReportFile::WriteAll(const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = ::write(file.get(), bytes + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that takes nothing and reports nothing would repeat for ever.
      lastError = written < 0 ? errno : EIO;
      // A write cut short (a full disk, a size limit) may have left part of
      // a line: the file goes back to its last whole line.
      const std::string_view taken(bytes, done);
      const std::size_t lastEnd = taken.rfind('\n');
      const std::size_t whole = lastEnd == std::string_view::npos ? 0 : lastEnd + 1;
      if (regular && whole < done) {
        ::ftruncate(file.get(), static_cast<off_t>(committed + whole));
      }
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  committed += size;
  return true;
}

}  // namespace kvz
