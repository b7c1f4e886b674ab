#pragma once

// Opening a file to load it: no open may block (a FIFO waits for a writer
// when opened plainly), and symbolic links are followed, so what is opened is
// judged afterwards by its open descriptor.

#include <utility>

namespace kvz {

// Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any.
  void Reset();

 private:
  int fd_ = -1;
};

// openat(directoryFd, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC):
// the descriptor, or -1 with errno set. directoryFd may be AT_FDCWD.
int OpenForLoad(int directoryFd, const char* path);

// Whether `path` (relative to directoryFd, links followed) names something
// that is no regular file. For an open that failed: a socket cannot be
// opened at all (ENXIO), yet it is no unreadable file but one of the kind
// that is never read.
bool NamesNonRegularFile(int directoryFd, const char* path);

}  // namespace kvz
