#pragma once

// Builders for KVZ content and streams, and a scratch directory, shared by
// the tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kvz::test {

using Bytes = std::vector<std::uint8_t>;

// The decoded content of a KVZ file: header, optional palette, pixel data.
struct KvzContent {
  std::uint32_t magic = 0x005A564B;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t paletteSize = 0;
  std::int32_t noPalette = 1;
  std::uint16_t transparentColor = 0;
  Bytes palette;    // written after the header, whatever noPalette says
  Bytes pixelData;  // raw bytes behind the palette
};

Bytes Serialize(const KvzContent& content);

// Pixel words as little-endian bytes.
Bytes PixelBytes(const std::vector<std::uint16_t>& pixels);

// The 4-byte header word: byte 0 (type and parameter), then the length.
Bytes StreamHeaderBytes(std::uint8_t typeByte, std::uint32_t declaredLength);

// A stored stream (byte 0 = `typeByte`) whose data is `payload`.
Bytes StoredStream(const Bytes& payload, std::uint8_t typeByte = 0x00);

Bytes Concat(const Bytes& a, const Bytes& b);
Bytes FromHex(const std::string& hex);  // "41 42 4A" -> {0x41, 0x42, 0x4A}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
Bytes ReadFile(const std::filesystem::path& path);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kvz::test
