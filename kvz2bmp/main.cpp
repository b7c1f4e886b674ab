// kvz2bmp: writes the pixels of one KVZ image as a 16-bit (5-5-5) top-down
// BMP, so that what kvzbatch checks can be looked at.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cli/output_file.h"
#include "cli/reason_text.h"
#include "codec/byte_buffer.h"
#include "image/image_file.h"
#include "image/open_file.h"

namespace {

constexpr const char* kUsage = "usage: kvz2bmp IN.kvz OUT.bmp\n";
// Names the temporary file beside the output.
constexpr std::string_view kProgramName = "kvz2bmp";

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

// An input refused before it is read, in the words of every other load
// failure.
std::string Refusal(kvz::LoadStatus status, int error) {
  kvz::LoadResult refused;
  refused.status = status;
  refused.systemError = error;
  return kvz::ReasonMessage(refused);
}

// Opens the input without waiting (a FIFO) and without taking a terminal,
// and keeps it open for the load, so what is judged is what is read. An
// invalid descriptor and the reason when it is no regular file or cannot
// be opened.
kvz::UniqueFd OpenInput(const std::string& inPath, struct stat& info, std::string& reason) {
  kvz::OpenedFile opened = kvz::OpenToLoad(AT_FDCWD, inPath);
  if (!opened.file.valid()) {
    reason = kvz::ReasonMessage(opened.refusal);
    return kvz::UniqueFd();
  }
  if (::fstat(opened.file.get(), &info) != 0) {
    reason = Refusal(kvz::LoadStatus::kUnreadable, errno);
    return kvz::UniqueFd();
  }
  if (!S_ISREG(info.st_mode)) {
    reason = Refusal(kvz::LoadStatus::kNotRegular, 0);
    return kvz::UniqueFd();
  }
  return std::move(opened.file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string inPath = argv[1];
  const std::string outPath = argv[2];

  struct stat inputInfo {};
  std::string inputProblem;
  const kvz::UniqueFd input = OpenInput(inPath, inputInfo, inputProblem);
  if (!input.valid()) return Fail(inPath, inputProblem);
  kvz::OutputFile output(kProgramName);
  const kvz::FileIdentity inputIdentity = kvz::FileIdentity::Of(inputInfo);
  if (const kvz::OutputResult taken = output.Open(outPath, {&inputIdentity, 1}); !taken.ok()) {
    return Fail(outPath, kvz::OutputProblem(taken));
  }

  kvz::KVZImage image(inPath);
  const kvz::LoadResult loaded = image.Load(input.get());
  if (loaded.status == kvz::LoadStatus::kOutOfMemory) {
    std::fputs("Error: Memory is not enough.\n", stderr);
    return 1;
  }
  if (!loaded.ok()) return Fail(inPath, kvz::ReasonMessage(loaded));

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

  kvz::OutputResult written = output.Write(std::span(bmp.data(), bmp.size()));
  if (written.ok()) written = output.Commit();
  if (!written.ok()) return Fail(outPath, kvz::OutputProblem(written));
  return 0;
}
