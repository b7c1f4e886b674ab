// kvz2bmp: writes the pixels of one KVZ image as a 16-bit (5-5-5) top-down
// BMP, so that what kvzbatch checks can be looked at.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "codec/byte_buffer.h"
#include "image/image_file.h"

namespace {

constexpr const char* kUsage = "usage: kvz2bmp IN.kvz OUT.bmp\n";
constexpr const char* kTempSuffix = ".tmp-XXXXXX";

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::uint32_t kPixelDataOffset = kFileHeaderSize + kInfoHeaderSize;
constexpr std::uint16_t kBmpSignature = 0x4D42;  // "BM" read little-endian
constexpr std::uint16_t kPlanes = 1;
constexpr std::uint16_t kBitsPerPixel = 16;  // BI_RGB at 16 bits means 5-5-5
constexpr std::uint32_t kCompressionRgb = 0;
constexpr std::int32_t kPixelsPerMetre = 2835;  // 72 dpi
constexpr std::uint64_t kMaxBmpFileSize = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxBmpDimension = std::numeric_limits<std::int32_t>::max();

void PutLe16(std::uint8_t*& out, std::uint16_t value) {
  *out++ = static_cast<std::uint8_t>(value);
  *out++ = static_cast<std::uint8_t>(value >> 8);
}

void PutLe32(std::uint8_t*& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(value >> shift);
}

// File header and BITMAPINFOHEADER; a negative height makes the rows top-down.
void WriteBmpHeaders(std::uint8_t* out, std::uint32_t width, std::uint32_t rows,
                     std::uint32_t imageBytes) {
  PutLe16(out, kBmpSignature);
  PutLe32(out, kPixelDataOffset + imageBytes);
  PutLe32(out, 0);  // two reserved words
  PutLe32(out, kPixelDataOffset);

  PutLe32(out, kInfoHeaderSize);
  PutLe32(out, width);
  PutLe32(out, static_cast<std::uint32_t>(-static_cast<std::int64_t>(rows)));
  PutLe16(out, kPlanes);
  PutLe16(out, kBitsPerPixel);
  PutLe32(out, kCompressionRgb);
  PutLe32(out, imageBytes);
  PutLe32(out, static_cast<std::uint32_t>(kPixelsPerMetre));
  PutLe32(out, static_cast<std::uint32_t>(kPixelsPerMetre));
  PutLe32(out, 0);  // colours used: none, there is no colour table
  PutLe32(out, 0);  // important colours: all
}

int Fail(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "kvz2bmp: %s: %s\n", path.c_str(), reason.c_str());
  return 1;
}

// Tells a file that cannot be opened from one that opens but is no KVZ image.
std::string LoadFailure(const kvz::LoadResult& loaded) {
  if (loaded.status == kvz::LoadStatus::kUnreadable && loaded.fileSize < 0) {
    return std::string("cannot open: ") + std::strerror(loaded.systemError);
  }
  return "not a valid KVZ image";
}

// The permissions a newly created file would get; mkstemp makes its file
// private, which the finished BMP should not be.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Writes `bytes` to a temporary file beside `outPath` and renames it into
// place, so a failure never leaves a partial BMP. Empty on success, else the
// reason.
std::string WriteAtomically(const std::string& outPath, const kvz::ByteBuffer& bytes) {
  std::string tempPath = outPath + kTempSuffix;
  const int descriptor = ::mkstemp(tempPath.data());
  if (descriptor < 0) return std::string("cannot create a file beside it: ") + std::strerror(errno);

  std::string reason;
  std::size_t written = 0;
  while (reason.empty() && written < bytes.size()) {
    const ssize_t chunk = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (chunk < 0 && errno == EINTR) continue;
    if (chunk <= 0) {
      reason = std::string("cannot write: ") + (chunk < 0 ? std::strerror(errno) : "no progress");
    } else {
      written += static_cast<std::size_t>(chunk);
    }
  }
  if (reason.empty() && ::fchmod(descriptor, NewFileMode()) != 0) {
    reason = std::string("cannot set permissions: ") + std::strerror(errno);
  }
  if (::close(descriptor) != 0 && reason.empty()) {
    reason = std::string("cannot write: ") + std::strerror(errno);
  }
  if (reason.empty() && std::rename(tempPath.c_str(), outPath.c_str()) != 0) {
    reason = std::string("cannot replace: ") + std::strerror(errno);
  }
  if (!reason.empty()) ::unlink(tempPath.c_str());
  return reason;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string inPath = argv[1];
  const std::string outPath = argv[2];

  kvz::KVZImage image(inPath);
  const kvz::LoadResult loaded = image.Load();
  if (loaded.status == kvz::LoadStatus::kOutOfMemory) {
    std::fputs("Error: Memory is not enough.\n", stderr);
    return 1;
  }
  if (!loaded.ok()) return Fail(inPath, LoadFailure(loaded));

  const std::uint64_t width = image.GetWidth();
  if (width == 0) return Fail(inPath, "width is 0, so there is no row of pixels");
  const std::uint64_t pixelCount = image.GetPixelCount();
  const std::uint64_t rows = pixelCount / width;
  if (rows == 0) {
    return Fail(inPath, std::to_string(pixelCount) + " pixels make no complete row of width " +
                            std::to_string(width));
  }

  const std::uint64_t stride = image.GetDibStride();
  const std::uint64_t imageBytes = rows * stride;
  if (width > kMaxBmpDimension || rows > kMaxBmpDimension || stride < width * kvz::kPixelSize ||
      kPixelDataOffset + imageBytes > kMaxBmpFileSize) {
    return Fail(inPath, "too large for a BMP file");
  }

  kvz::ByteBuffer bmp;
  if (!bmp.Allocate(kPixelDataOffset + imageBytes)) return Fail(inPath, "not enough memory");
  WriteBmpHeaders(bmp.data(), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows),
                  static_cast<std::uint32_t>(imageBytes));
  // CopyToDib leaves the filler pixel of odd-width rows alone; give it zeros.
  std::memset(bmp.data() + kPixelDataOffset, 0, imageBytes);
  image.CopyToDib(bmp.data() + kPixelDataOffset);

  const std::string reason = WriteAtomically(outPath, bmp);
  if (!reason.empty()) return Fail(outPath, reason);
  return 0;
}
