// Writes the samples folder: small KVZ files of every stream type made by
// the test encoders, a few broken ones, and the README that says what the
// checker reports for each. Usage: make_samples OUT_DIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/encoders.h"
#include "tests/support/huffman_encoder.h"
#include "tests/support/kvz_builder.h"

namespace fs = std::filesystem;
using kvz::test::Bytes;

namespace {

// One file to write and its row in the README. The path serves both, the bytes only the file, and
// the verdict is stated by hand rather than found by decoding.
struct Sample {
  std::string path;     // below the samples folder
  std::string what;     // for the README
  std::string verdict;  // what the report line ends with
  Bytes bytes;
};

// The size keeps the colours within 5 bits: red reaches 15 * 2 = 30 and green 7 * 4 = 28. A larger
// picture would spill into the neighbouring channel.
constexpr std::uint32_t kWidth = 16;
constexpr std::uint32_t kHeight = 8;

// A 16 x 8 picture: a colour ramp with a flat band, so every codec has
// something to work with.
std::vector<std::uint16_t> Picture() {
  std::vector<std::uint16_t> pixels;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint16_t red = static_cast<std::uint16_t>(x * 2);
      const std::uint16_t green = static_cast<std::uint16_t>(y * 4);
      const std::uint16_t blue = y == 3 || y == 4 ? 31 : 0;
      // For x = 1, y = 3 the channels are 2, 12 and 31, which pack to 0x7D82.
      pixels.push_back(static_cast<std::uint16_t>(red | green << 5 | blue << 10));
    }
  }
  return pixels;
}

// Builds the decoded content, ready for an encoder. A paletteBytes of 0 means no palette at all;
// dropBytes cuts the end of the pixel data and must not exceed its 256 bytes, or the new size
// would wrap around.
Bytes Content(std::uint32_t paletteBytes = 0, std::size_t dropBytes = 0) {
  kvz::test::KvzContent content;
  content.width = kWidth;
  content.height = kHeight;
  // No pixel of the picture has this value, since red is always even.
  content.transparentColor = 0x001F;
  if (paletteBytes != 0) {
    content.noPalette = 0;
    content.paletteSize = paletteBytes;
    for (std::uint32_t i = 0; i < paletteBytes; ++i)
      content.palette.push_back(static_cast<std::uint8_t>(i));
  }
  content.pixelData = kvz::test::PixelBytes(Picture());
  content.pixelData.resize(content.pixelData.size() - dropBytes);
  return kvz::test::Serialize(content);
}

kvz::test::HuffmanOptions Symbols(std::uint8_t symbolSize) {
  kvz::test::HuffmanOptions options;
  options.symbolSize = symbolSize;
  return options;
}

// The number is that of the pixel bytes reported, not of the file: a palette does not add to it.
std::string Ok(std::size_t bytes) { return std::to_string(bytes) + " bytes [OK]"; }

const std::string kInvalid = "0 bytes [ERROR - INVALID]";

