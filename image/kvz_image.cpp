/*
 * Loads a KVZ image from a path, an open descriptor or bytes in memory. Each way in clears the
 * image first and, unless the file is refused or cannot be read, ends in LoadRead, which decodes
 * the stream into decodedData and has JudgeDecoded judge it. The palette is then copied out, while
 * pixels points into the decoded block itself. One LoadResult is passed along and filled step by
 * step. A wrong magic still leaves header, palette and pixels set, but not loaded.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "codec/decode_stream.h"
#include "codec/little_endian.h"
#include "image/image_file.h"
#include "image/kvz_verdict.h"
#include "image/open_file.h"
#include "image/partial_picture.h"

namespace kvz {

// No length is checked here: JudgeDecoded and FindPartialPicture make sure of kKvzHeaderSize bytes
// before they call.
KVZHeader ParseKvzHeader(const std::uint8_t* bytes) {
  KVZHeader header;
  header.magic = LoadLe32(bytes + kMagicOffset);
  header.width = LoadLe32(bytes + kWidthOffset);
  header.height = LoadLe32(bytes + kHeightOffset);
  header.paletteSize = LoadLe32(bytes + kPaletteSizeOffset);
  header.noPalette = static_cast<std::int32_t>(LoadLe32(bytes + kNoPaletteOffset));
  header.reserved0 = LoadLe32(bytes + kReserved0Offset);
  header.transparentColor = LoadLe16(bytes + kTransparentColorOffset);
  header.reserved1 = LoadLe16(bytes + kReserved1Offset);
  return header;
}

namespace {

// Reads `size` bytes from the start of the file into `to`: 0, or the errno
// of the read that failed, or -1 when the file ended first.
int ReadWhole(int fd, std::uint8_t* to, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // A read may give less than asked, so each round goes on at `done`: with 10 bytes wanted and 4
    // got, the next asks for 6 at offset 4. The descriptor's own position plays no part.
    const ssize_t got = ::pread(fd, to + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return -1;
    done += static_cast<std::size_t>(got);
  }
  return 0;
}

LoadResult WithStatus(LoadResult result, LoadStatus status) {
  result.status = status;
  return result;
}

}  // namespace

LoadResult KVZImage::Load() { return LoadAt(AT_FDCWD, path.c_str()); }

LoadResult KVZImage::LoadAt(int directoryFd, std::string_view name) {
  Clear();
  const OpenedFile opened = OpenToLoad(directoryFd, name);
  if (!opened.file.valid()) return opened.refusal;
  // `opened` owns the descriptor and closes it on return, once the load is done with it.
  return Load(opened.file.get());
}

LoadResult KVZImage::Load(int fd) {
  Clear();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    LoadResult result;
    result.systemError = errno;
    return WithStatus(result, LoadStatus::kUnreadable);
  }
  return Load(fd, info);
}

void KVZImage::Clear() {
  // The decode block itself stays, for the next stream to reuse; nothing
  // points into it any more.
  header = KVZHeader();
  palette.Release();
  pixels = nullptr;
  pixelBytes = 0;
  decodedSize = 0;
  decodedPartSize = 0;
  fileSize = 0;
  loaded = false;
}

LoadResult KVZImage::Load(int fd, const struct stat& info) {
  Clear();
  LoadResult result;
  // Only regular files are read: anything else may block or never end.
  if (!S_ISREG(info.st_mode)) {
    result.fileType = info.st_mode & S_IFMT;
    return WithStatus(result, LoadStatus::kNotRegular);
  }
  // Set before the limit check, so a file that is too large still tells its size in the result,
  // while the member fileSize stays 0.
  result.fileSize = info.st_size;
  if (info.st_size > kMaxKvzFileSize) return WithStatus(result, LoadStatus::kTooLarge);
  fileSize = static_cast<std::int32_t>(info.st_size);

  const auto size = static_cast<std::size_t>(info.st_size);
  ByteBuffer input;
  if (!input.Allocate(size)) return WithStatus(result, LoadStatus::kOutOfMemory);
  const int readError = ReadWhole(fd, input.data(), size);
  if (readError != 0) {
    // The -1 of a file that ended before the size in `info` is no errno, so it is told as 0.
    result.systemError = readError > 0 ? readError : 0;
    return WithStatus(result, LoadStatus::kUnreadable);
  }
  return LoadRead(std::move(input), result);
}

LoadResult KVZImage::LoadBytes(std::span<const std::uint8_t> file) {
  Clear();
  LoadResult result;
  result.fileSize = static_cast<std::int64_t>(file.size());
  if (result.fileSize > kMaxKvzFileSize) return WithStatus(result, LoadStatus::kTooLarge);
  fileSize = static_cast<std::int32_t>(file.size());
  ByteBuffer input;
  if (!input.Allocate(file.size())) return WithStatus(result, LoadStatus::kOutOfMemory);
  // LoadRead takes over the buffer it is given and releases it, so the caller's bytes are copied.
  std::copy(file.begin(), file.end(), input.data());
  return LoadRead(std::move(input), result);
}

LoadResult KVZImage::LoadRead(ByteBuffer input, LoadResult result) {
  const std::size_t size = input.size();
  // A shorter file still goes to DecodeStream, whose status then decides; only the stream header
  // is left out of the result.
  if (size >= kStreamHeaderSize) {
    result.hasStreamHeader = true;
    result.streamHeader = ParseStreamHeader(input.data());
  }

  // The destination gets the room the stream needs, whatever the file's size.
  result.decode = DecodeStream(std::span<const std::uint8_t>(input.data(), size), decodedData);
  // Nothing below reads the file's bytes, so they are given up before the palette is allocated.
  input.Release();
  if (!result.decode.ok()) {
    const LoadStatus status = FromDecode(result.decode.status);
    if (StopsEarly(status)) {
      // Capped at the block's size, so the decoded part never reaches past decodedData.
      decodedPartSize = std::min<std::size_t>(result.decode.outputOffset, decodedData.size());
    }
    return WithStatus(result, status);
  }
  decodedSize = result.decode.count;
  const DecodedVerdict verdict = JudgeDecoded(decodedData.data(), decodedSize);
  // Here header, palette and pixels stay as Clear left them, though decodedSize already holds the
  // count.
  if (verdict.status == LoadStatus::kShortHeader || verdict.status == LoadStatus::kShortPalette) {
    return WithStatus(result, verdict.status);
  }
  const std::uint64_t paletteBytes = verdict.paletteBytes;
  header = verdict.header;
  if (header.noPalette == 0) {
    if (!palette.Allocate(paletteBytes)) return WithStatus(result, LoadStatus::kOutOfMemory);
    std::memcpy(palette.data(), decodedData.data() + kKvzHeaderSize, paletteBytes);
  }
  pixels = decodedData.data() + kKvzHeaderSize + paletteBytes;
  // Cannot wrap, as JudgeDecoded refused a palette that ends past the count: 100 bytes behind the
  // header with a palette of 30 leave 70.
  pixelBytes = static_cast<std::uint32_t>(decodedSize - kKvzHeaderSize - paletteBytes);

  loaded = verdict.status == LoadStatus::kOk;
  return WithStatus(result, verdict.status);
}

}  // namespace kvz
