// The pictures of whatever loads, whole or, for a stream that stops early,
// as far as it decoded: the recovered extent stays inside the decoded part,
// and the BMP and the PNGs of the picture (at each effort) hold its pixels,
// the PNGs read back by libpng.

#include <png.h>

#include <cstring>
#include <optional>
#include <vector>

#include "fuzz/fuzz_codec.h"
#include "fuzz/fuzz_file.h"
#include "image/image_file.h"
#include "image/partial_picture.h"
#include "picture/picture.h"
#include "picture/write_bmp.h"
#include "picture/write_png.h"

namespace {

// Pictures larger than this are not written: each run stays short.
constexpr std::uint64_t kMaxPixels = 1 << 16;
constexpr std::size_t kBmpHeaders = 54;

std::uint8_t Widen(unsigned v) { return static_cast<std::uint8_t>(v << 3 | v >> 2); }

// `keyed`: the PNG's transparent pixels may hold any colour (those of the
// colour key hold (1, 1, 1)).
void CheckPng(const kvz::Picture& picture, const kvz::ByteBuffer& png, bool keyed) {
  using kvz::fuzz::Check;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Check(png_image_begin_read_from_memory(&image, png.data(), png.size()) != 0);
  Check(image.width == picture.width && image.height == picture.height);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  Check(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) != 0);
  for (std::uint64_t i = 0; i < picture.PixelCount(); ++i) {
    const std::uint8_t* p = rgba.data() + i * 4;
    if (!picture.IsDecoded(i)) {
      Check(p[3] == 0);
      continue;
    }
    const std::uint16_t word = picture.Word(i);
    const bool clear = picture.IsKeyColored(word);
    Check(p[3] == (clear ? 0 : 255));
    if (clear && keyed) continue;
    Check(p[0] == Widen(word & 0x1F) && p[1] == Widen(word >> 5 & 0x1F) &&
          p[2] == Widen(word >> 10 & 0x1F));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size > 1 << 20) return 0;
  using kvz::fuzz::Check;
  kvz::KVZImage image(kvz::fuzz::WriteScratchFile(bytes, size));
  const kvz::LoadResult loaded = image.Load();
  kvz::Picture picture;
  if (loaded.ok()) {
    picture = kvz::WholePicture(image);
    Check(picture.PixelCount() <= image.GetPixelCount());
  } else {
    const auto part = image.GetDecodedPart();
    Check(part.empty() || kvz::StopsEarly(loaded.status));
    Check(part.size() == loaded.decode.outputOffset || part.empty());
    const std::optional<kvz::PartialPicture> partial = kvz::FindPartialPicture(loaded, part);
    if (!partial) return 0;
    const kvz::PartialExtent& extent = partial->extent;
    Check(extent.recoveredPixels >= 1 && extent.recoveredPixels <= extent.totalPixels);
    Check(extent.totalPixels == std::uint64_t{extent.width} * extent.rows);
    Check(extent.pixelOffset + extent.recoveredPixels * kvz::kPixelSize <= part.size());
    Check(extent.pixelOffset + extent.totalPixels * kvz::kPixelSize <=
          loaded.streamHeader.declaredLength);
    picture = kvz::PictureOf(*partial);
  }
  if (picture.PixelCount() == 0 || picture.PixelCount() > kMaxPixels) return 0;

  kvz::ByteBuffer bmp;
  Check(kvz::EncodeBmp(picture, bmp) == kvz::PictureStatus::kOk);
  const std::uint64_t stride = (std::uint64_t{picture.width} * 2 + 3) / 4 * 4;
  Check(bmp.size() == kBmpHeaders + stride * picture.height);
  kvz::ByteBuffer png;
  Check(kvz::EncodePng(picture, png) == kvz::PictureStatus::kOk);
  CheckPng(picture, png, false);
  // The fast efforts, through our own deflate coder, and the colour key.
  Check(kvz::EncodePng(picture, png, kvz::PngEffort::kFast) == kvz::PictureStatus::kOk);
  CheckPng(picture, png, false);
  Check(kvz::EncodePng(picture, png, kvz::PngEffort::kFastUnfiltered,
                       kvz::PngTransparency::kColorKey) == kvz::PictureStatus::kOk);
  CheckPng(picture, png, true);
  return 0;
}
