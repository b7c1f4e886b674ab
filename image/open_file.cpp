#include "image/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvz {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int OpenForLoad(int directoryFd, const char* path) {
  return ::openat(directoryFd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool NamesNonRegularFile(int directoryFd, const char* path) {
  struct stat info {};
  return ::fstatat(directoryFd, path, &info, 0) == 0 && !S_ISREG(info.st_mode);
}

}  // namespace kvz
