// KVZImage::Load on an arbitrary file: the verdict and the queries agree
// with what the stream decodes to, whatever the bytes.

#include <span>

#include "codec/decode_stream.h"
#include "fuzz/fuzz_codec.h"
#include "fuzz/fuzz_file.h"
#include "image/image_file.h"

namespace {

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t Le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// Called for failed decodes only, so kOk also ends in the abort.
kvz::LoadStatus FromDecode(kvz::DecodeStatus status) {
  switch (status) {
    case kvz::DecodeStatus::kZeroLength:
      return kvz::LoadStatus::kZeroLength;
    case kvz::DecodeStatus::kTruncated:
      return kvz::LoadStatus::kTruncated;
    case kvz::DecodeStatus::kBadReference:
      return kvz::LoadStatus::kBadReference;
    case kvz::DecodeStatus::kBadTree:
      return kvz::LoadStatus::kBadTree;
    default:  // nothing else can stop a decode of at most 1 MiB here
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // The limit also keeps the int32_t cast of the size below exact.
  if (size > 1 << 20) return 0;
  using kvz::fuzz::Check;
  kvz::KVZImage image(kvz::fuzz::WriteScratchFile(bytes, size));
  const kvz::LoadResult loaded = image.Load();

  // The same bytes decoded straight from memory give the result that the load from disk is held
  // to.
  kvz::ByteBuffer decoded;
  const kvz::DecodeResult result =
      kvz::DecodeStream(std::span<const std::uint8_t>(bytes, size), decoded);
  const std::uint32_t count = result.count;
  Check(loaded.fileSize == static_cast<std::int64_t>(size));
  Check(image.GetFileSize() == static_cast<std::int32_t>(size));
  Check(loaded.hasStreamHeader == (size >= kvz::kStreamHeaderSize));
  Check(loaded.decode == result);
  Check(image.GetDecodedSize() == count);

  // The first reason that applies, in the order of loading.
  kvz::LoadStatus expected = kvz::LoadStatus::kOk;
  // 64 bits wide, so adding the header size to a palette size near 4 GiB cannot wrap and slip past
  // the comparison with count.
  std::uint64_t palette = 0;
  if (!result.ok()) {
    expected = FromDecode(result.status);
  } else if (count < kvz::kKvzHeaderSize) {
    expected = kvz::LoadStatus::kShortHeader;
  } else {
    const std::uint8_t* header = decoded.data();
    // The size field counts only when the no-palette word is 0; otherwise the palette stays at 0
    // bytes, whatever that field holds.
    if (Le32(header + kvz::kNoPaletteOffset) == 0) palette = Le32(header + kvz::kPaletteSizeOffset);
    // Tested before the magic, so a file with both faults is expected to report kShortPalette.
    if (kvz::kKvzHeaderSize + palette > count) {
      expected = kvz::LoadStatus::kShortPalette;
    } else if (Le32(header) != kvz::kKvzMagic) {
      expected = kvz::LoadStatus::kBadMagic;
    }
  }
  Check(loaded.status == expected);
  if (loaded.ok()) {
    Check(image.GetPaletteSize() == palette);
    // An accepted file has count at least as large as header and palette together, so the
    // subtraction cannot go below 0. A last odd byte makes no pixel: 7 bytes left give 3.
    Check(image.GetPixelCount() == (count - kvz::kKvzHeaderSize - palette) / 2);
    Check(image.GetWidth() == Le32(decoded.data() + kvz::kWidthOffset));
  }
  return 0;
}
