#pragma once

// Checking a KVZ file: the verdict KVZImage::Load gives, reached without
// keeping the pixels. The file is still read whole (so a file that cannot be
// read back is unreadable), but in pieces of bounded size, and only the first
// header bytes of the decoded data are kept, so a check holds the same small
// amount of memory whatever the file's size. A long rest that the verdict
// does not parse is read without being copied.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "codec/byte_buffer.h"
#include "codec/verify_stream.h"
#include "image/image_file.h"

namespace kvz {

// What a check of one KVZ file found: the verdict KVZImage::Load gives,
// without keeping the pixels.
struct CheckResult {
  LoadResult load;  // status, decode result, errno, file size, stream header: as Load gives them
  // The decoded header, when the decoded data (the count, or for a stream
  // that stops early the bytes decoded before it stopped) holds all of it;
  // else zero.
  KVZHeader header;
  std::uint32_t decodedSize = 0;  // the count, when the stream decoded (as GetDecodedSize)
  // When kOk or kBadMagic, as the loaded image holds them: the palette's
  // bytes (GetPaletteSize) and the bytes behind the header and the palette.
  std::uint32_t pixelBytes = 0;
  std::uint32_t paletteSize = 0;
};

// The size of the pieces a check reads the file in.
inline constexpr std::size_t kCheckPieceSize = kDefaultPieceSize;

// Memory a caller may keep and hand to every check on one thread, so that
// checks do not allocate per file, and the processors its checks may
// borrow. Not shared between threads (the processors are).
class CheckScratch {
 public:
  // `pieceSize` other than the default serves tests that put the pieces'
  // boundaries where they want them; at least 1. `rangeSize` other than 0
  // verifies every Huffman stream in ranges of that many bytes of its bit
  // stream, for tests; 0 verifies only long ones in ranges, and only on
  // processors spared.
  explicit CheckScratch(std::size_t pieceSize = kCheckPieceSize, std::size_t rangeSize = 0)
      : pieceSize_(pieceSize == 0 ? 1 : pieceSize), rangeSize_(rangeSize) {}
  std::size_t pieceSize() const { return pieceSize_; }
  std::size_t rangeSize() const { return rangeSize_; }
  // The window the file is read into, grown on first use and then kept.
  ByteBuffer& buffer() { return buffer_; }
  // The processors a long stream may be verified on besides the calling
  // thread; null (the default): none.
  SpareProcessors* spare() const { return spare_; }
  void Share(SpareProcessors* spare) { spare_ = spare; }

 private:
  std::size_t pieceSize_;
  std::size_t rangeSize_;
  ByteBuffer buffer_;
  SpareProcessors* spare_ = nullptr;
};

// Checks the file open on `fd` (its status `info` taken by fstat), reading
// it whole from its start in bounded pieces, and gives the verdict that
// KVZImage::Load gives, in the same order: not-regular and too-large files
// are not read; a read that fails anywhere in the file is kUnreadable. Never
// kOutOfMemory but when the window itself cannot be had (a reused scratch
// has it already). Never throws.
CheckResult CheckKVZFile(int fd, const struct stat& info);
CheckResult CheckKVZFile(int fd, const struct stat& info, CheckScratch& scratch);

}  // namespace kvz
