/*
 * Chooses a reader by a file's leading bytes, then helps give its transparent pixels a colour. A
 * picture has to be read first, since both colour functions work on its words and clear flags.
 * FirstUnusedColor can propose a key that no visible pixel has, and ApplyKey writes the chosen
 * key.
 */
#include "picture/read_picture.h"

#include <array>
#include <cstring>

#include "image/image_file.h"

namespace kvz {
namespace {

constexpr std::uint8_t kBmpSignature[] = {'B', 'M'};
constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::size_t kColorCount = std::size_t{kColorMask} + 1;

template <std::size_t N>
bool StartsWith(const std::uint8_t* file, std::size_t size, const std::uint8_t (&signature)[N]) {
  // The size is tested first, so a file shorter than the signature is never compared past its end.
  return size >= N && std::memcmp(file, signature, N) == 0;
}

}  // namespace

ReadStatus ReadPicture(const std::uint8_t* file, std::size_t size, std::uint64_t maxPixels,
                       SourcePicture& picture) {
  if (StartsWith(file, size, kPngSignature)) return ReadPng(file, size, maxPixels, picture);
  if (StartsWith(file, size, kBmpSignature)) return ReadBmp(file, size, maxPixels, picture);
  return ReadStatus::kUnknownFormat;
}

bool FirstUnusedColor(const SourcePicture& picture, std::uint16_t& color) {
  std::array<bool, kColorCount> used{};
  for (std::size_t i = 0; i < picture.PixelCount(); ++i) {
    if (picture.hasClear && picture.clear.data()[i] != 0) continue;
    // Bit 15 is dropped, so 0x8001 and 0x0001 both mark colour 1 as used.
    used[picture.Word(i) & kColorMask] = true;
  }
  for (std::size_t candidate = 0; candidate < kColorCount; ++candidate) {
    if (!used[candidate]) {
      color = static_cast<std::uint16_t>(candidate);
      return true;
    }
  }
  return false;
}

void ApplyKey(SourcePicture& picture, std::uint16_t key) {
  if (!picture.hasClear) return;
  for (std::size_t i = 0; i < picture.PixelCount(); ++i) {
    if (picture.clear.data()[i] != 0)
      picture.SetWord(i, static_cast<std::uint16_t>(key & kColorMask));
  }
}

}  // namespace kvz
