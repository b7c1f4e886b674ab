/*
 * Builds test input as raw bytes: whole images, stream headers, stored streams and bytes given as
 * hex text, with helpers for files and a temporary directory. Numbers are split by shifts into
 * little-endian bytes, so the result does not depend on the host's byte order.
 */
#include "tests/support/kvz_builder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace kvz::test {
namespace {

void PutLe32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutLe16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

// The palette size and the no-palette field are written as given and not derived from the palette,
// so a test can make them disagree.
Bytes Serialize(const KvzContent& content) {
  Bytes out;
  PutLe32(out, content.magic);
  PutLe32(out, content.width);
  PutLe32(out, content.height);
  PutLe32(out, content.paletteSize);
  PutLe32(out, static_cast<std::uint32_t>(content.noPalette));
  PutLe32(out, 0);
  PutLe16(out, content.transparentColor);
  PutLe16(out, 0);
  out.insert(out.end(), content.palette.begin(), content.palette.end());
  out.insert(out.end(), content.pixelData.begin(), content.pixelData.end());
  return out;
}

Bytes PixelBytes(const std::vector<std::uint16_t>& pixels) {
  Bytes out;
  for (std::uint16_t pixel : pixels) PutLe16(out, pixel);
  return out;
}

// Bits above the low 24 of the length are dropped; 0x012345 is stored as 45 23 01.
Bytes StreamHeaderBytes(std::uint8_t typeByte, std::uint32_t declaredLength) {
  return {typeByte, static_cast<std::uint8_t>(declaredLength),
          static_cast<std::uint8_t>(declaredLength >> 8),
          static_cast<std::uint8_t>(declaredLength >> 16)};
}

Bytes StoredStream(const Bytes& payload, std::uint8_t typeByte) {
  return Concat(StreamHeaderBytes(typeByte, static_cast<std::uint32_t>(payload.size())), payload);
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Spaces may separate bytes but not the two digits of one. A pair that does not start with a
// number makes std::stoul throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  std::size_t i = 0;
  while (i < hex.size()) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file) ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened reads as empty, with no test failure.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so afterwards this string holds the real directory
  // name.
  std::string pattern = (std::filesystem::temp_directory_path() / "kvz-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create " << pattern;
  path_ = pattern;
}

TempDir::~TempDir() {
  // Takes the error from remove_all so that a failed removal does not throw out of the destructor.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

}  // namespace kvz::test
