/*
 * Copies standard input chunk by chunk into a memory file and rewinds it for the caller. A failed
 * step gives an invalid descriptor with its errno in `error`.
 */
#include "kvzinfo/standard_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "image/image_file.h"

namespace kvz {
namespace {

constexpr std::size_t kChunk = 1 << 16;

// Writes all of `bytes` to `descriptor`: 0 or the errno of the write.
int WriteAll(int descriptor, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it; retrying could loop without
    // progress.
    if (written <= 0) return written < 0 ? errno : EIO;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

UniqueFd StandardInputAsFile(int& error) {
  UniqueFd file(::memfd_create("kvzinfo-standard-input", MFD_CLOEXEC));
  if (!file.valid()) {
    error = errno;
    return UniqueFd();
  }
  std::array<std::uint8_t, kChunk> chunk{};
  auto left = static_cast<std::uint64_t>(kMaxKvzFileSize) + 1;
  while (left > 0) {
    // A pipe may deliver less than was asked for, so a short read goes on and only 0 ends the
    // input.
    const ssize_t got =
        ::read(STDIN_FILENO, chunk.data(),
               static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), left)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return UniqueFd();
    }
    if (got == 0) break;
    if (const int failed = WriteAll(file.get(), chunk.data(), static_cast<std::size_t>(got));
        failed != 0) {
      error = failed;
      return UniqueFd();
    }
    left -= static_cast<std::uint64_t>(got);
  }
  // The writes left the offset at the end, where a reader would find nothing.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) {
    error = errno;
    return UniqueFd();
  }
  return file;
}

}  // namespace kvz
