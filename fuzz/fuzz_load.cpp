// KVZImage::Load on an arbitrary file: the verdict and the queries agree
// with what the stream decodes to, whatever the bytes.

#include "codec/decode_stream.h"
#include "fuzz/fuzz_codec.h"
#include "fuzz/fuzz_file.h"
#include "image/image_file.h"

namespace {

std::uint32_t Le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size > 1 << 20) return 0;
  using kvz::fuzz::Check;
  kvz::KVZImage image(kvz::fuzz::WriteScratchFile(bytes, size));
  const bool loaded = image.Load();

  kvz::ByteBuffer decoded;
  Check(decoded.Allocate(1));
  const std::uint32_t count = kvz::DecodeStream(static_cast<std::uint32_t>(size), bytes, decoded);
  Check(image.GetFileSize() == static_cast<std::int32_t>(size));
  Check(image.GetDecodedSize() == count);
  Check(image.GetDecodedCapacity() == 12 * size + 512 || count > 12 * size + 512);

  bool expected = count >= kvz::kKvzHeaderSize;
  std::uint64_t palette = 0;
  if (expected) {
    const std::uint8_t* header = decoded.data();
    if (Le32(header + kvz::kNoPaletteOffset) == 0) palette = Le32(header + kvz::kPaletteSizeOffset);
    expected = kvz::kKvzHeaderSize + palette <= count && Le32(header) == kvz::kKvzMagic;
  }
  Check(loaded == expected);
  if (loaded) {
    Check(image.GetPaletteSize() == palette);
    Check(image.GetPixelCount() == (count - kvz::kKvzHeaderSize - palette) / 2);
    Check(image.GetWidth() == Le32(decoded.data() + kvz::kWidthOffset));
  }
  return 0;
}
