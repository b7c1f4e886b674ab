// The pixel operations on whatever loads, into buffers of exactly the size
// they promise to fill. The last input bytes choose the key colour and the
// pixel index.

#include <vector>

#include "fuzz/fuzz_codec.h"
#include "fuzz/fuzz_file.h"
#include "image/image_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 6 || size > 1 << 20) return 0;
  using kvz::fuzz::Check;
  const std::uint16_t color = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
  const std::uint32_t index = static_cast<std::uint32_t>(bytes[2] | bytes[3] << 8);
  kvz::KVZImage image(kvz::fuzz::WriteScratchFile(bytes + 4, size - 4));
  if (!image.Load().ok()) return 0;

  const std::uint32_t pixels = image.GetPixelCount();
  std::vector<std::uint8_t> raw(std::size_t{pixels} * kvz::kPixelSize);
  image.CopyPixels(raw.data());

  image.SetTransparentColor(color);
  Check(image.GetTransparentColor() == color);
  const std::uint32_t width = image.GetWidth();
  const std::uint64_t rows = width == 0 ? 0 : pixels / width;
  const std::uint64_t stride = image.GetDibStride();
  Check(stride == (std::uint64_t{width} + (width & 1)) * 2 || width > 0x7FFFFFFF);
  if (rows * stride > (64u << 20)) return 0;
  std::vector<std::uint8_t> dib(rows * stride);
  image.CopyToDib(dib.data());

  // Key-coloured pixels come out with bit 15 clear, the others with their
  // channels swapped and bit 15 as marked.
  std::vector<std::uint8_t> marked(raw.size());
  image.CopyPixels(marked.data());
  for (std::uint64_t row = 0; row < rows; ++row) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t i = row * width + x;
      const auto p = static_cast<std::uint16_t>(marked[2 * i] | marked[2 * i + 1] << 8);
      const std::uint64_t at = row * stride + 2 * std::uint64_t{x};
      const auto q = static_cast<std::uint16_t>(dib[at] | dib[at + 1] << 8);
      const bool key = (p & kvz::kColorMask) == (color & kvz::kColorMask);
      Check((q & 0x3E0) == (p & 0x3E0));
      Check((q & 0x1F) == ((p >> 10) & 0x1F) && ((q >> 10) & 0x1F) == (p & 0x1F));
      Check((q & kvz::kKeyMark) == (key ? 0 : (p & kvz::kKeyMark)));
      Check(!key || (p & kvz::kKeyMark) != 0);
    }
  }

  image.SetTransparentColorAt(index);
  if (index < pixels) {
    const auto p = static_cast<std::uint16_t>(marked[2 * index] | marked[2 * index + 1] << 8);
    Check(image.GetTransparentColor() == (p & kvz::kColorMask));
  }
  return 0;
}
