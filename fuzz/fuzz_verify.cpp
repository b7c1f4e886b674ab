// Verifying against decoding on arbitrary bytes: VerifyStream gives
// DecodeStream's whole result and first bytes in pieces of any size, and in
// ranges of any size on the calling thread and on others, and CheckKVZFile
// gives KVZImage::Load's verdict on the same file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "codec/decode_stream.h"
#include "codec/verify_stream.h"
#include "fuzz/fuzz_codec.h"
#include "fuzz/fuzz_file.h"
#include "image/image_file.h"
#include "image/kvz_check.h"
#include "image/open_file.h"

namespace {

using kvz::fuzz::Check;

// Small pieces cost a window slide each, so they are kept to small inputs.
std::size_t PieceSizeFor(std::size_t size, std::uint8_t choice) {
  if (size <= 4096) return 1 + choice % 13;
  return 500 + choice;
}

void CheckVerifyStream(std::span<const std::uint8_t> input) {
  kvz::ByteBuffer destination;
  const kvz::DecodeResult decoded = kvz::DecodeStream(input, destination);
  const std::uint32_t written = decoded.ok() ? decoded.count : decoded.outputOffset;
  const std::size_t first = std::min<std::size_t>(written, kvz::kKeptSize);
  const std::uint8_t choice = input.empty() ? 0 : input.back();
  for (std::size_t pieceSize : {PieceSizeFor(input.size(), choice), kvz::kDefaultPieceSize}) {
    kvz::KeptBytes kept{};
    const kvz::DecodeResult verified = kvz::VerifyStream(input, kept, pieceSize);
    Check(verified == decoded);
    Check(first == 0 || std::memcmp(kept.data(), destination.data(), first) == 0);
  }
  // Ranges of one word and up; the split form only differs for Huffman streams.
  if (input.size() < 1 || input[0] >> 4 != 2) return;
  const std::size_t rangeSize = 4 * (1 + choice % 37);
  // One pool for the whole run, as a program keeps it.
  static kvz::SpareProcessors spare(2);
  spare.AwaitReady();
  for (kvz::SpareProcessors* threads : {static_cast<kvz::SpareProcessors*>(nullptr), &spare}) {
    kvz::KeptBytes kept{};
    const kvz::DecodeResult verified = kvz::VerifyStreamInRanges(
        input, kept, PieceSizeFor(input.size(), choice), rangeSize, threads);
    Check(verified == decoded);
    Check(first == 0 || std::memcmp(kept.data(), destination.data(), first) == 0);
  }
}

void CheckFile(const std::uint8_t* bytes, std::size_t size) {
  const std::string& path = kvz::fuzz::WriteScratchFile(bytes, size);
  const kvz::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  struct stat info {};
  Check(fd.valid() && ::fstat(fd.get(), &info) == 0);
  kvz::KVZImage image{std::string()};
  const kvz::LoadResult loaded = image.Load(fd.get(), info);
  kvz::CheckScratch scratch(PieceSizeFor(size, size == 0 ? 0 : bytes[0]));
  const kvz::CheckResult check = kvz::CheckKVZFile(fd.get(), info, scratch);
  Check(check.load.status == loaded.status && check.load.decode == loaded.decode);
  Check(check.load.systemError == loaded.systemError && check.load.fileSize == loaded.fileSize);
  Check(check.load.hasStreamHeader == loaded.hasStreamHeader);
  Check(check.load.streamHeader.declaredLength == loaded.streamHeader.declaredLength);
  Check(check.load.streamHeader.type == loaded.streamHeader.type);
  Check(check.load.streamHeader.parameter == loaded.streamHeader.parameter);
  Check(check.decodedSize == image.GetDecodedSize());
  if (loaded.ok()) {
    Check(check.header.width == image.GetWidth() && check.header.height == image.GetHeight());
    Check(check.paletteSize == image.GetPaletteSize());
    Check(check.pixelBytes / 2 == image.GetPixelCount());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size > 1 << 20) return 0;
  CheckVerifyStream(std::span<const std::uint8_t>(bytes, size));
  CheckFile(bytes, size);
  return 0;
}
