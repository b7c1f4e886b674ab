#include "image/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace kvz {
namespace {

// A path piece and its terminating zero fit a buffer of PATH_MAX bytes.
constexpr std::size_t kMaxPiece = PATH_MAX - 1;
// Directories on the way are only looked through, never read.
constexpr int kWayFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kLoadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

OpenedFile Unreadable(int error) {
  OpenedFile opened;
  opened.refusal.status = LoadStatus::kUnreadable;
  opened.refusal.systemError = error;
  return opened;
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

OpenedFile OpenToLoad(int directoryFd, std::string_view path) {
  std::array<char, PATH_MAX> piece{};
  UniqueFd way;  // the directory reached so far; `directoryFd` itself at first
  int base = directoryFd;
  while (path.size() > kMaxPiece) {
    // The last separator that leaves a piece short enough.
    const std::size_t cut = path.rfind('/', kMaxPiece);
    if (cut == std::string_view::npos || cut == 0) return Unreadable(ENAMETOOLONG);
    std::memcpy(piece.data(), path.data(), cut);
    piece[cut] = '\0';
    UniqueFd next(::openat(base, piece.data(), kWayFlags));
    if (!next.valid()) return Unreadable(errno);
    way = std::move(next);
    base = way.get();
    path.remove_prefix(cut + 1);
  }
  std::memcpy(piece.data(), path.data(), path.size());
  piece[path.size()] = '\0';
  OpenedFile opened;
  opened.file = UniqueFd(::openat(base, piece.data(), kLoadFlags));
  if (opened.file.valid()) {
    opened.refusal.status = LoadStatus::kOk;
    return opened;
  }
  const int error = errno;
  // A socket cannot be opened at all, yet it is no unreadable file but one
  // of the kind that is never read.
  struct stat info {};
  if (error == ENXIO && ::fstatat(base, piece.data(), &info, 0) == 0 && !S_ISREG(info.st_mode)) {
    opened.refusal.status = LoadStatus::kNotRegular;
    opened.refusal.fileType = info.st_mode & S_IFMT;
    return opened;
  }
  return Unreadable(error);
}

}  // namespace kvz
