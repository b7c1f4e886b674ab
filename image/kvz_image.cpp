#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "codec/decode_stream.h"
#include "image/image_file.h"

namespace kvz {
namespace {

// The decode destination is 12 x the file size + 512 bytes.
constexpr std::uint64_t kDestinationFactor = 12;
constexpr std::uint64_t kDestinationExtra = 512;

std::uint32_t LoadLe32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

std::uint16_t LoadLe16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

KVZHeader ParseHeader(const std::uint8_t* bytes) {
  KVZHeader header;
  header.magic = LoadLe32(bytes + kMagicOffset);
  header.width = LoadLe32(bytes + kWidthOffset);
  header.height = LoadLe32(bytes + kHeightOffset);
  header.paletteSize = LoadLe32(bytes + kPaletteSizeOffset);
  header.noPalette = static_cast<std::int32_t>(LoadLe32(bytes + kNoPaletteOffset));
  header.reserved0 = LoadLe32(bytes + kNoPaletteOffset + 4);
  header.transparentColor = LoadLe16(bytes + kTransparentColorOffset);
  header.reserved1 = LoadLe16(bytes + kTransparentColorOffset + 2);
  return header;
}

// Measures a file just opened, from its start to its end; -1 when that
// cannot be told. A regular file takes one size query; anything else is
// measured by seeking to its end and back.
long MeasureFile(std::FILE* file) {
  struct stat info {};
  if (::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
    return info.st_size > LONG_MAX ? -1 : static_cast<long>(info.st_size);
  }
  const long start = std::ftell(file);
  if (start < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  if (std::fseek(file, start, SEEK_SET) != 0) return -1;
  return end < 0 ? -1 : end - start;
}

}  // namespace

bool KVZImage::Load() {
  stream.reset(std::fopen(path.c_str(), "rb"));
  if (!stream) return false;
  // The file is read in one request straight into the input block, so a
  // stdio buffer would only add a copy and a system call.
  std::setvbuf(stream.get(), nullptr, _IONBF, 0);

  const long size = MeasureFile(stream.get());
  if (size < 0 || size > kMaxKvzFileSize) {
    stream.reset();
    return false;
  }
  fileSize = static_cast<std::int32_t>(size);

  const auto fileBytes = static_cast<std::uint64_t>(fileSize);
  if (!decodedData.Allocate(kDestinationFactor * fileBytes + kDestinationExtra)) {
    ExitOutOfMemory();
  }

  ByteBuffer input;
  if (!input.Allocate(fileBytes)) ExitOutOfMemory();
  const bool readWhole =
      fileBytes == 0 || std::fread(input.data(), fileBytes, 1, stream.get()) == 1;
  stream.reset();
  if (!readWhole) return false;

  decodedSize = DecodeStream(static_cast<std::uint32_t>(fileBytes), input.data(), decodedData);
  if (decodedSize < kKvzHeaderSize) return false;

  const KVZHeader decoded = ParseHeader(decodedData.data());
  std::uint64_t paletteBytes = 0;
  if (decoded.noPalette == 0) {
    paletteBytes = decoded.paletteSize;
    if (kKvzHeaderSize + paletteBytes > decodedSize) return false;
  }
  header = decoded;
  if (decoded.noPalette == 0) {
    if (!palette.Allocate(paletteBytes)) ExitOutOfMemory();
    std::memcpy(palette.data(), decodedData.data() + kKvzHeaderSize, paletteBytes);
  }
  pixels = decodedData.data() + kKvzHeaderSize + paletteBytes;
  pixelBytes = static_cast<std::uint32_t>(decodedSize - kKvzHeaderSize - paletteBytes);

  loaded = header.magic == kKvzMagic;
  return loaded;
}

}  // namespace kvz
