#include "app/open_below.h"

#include <fcntl.h>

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

}  // namespace

UniqueFd OpenBelow(int directory, std::string_view relativePath) {
  std::array<char, PATH_MAX> piece{};
  UniqueFd way;  // the directory reached so far; `directory` itself at first
  int base = directory;
  while (relativePath.size() > kMaxPiece) {
    // The last separator that leaves a piece short enough.
    const std::size_t cut = relativePath.rfind('/', kMaxPiece);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return UniqueFd();
    }
    std::memcpy(piece.data(), relativePath.data(), cut);
    piece[cut] = '\0';
    UniqueFd next(::openat(base, piece.data(), kWayFlags));
    if (!next.valid()) return UniqueFd();
    way = std::move(next);
    base = way.get();
    relativePath.remove_prefix(cut + 1);
  }
  std::memcpy(piece.data(), relativePath.data(), relativePath.size());
  piece[relativePath.size()] = '\0';
  return UniqueFd(OpenForLoad(base, piece.data()));
}

}  // namespace kvz
