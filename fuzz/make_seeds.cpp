// Writes the seed corpora of the fuzz targets: streams of every type made by
// the test encoders over image-like data, KVZ files built from them, and the
// files of the samples folder. Usage: make_seeds OUT_DIR [SAMPLES_DIR]

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/encoders.h"
#include "tests/support/huffman_encoder.h"
#include "tests/support/kvz_builder.h"
#include "tests/support/test_data.h"

namespace fs = std::filesystem;
using kvz::test::Bytes;

namespace {

// Fills one directory per fuzz target with seed files. Generated data goes raw to some corpora,
// encoded and reframed by CodecSeed to the codec ones, and wrapped by KvzContent before encoding
// to those that take whole files. Each Corpus numbers its own files from 0 in the order of the Add
// calls, so a rerun in the same order uses the same names.
class Corpus {
 public:
  Corpus(const fs::path& root, const std::string& target) : dir_(root / target) {
    fs::create_directories(dir_);
  }
  void Add(const Bytes& bytes) { kvz::test::WriteFile(dir_ / std::to_string(next_++), bytes); }

 private:
  fs::path dir_;
  int next_ = 0;
};

// The codec targets take two bytes of declared length and a parameter byte
// in front of the codec data.
Bytes CodecSeed(const Bytes& stream, std::uint8_t parameter) {
  // The 4-byte stream header gives way to a 3-byte prefix, so the seed is one byte shorter: a
  // 20-byte stream becomes 3 bytes of prefix and 16 of codec data. The stream must hold its whole
  // header.
  Bytes seed(stream.size() - 1);
  seed[0] = stream[1];  // the low 16 bits of the declared length
  seed[1] = stream[2];
  seed[2] = parameter;
  std::copy(stream.begin() + 4, stream.end(), seed.begin() + 3);
  return seed;
}

kvz::test::HuffmanOptions Symbols(std::uint8_t symbolSize) {
  kvz::test::HuffmanOptions options;
  options.symbolSize = symbolSize;
  return options;
}

Bytes KvzContent(const Bytes& pixels, std::uint32_t width) {
  kvz::test::KvzContent content;
  content.width = width;
  // Only whole rows count: 300 bytes are 150 pixels, which at width 8 give height 18, and the 6
  // pixels left over stay in pixelData. A zero width divides by 1 instead.
  content.height = static_cast<std::uint32_t>(pixels.size() / 2 / (width == 0 ? 1 : width));
  content.pixelData = pixels;
  return kvz::test::Serialize(content);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: make_seeds OUT_DIR [SAMPLES_DIR]\n", stderr);
    return 1;
  }
  const fs::path out = argv[1];
  Corpus lz77(out, "fuzz_lz77"), huffman(out, "fuzz_huffman"), runLength(out, "fuzz_run_length"),
      diff(out, "fuzz_diff_filter"), stream(out, "fuzz_decode_stream"), load(out, "fuzz_load"),
      pixels(out, "fuzz_pixels"), picture(out, "fuzz_picture"), roundTrip(out, "fuzz_round_trip"),
      encode(out, "fuzz_encode"), verify(out, "fuzz_verify");

  // Goes up with each data set, so no two share a seed, while the fixed start keeps a rerun on the
  // same sequence.
  std::uint32_t seed = 1;
  for (kvz::test::DataKind kind : kvz::test::kAllDataKinds) {
    for (std::size_t size : {1, 7, 64, 300, 2000}) {
      const Bytes data = kvz::test::MakeImageLikeData(kind, size, seed++);
      roundTrip.Add(data);
      encode.Add(data);
      lz77.Add(CodecSeed(kvz::test::EncodeLz77(data), 0));
      runLength.Add(CodecSeed(kvz::test::EncodeRunLength(data), 0));
      // The parameter follows the encoder's unit: 1 for Diff8 and 2 for Diff16, as 8 and 4 match
      // the Huffman symbol sizes.
      diff.Add(CodecSeed(kvz::test::EncodeDiff8(data), 1));
      huffman.Add(CodecSeed(kvz::test::HuffmanStream(data, Symbols(8)), 8));
      huffman.Add(CodecSeed(kvz::test::HuffmanStream(data, Symbols(4)), 4));
      if (size % 2 == 0) diff.Add(CodecSeed(kvz::test::EncodeDiff16(data), 2));

      // Pixels are 16-bit words, so odd data loses its last byte: 7 bytes become 6, and 1 byte
      // becomes an image without pixels.
      const Bytes content =
          KvzContent(data.size() % 2 == 0 ? data : Bytes(data.begin(), data.end() - 1), 8);
      for (const Bytes& file :
           {kvz::test::EncodeStored(content), kvz::test::EncodeLz77(content),
            kvz::test::EncodeRunLength(content), kvz::test::EncodeDiff16(content),
            kvz::test::HuffmanStream(content, Symbols(8))}) {
        stream.Add(file);
        load.Add(file);
        picture.Add(file);
        // The first half of the same file, as a seed for a stream that is cut short.
        picture.Add(
            Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2)));
        verify.Add(file);
        // The new bytes start at zero, so setting the low byte of each little-endian field is
        // enough.
        Bytes withKey(file.size() + 4);
        withKey[0] = 0x1F;  // key colour 0x001F, then pixel index 3
        withKey[2] = 0x03;
        std::copy(file.begin(), file.end(), withKey.begin() + 4);
        pixels.Add(withKey);
      }
    }
  }

  if (argc > 2) {
    std::error_code error;
    // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception, and the generated seeds stand.
    for (const auto& entry : fs::recursive_directory_iterator(argv[2], error)) {
      if (entry.is_regular_file() && entry.path().extension() == ".kvz") {
        const Bytes file = kvz::test::ReadFile(entry.path());
        // Samples go in unchanged, so only to corpora of bare files; fuzz_pixels would need the
        // 4-byte prefix.
        stream.Add(file);
        load.Add(file);
        picture.Add(file);
        verify.Add(file);
      }
    }
  }
  return 0;
}