// Lists the samples in the order of the README's rows. The good ones mostly encode the same
// content, so their reports agree whatever the codec; the broken ones are mostly made by damaging
// a good stream or its content, and follow at the end.
std::vector<Sample> Samples() {
  const Bytes content = Content();
  const std::size_t pixelBytes = kWidth * kHeight * 2;
  std::vector<Sample> samples = {
      {"stored.kvz", "stored data (type 0)", Ok(pixelBytes), kvz::test::EncodeStored(content)},
      {"stored-type-9.kvz", "type 9 names no codec, so it is stored data", Ok(pixelBytes),
       kvz::test::EncodeStored(content, 0x90)},
      {"lz77.kvz", "LZ77 (type 1)", Ok(pixelBytes), kvz::test::EncodeLz77(content)},
      {"huffman-4bit.kvz", "Huffman, 4-bit symbols (type 2)", Ok(pixelBytes),
       kvz::test::HuffmanStream(content, Symbols(4))},
      {"huffman-8bit.kvz", "Huffman, 8-bit symbols (type 2)", Ok(pixelBytes),
       kvz::test::HuffmanStream(content, Symbols(8))},
      {"run-length.kvz", "run-length (type 3)", Ok(pixelBytes),
       kvz::test::EncodeRunLength(content)},
      {"diff-8bit.kvz", "difference filter, 8-bit elements (type 8)", Ok(pixelBytes),
       kvz::test::EncodeDiff8(content)},
      {"diff-16bit.kvz", "difference filter, 16-bit elements (type 8)", Ok(pixelBytes),
       kvz::test::EncodeDiff16(content)},
      {"with-palette.kvz", "LZ77 with a 32-byte palette ahead of the pixels", Ok(pixelBytes),
       kvz::test::EncodeLz77(Content(32))},
      {"odd-length.kvz", "stored, pixel data of an odd number of bytes: the last byte is no pixel",
       Ok(pixelBytes - 2), kvz::test::EncodeStored(Content(0, 1))},
      {"nested/deeper/run-length.kvz", "run-length, two directories down", Ok(pixelBytes),
       kvz::test::EncodeRunLength(content)},
      {"nested/.kvz", "a file named exactly .kvz is collected too", Ok(pixelBytes),
       kvz::test::EncodeStored(content)},
  };

  // Cutting the encoded stream leaves the declared length in its header as it was, so the data
  // runs out before that length is reached.
  Bytes truncated = kvz::test::EncodeLz77(content);
  truncated.resize(truncated.size() / 2);
  Bytes badMagic = content;
  // Changed before encoding, so that the stream itself decodes and only the content is wrong. Byte
  // 3 is the top byte of the little-endian magic, normally 0.
  badMagic[3] = 0x01;
  // Flags 40 make the second token a reference, and its bytes 00 10 ask for 3 bytes from 0x10 + 1
  // back.
  Bytes farReference =
      kvz::test::FromHex("10 40 00 00 40 41 00 10");  // reaches 17 bytes back after 1
  Bytes shortPalette = kvz::test::EncodeStored(Content(0));
  // The 4 skips the stream's header word, which works because stored data is not transformed. In
  // the content, paletteSize starts at 12 and noPalette at 16, so 0x10 in byte 13 adds 0x1000.
  shortPalette[4 + 16] = 0;     // noPalette = 0 ...
  shortPalette[4 + 13] = 0x10;  // ... and a palette of 4,096 bytes that is not there
  Bytes badTree = kvz::test::HuffmanStream(content, Symbols(8));
  // Byte 4 is the first behind the header word. The first bit then asks for pair 1 of a tree that
  // has none.
  badTree[4] = 0;  // a tree size of 0: the root has no pair for its children
  // Read as a header word, "This" declares a length of 0x736968, over seven million bytes, far
  // more than the text has.
  const std::string text = "This is a text file that only has the name of an image.\n";

  samples.insert(samples.end(),
                 {
                     {"broken/truncated-lz77.kvz", "LZ77 cut off in the middle of its data",
                      kInvalid, truncated},
                     {"broken/bad-magic.kvz", "decodes, but the magic is \"KVZ\" and 0x01",
                      kInvalid, kvz::test::EncodeStored(badMagic)},
                     {"broken/far-reference.kvz", "LZ77 reference before the start of the output",
                      kInvalid, farReference},
                     {"broken/short-palette.kvz", "declares a palette longer than the decoded data",
                      kInvalid, shortPalette},
                     {"broken/bad-tree.kvz", "Huffman with a tree size of 0", kInvalid, badTree},
                     {"broken/zero-length.kvz", "stored data that declares length 0", kInvalid,
                      kvz::test::FromHex("00 00 00 00")},
                     {"broken/empty.kvz", "an empty file", kInvalid, {}},
                     {"broken/text.kvz", "a text file renamed to .kvz", kInvalid,
                      Bytes(text.begin(), text.end())},
                 });
  return samples;
}

// The texts go into the table unescaped, so a "|" or a line break in a sample's path, description
// or verdict would break its row.
std::string Readme(const std::vector<Sample>& samples) {
  std::string out =
      "# Samples\n\n"
      "Small KVZ files of every stream type, and a few broken ones, for trying the checker:\n"
      "`scripts/check.sh` runs it on this folder. Every image is the same 16 x 8 picture.\n"
      "The files are written by `make_samples` (tests/tools/make_samples.cpp) and a test\n"
      "checks that they still match what it writes; `ignored.KVZ` is not collected, since\n"
      "the extension must be \".kvz\" in lower case.\n\n"
      "What each report line ends with, after the file's absolute path and \": \":\n\n"
      "| File | What it is | Report |\n|---|---|---|\n";
  for (const Sample& sample : samples) {
    out += "| " + sample.path + " | " + sample.what + " | " + sample.verdict + " |\n";
  }
  return out;
}

}  // namespace

// Builds every sample before touching the disk, then writes the files and last the README.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_samples OUT_DIR\n", stderr);
    return 1;
  }
  const fs::path out = argv[1];
  const std::vector<Sample> samples = Samples();
  for (const Sample& sample : samples) {
    // Creates the output folder too when it is absent, which the two files written after the loop
    // rely on; a folder that already exists is fine.
    fs::create_directories((out / sample.path).parent_path());
    kvz::test::WriteFile(out / sample.path, sample.bytes);
  }
  // A valid stream, so that nothing but its name can keep it from being collected. It is not among
  // the samples and so gets no row in the table.
  kvz::test::WriteFile(out / "ignored.KVZ", kvz::test::EncodeStored(Content()));
  const std::string readme = Readme(samples);
  // Binary mode keeps each line end a single "\n" on every platform, so the file matches the
  // string byte for byte. The temporary stream is flushed and closed at the end of this statement.
  std::ofstream(out / "README.md", std::ios::binary) << readme;
  return 0;
}
