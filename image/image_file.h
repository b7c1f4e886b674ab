#pragma once

// The image model: an abstract image file and its KVZ implementation.
//
// A KVZ file is one compressed stream whose decoded bytes are a 28-byte
// header ("KVZ\0", width, height, palette size, palette switch, transparent
// key colour), an optional palette and 16-bit pixel words (bits 0-4 red,
// 5-9 green, 10-14 blue, bit 15 a key mark).

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/byte_buffer.h"
#include "codec/decode_result.h"
#include "codec/decode_stream.h"

namespace kvz {

inline constexpr std::size_t kKvzHeaderSize = 28;
inline constexpr std::uint32_t kKvzMagic = 0x005A564B;  // "KVZ\0" read little-endian

// Offsets of the header fields inside the decoded data.
inline constexpr std::size_t kMagicOffset = 0;
inline constexpr std::size_t kWidthOffset = 4;
inline constexpr std::size_t kHeightOffset = 8;
inline constexpr std::size_t kPaletteSizeOffset = 12;
inline constexpr std::size_t kNoPaletteOffset = 16;
inline constexpr std::size_t kReserved0Offset = 20;
inline constexpr std::size_t kTransparentColorOffset = 24;
inline constexpr std::size_t kReserved1Offset = 26;

inline constexpr std::uint16_t kColorMask = 0x7FFF;
inline constexpr std::uint16_t kKeyMark = 0x8000;
inline constexpr std::size_t kPixelSize = 2;

// Larger files are invalid without being read: the largest file for which
// 12 x its size + 512 bytes fits in 32 bits.
inline constexpr std::int64_t kMaxKvzFileSize = 357913898;

struct KVZHeader {
  std::uint32_t magic = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t paletteSize = 0;
  std::int32_t noPalette = 0;
  std::uint32_t reserved0 = 0;
  std::uint16_t transparentColor = 0;
  std::uint16_t reserved1 = 0;
};

// Why a load failed, the first reason that applies in the order of loading.
enum class LoadStatus : std::uint8_t {
  kOk,
  kTooLarge,    // larger than kMaxKvzFileSize (not read)
  kNotRegular,  // a FIFO, socket, device or directory (not read)
  kUnreadable,  // cannot be opened, measured or read whole
  kZeroLength,  // the stream's reasons, as DecodeStream gives them
  kTruncated,
  kBadReference,
  kBadTree,
  kShortHeader,   // decoded data shorter than the 28-byte header
  kShortPalette,  // shorter than the header and its palette
  kBadMagic,      // the header does not begin with "KVZ\0"
  kNoRoom,        // the decoder was handed less room than the stream needs: a fault of
                  // the program, never of the file
  kOutOfMemory,   // a block for the file, its decoded data or its palette
};

// Reads the 28-byte header at the start of `bytes`.
KVZHeader ParseKvzHeader(const std::uint8_t* bytes);

// The 16-bit DIB word (5-5-5, blue in the low bits) of a pixel word when the
// image's key colour is `key`: red and blue swap places, and bit 15 stays
// set except on a pixel of the key colour (low 15 bits compared).
std::uint16_t DibWord(std::uint16_t pixel, std::uint16_t key);

struct LoadResult {
  LoadStatus status = LoadStatus::kUnreadable;
  DecodeResult decode;           // the frame's result, when decoding ran
  int systemError = 0;           // errno behind kUnreadable (open, fstat or read), else 0
  std::uint32_t fileType = 0;    // the S_IFMT bits behind kNotRegular, 0 when unknown
  std::int64_t fileSize = -1;    // as measured by fstat; -1 when not measured
  bool hasStreamHeader = false;  // the file held a whole header word
  StreamHeader streamHeader;     // valid when hasStreamHeader
  constexpr bool ok() const { return status == LoadStatus::kOk; }
};

class ImageFile {
 public:
  explicit ImageFile(std::string path) : path(std::move(path)) {}
  virtual ~ImageFile() = default;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Writes rows of 16-bit DIB pixels (5-5-5, blue in the low bits), each row
  // GetDibStride() bytes apart; the destination holds at least
  // (GetPixelCount() / width) x GetDibStride() bytes.
  virtual void CopyToDib(std::uint8_t* destination) = 0;
  // Copies the pixel words as they are; the destination holds at least
  // GetPixelCount() x 2 bytes.
  virtual void CopyPixels(std::uint8_t* destination) = 0;
  virtual std::uint32_t GetPixelCount() = 0;
  virtual std::uint32_t GetDibStride() = 0;
  virtual std::uint32_t GetWidth() = 0;
  virtual std::uint32_t GetHeight() = 0;
  virtual std::uint32_t GetDecodedSize() = 0;
  virtual std::uint16_t GetTransparentColor() = 0;
  virtual void SetTransparentColor(std::uint16_t color) = 0;
  virtual void SetTransparentColorAt(std::uint32_t index) = 0;
  virtual std::int32_t GetFileSize() = 0;

