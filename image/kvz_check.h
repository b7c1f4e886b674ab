#pragma once

// Checking a KVZ file: the verdict KVZImage::Load gives, reached without
// keeping the pixels. The file is still read whole (so a file that cannot be
// read back is unreadable), but in pieces of bounded size, and only the first
// header bytes of the decoded data are kept, so a check holds the same small
// amount of memory whatever the file's size.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "codec/byte_buffer.h"
#include "image/image_file.h"

namespace kvz {

// What a check of one KVZ file found: the verdict KVZImage::Load gives,
// without keeping the pixels.
struct CheckResult {
  LoadResult load;                // status, decode result, errno, file size, stream header: as Load
  KVZHeader header;               // the decoded header, valid when the count reached kKvzHeaderSize
  std::uint32_t decodedSize = 0;  // the decoded count, when the stream decoded (as GetDecodedSize)
  std::uint32_t pixelBytes = 0;   // decoded bytes behind the header and palette, when kOk
  std::uint32_t paletteSize = 0;  // the palette bytes, when kOk (as GetPaletteSize)
};

// The size of the pieces a check reads the file in.
inline constexpr std::size_t kCheckPieceSize = 256 * 1024;

// Memory a caller may keep and hand to every check on one thread, so that
// checks do not allocate per file. Not shared between threads.
class CheckScratch {
 public:
  // `pieceSize` other than the default serves tests that put the pieces'
  // boundaries where they want them; at least 1.
  explicit CheckScratch(std::size_t pieceSize = kCheckPieceSize)
      : pieceSize_(pieceSize == 0 ? 1 : pieceSize) {}
  std::size_t pieceSize() const { return pieceSize_; }
  ByteBuffer& buffer() { return buffer_; }

 private:
  std::size_t pieceSize_;
  ByteBuffer buffer_;
};

// Checks the regular file open on `fd` (its status `info` taken by fstat),
// reading it whole from its start in bounded pieces. Never throws.
CheckResult CheckKVZFile(int fd, const struct stat& info);
CheckResult CheckKVZFile(int fd, const struct stat& info, CheckScratch& scratch);

}  // namespace kvz