 protected:
  std::string path;
  ByteBuffer decodedData;  // filled by the concrete class
  std::uint32_t decodedSize = 0;
  std::uint32_t pixelBytes = 0;
};

class KVZImage : public ImageFile {
 public:
  explicit KVZImage(std::string path) : ImageFile(std::move(path)) {}

  // Opens the image's path without blocking (OpenToLoad) and loads it.
  // kOk when the file decoded to a header, its palette and the magic
  // "KVZ\0". Nothing here ends the process or writes a message. Every load
  // starts from an empty image: nothing of an earlier one stays.
  LoadResult Load();
  // The same for `path` relative to the open directory `directoryFd`
  // (AT_FDCWD: the working directory), of any length; the image's own path
  // is not used.
  LoadResult LoadAt(int directoryFd, std::string_view path);
  // Loads from a descriptor the caller owns and keeps open. Anything but a
  // regular file is kNotRegular without being read; the file is read from
  // its start, whatever the descriptor's offset.
  LoadResult Load(int fd);
  // The same with the descriptor's status already taken (fstat), for a
  // caller that needed it first, so the file is not asked twice.
  LoadResult Load(int fd, const struct stat& info);
  // The same for a file's bytes already in memory, as a program checks a
  // file it made before writing it.
  LoadResult LoadBytes(std::span<const std::uint8_t> file);

  void CopyToDib(std::uint8_t* destination) override;
  void CopyPixels(std::uint8_t* destination) override;
  std::uint32_t GetPixelCount() override { return pixelBytes >> 1; }
  std::uint32_t GetDibStride() override;
  std::uint32_t GetWidth() override { return header.width; }
  std::uint32_t GetHeight() override { return header.height; }
  std::uint32_t GetDecodedSize() override { return decodedSize; }
  std::uint16_t GetTransparentColor() override { return header.transparentColor; }
  void SetTransparentColor(std::uint16_t color) override;
  void SetTransparentColorAt(std::uint32_t index) override;
  std::int32_t GetFileSize() override { return fileSize; }

  // The size of the decode destination block: the room the stream needs.
  std::size_t GetDecodedCapacity() const { return decodedData.size(); }
  std::size_t GetPaletteSize() const { return palette.size(); }
  const std::uint8_t* GetPalette() const { return palette.data(); }
  // The pixel words in place, GetPixelCount() of them; null until loaded.
  const std::uint8_t* GetPixelData() const { return loaded ? pixels : nullptr; }
  // After a load whose stream stopped early (truncated, bad-reference,
  // bad-tree): the bytes the decoder wrote before it stopped, as it wrote
  // them, the decode result's output offset of them. Empty after any other
  // load.
  std::span<const std::uint8_t> GetDecodedPart() const {
    return {decodedData.data(), decodedPartSize};
  }

 private:
  // Forgets the image loaded before.
  void Clear();
  // Decodes and takes apart the whole file read into `input`; `result` has
  // the file's size.
  LoadResult LoadRead(ByteBuffer input, LoadResult result);
  std::uint16_t LoadPixel(std::uint32_t index) const;
  void StorePixel(std::uint32_t index, std::uint16_t value);
  void MarkColor(std::uint16_t color);

  KVZHeader header;
  ByteBuffer palette;
  std::uint8_t* pixels = nullptr;  // view into decodedData; may be odd-aligned
  std::int32_t fileSize = 0;
  std::size_t decodedPartSize = 0;
  bool loaded = false;
};

}  // namespace kvz
