// What a damaged file still holds: every codec leaves, up to where it
// stopped, exactly the bytes of the whole stream's decoded data, and the
// recovered extent is counted from the header and that offset alone.

#include "image/partial_picture.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "image/image_file.h"
#include "tests/support/codec_harness.h"
#include "tests/support/encoders.h"
#include "tests/support/huffman_encoder.h"
#include "tests/support/kvz_builder.h"
#include "tests/support/reference_codecs.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;

// Encodes known pictures, damages the streams by cutting them or altering bytes, and compares what
// a failed load leaves with the undamaged content. The PartialLoad tests write each stream to a
// temporary file, load it through KVZImage and pass the result and decoded part to
// FindPartialPicture. PartialDecode skips files and runs each fast codec beside its reference on
// the same damaged body. The PartialExtent tests build the load result and header by hand, so the
// row and pixel arithmetic is tested without any decoding.
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 64;
// The low six bits of a tree node, 0 to 63. An offset of 0 already means the next pair, so the
// largest value reaches 64 pairs on.
constexpr std::uint8_t kNodeOffsetMask = 0x3F;

// A 64 x 64 picture with runs (for run-length and LZ77) and noise.
Bytes PictureContent() {
  test::KvzContent content;
  content.width = kWidth;
  content.height = kHeight;
  // Not zero, so the check in ExpectPrefixOf can tell a color taken from the header from a field
  // left at zero.
  content.transparentColor = 0x001F;
  std::vector<std::uint16_t> pixels;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // The first 16 columns give a 32-byte run in each row. After them neighbors differ by 37, so
      // no two adjacent pixels match.
      pixels.push_back(x < 16 ? 0x1234 : static_cast<std::uint16_t>((x * 37 + y * 101) & 0x7FFF));
    }
  }
  content.pixelData = test::PixelBytes(pixels);
  return Serialize(content);
}

class PartialLoad : public testing::Test {
 protected:
  // Rewrites the same file and replaces the image on each call. The image stays in the fixture, so
  // a test can ask for the decoded part of the latest load after this returns.
  LoadResult LoadStream(const Bytes& stream) {
    const auto path = dir.path() / "image.kvz";
    test::WriteFile(path, stream);
    image = std::make_unique<KVZImage>(path.string());
    return image->Load();
  }

  // Loads `stream`, which stops early, and checks that its decoded part is
  // the start of `content` and that the recovered pixels are its pixels.
  // The pixels recovered.
  std::uint64_t ExpectPrefixOf(const Bytes& content, const Bytes& stream) {
    const LoadResult result = LoadStream(stream);
    EXPECT_TRUE(StopsEarly(result.status)) << static_cast<int>(result.status);
    const auto part = image->GetDecodedPart();
    EXPECT_EQ(part.size(), result.decode.outputOffset);
    EXPECT_LE(part.size(), content.size());
    // EXPECT_LE only records a failure, so this return keeps std::equal from reading past the end
    // of content.
    if (part.size() > content.size()) return 0;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), content.begin()));
    const std::optional<PartialPicture> picture = FindPartialPicture(result, part);
    // A picture needs the whole 28-byte header and one 2-byte pixel, so with 29 decoded bytes or
    // fewer none may be reported.
    if (part.size() < kKvzHeaderSize + kPixelSize) {
      EXPECT_FALSE(picture.has_value());
      return 0;
    }
    EXPECT_TRUE(picture.has_value());
    // ASSERT macros cannot be used in a function that returns a value, so the missing picture is
    // handled by hand before it is dereferenced.
    if (!picture) return 0;
    EXPECT_EQ(picture->extent.width, kWidth);
    EXPECT_EQ(picture->extent.rows, kHeight);
    EXPECT_EQ(picture->extent.totalPixels, kWidth * kHeight);
    // The division drops an odd last byte: 101 decoded bytes give (101 - 28) / 2 = 36 pixels.
    EXPECT_EQ(picture->extent.recoveredPixels, (part.size() - kKvzHeaderSize) / kPixelSize);
    EXPECT_EQ(picture->transparentColor, 0x001F);
    // The pixels are not copied but point into the decoded part, so a picture is usable only as
    // long as those bytes are.
    EXPECT_EQ(picture->pixelWords, part.data() + kKvzHeaderSize);
    return picture->extent.recoveredPixels;
  }

  test::TempDir dir;
  // Null until the first LoadStream. Being declared after dir, it is destroyed before the
  // directory object.
  std::unique_ptr<KVZImage> image;
};

TEST_F(PartialLoad, EveryCodecCutShortLeavesTheStartOfItsData) {
  const Bytes content = PictureContent();
  const struct {
    const char* name;
    Bytes stream;
  } streams[] = {
      {"lz77", test::EncodeLz77(content)},
      {"run-length", test::EncodeRunLength(content)},
      {"difference 8", test::EncodeDiff8(content)},
      {"difference 16", test::EncodeDiff16(content)},
      {"huffman 8", test::HuffmanStream(content, {.symbolSize = 8})},
      {"huffman 4", test::HuffmanStream(content, {.symbolSize = 4})},
  };
  for (const auto& entry : streams) {
    for (const double fraction : {0.05, 0.3, 0.77, 0.999}) {
      SCOPED_TRACE(std::string(entry.name) + " cut at " + std::to_string(fraction));
      // Rounds down, and each fraction is below 1, so at least one byte is always missing.
      const auto cut =
          static_cast<std::size_t>(static_cast<double>(entry.stream.size()) * fraction);
      const std::uint64_t recovered =
          ExpectPrefixOf(content, Bytes(entry.stream.begin(), entry.stream.begin() + cut));
      // An early cut may fall inside a Huffman tree or the picture header and leave no pixel, so
      // pixels are demanded only of the later cuts.
      if (fraction > 0.5) {
        EXPECT_GT(recovered, 0u);
      }
    }
  }
}

TEST_F(PartialLoad, ABadReferenceOrTreeLeavesWhatCameBefore) {
  const Bytes content = PictureContent();
  // LZ77: 100 bytes of the data as literals, then a reference 4,096 back.
  test::Lz77Writer writer;
  for (std::size_t i = 0; i < 100; ++i) writer.Literal(content[i]);
  // Only 100 bytes have been written at this point, so the reference reaches before the start of
  // the output. The stream header still declares the full content size.
  writer.Reference(3, 4096);
  const Bytes lz77 = test::Concat(
      test::StreamHeaderBytes(test::kLz77TypeByte, static_cast<std::uint32_t>(content.size())),
      writer.data());
  EXPECT_EQ(ExpectPrefixOf(content, lz77), 36u);
  EXPECT_EQ(image->GetDecodedPart().size(), 100u);

  // Huffman: each inner node in turn whose children can be moved past the
  // tree gets them moved there, so the first code through it stops decoding.
  for (const std::uint8_t symbolSize : {std::uint8_t{8}, std::uint8_t{4}}) {
    const test::HuffmanEncoded encoded = test::EncodeHuffman(content, {.symbolSize = symbolSize});
    std::uint64_t mostRecovered = 0;
    for (const std::size_t node : encoded.innerNodes) {
      SCOPED_TRACE("symbol size " + std::to_string(symbolSize) + ", node at byte " +
                   std::to_string(node));
      // The node lies in pair (node - 4) / 2 of the codec data; with the
      // largest offset its children are 64 pairs on.
      if ((node - kStreamHeaderSize) / 2 + kNodeOffsetMask + 1 <= encoded.treeSize) continue;
      Bytes stream = encoded.stream;
      // The OR raises only the offset to 63 and leaves the two upper bits of the node as encoded.
      stream[node] |= kNodeOffsetMask;
      // ExpectPrefixOf accepts any status that stops early, so the exact status is checked here
      // with a load of its own.
      EXPECT_EQ(LoadStream(stream).status, LoadStatus::kBadTree);
      mostRecovered = std::max(mostRecovered, ExpectPrefixOf(content, stream));
    }
    // A node near the root may stop decoding before the first pixel, so only the best case must
    // recover something. This also fails if every node was skipped.
    EXPECT_GT(mostRecovered, 0u) << "symbol size " << int{symbolSize};
  }
}

// Each codec and its byte-at-a-time reference, for a stream type byte.
std::pair<test::CodecFunction, test::CodecFunction> CodecsFor(std::uint8_t typeByte) {
  // The high four bits of the type byte choose the codec and the low four are its parameter. The
  // lambdas below capture values by copy because they are called after this function has returned.
  const std::uint8_t parameter = typeByte & 0x0F;
  switch (typeByte >> 4) {
    case kTypeLz77:
      return {DecodeLz77, test::ReferenceLz77};
    case kTypeRunLength:
      return {DecodeRunLength, test::ReferenceRunLength};
    case kTypeHuffman:
      return {[parameter](auto in, auto inSize, auto length, auto out, auto outSize) {
                return DecodeHuffman(in, inSize, length, out, outSize, parameter);
              },
              [parameter](auto in, auto inSize, auto length, auto out, auto outSize) {
                return test::ReferenceHuffman(in, inSize, length, out, outSize, parameter);
              }};
    // Every other type lands here as a difference filter, so callers must pass the type byte of a
    // compressed stream. The low two bits count bytes per element: 1 gives 8 bits and 2 gives 16.
    default: {
      const std::uint8_t elementSize = (parameter & 3) * 8;
      return {[elementSize](auto in, auto inSize, auto length, auto out, auto outSize) {
                return UnfilterDiff(in, inSize, length, out, outSize, elementSize);
              },
              [elementSize](auto in, auto inSize, auto length, auto out, auto outSize) {
                return test::ReferenceUnfilterDiff(in, inSize, length, out, outSize, elementSize);
              }};
    }
  }
}

// On streams damaged at random (bits flipped, cut short), what each fast
// codec wrote before it stopped is what the plain reference wrote: the
// decoded part never holds a byte that the wide moves left behind.
TEST(PartialDecode, TheBytesBeforeTheStopAreTheReferenceDecodersBytes) {
  // The fixed seed repeats the same damage on every run, so a failure can be reproduced.
  std::mt19937 rng(17);
  std::uint64_t compared = 0;
  for (const test::DataKind kind : test::kAllDataKinds) {
    const Bytes data = test::MakeImageLikeData(kind, 3000, static_cast<std::uint32_t>(kind) + 1);
    const Bytes streams[] = {
        test::EncodeLz77(data),
        test::EncodeRunLength(data),
        test::EncodeDiff8(data),
        test::EncodeDiff16(data),
        test::HuffmanStream(data, {.symbolSize = 8}),
        test::HuffmanStream(data, {.symbolSize = 4}),
    };
    for (const Bytes& original : streams) {
      const auto [fast, reference] = CodecsFor(original[0]);
      for (int round = 0; round < 200; ++round) {
        Bytes stream = original;
        // Zero, one or two flips; with zero the stream is only cut.
        for (int flips = static_cast<int>(rng() % 3); flips > 0; --flips) {
          // Damage starts after the stream header, so the type byte still matches the codec pair
          // and the declared length stays true.
          const std::size_t at = kStreamHeaderSize + rng() % (stream.size() - kStreamHeaderSize);
          stream[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        }
        // Keeps at least one body byte and drops at least one: with a 4-byte header, a 100-byte
        // stream ends up 5 to 99 bytes long.
        stream.resize(kStreamHeaderSize + 1 + rng() % (stream.size() - kStreamHeaderSize - 1));
        const Bytes body(stream.begin() + kStreamHeaderSize, stream.end());
        const std::uint32_t declared = ParseStreamHeader(stream.data()).declaredLength;
        // Both decoders get the same output room, so a difference in their results cannot come
        // from the buffer size.
        const std::size_t room = declared + kMaxCodecOverrun;
        const test::CodecRun got = test::RunCodec(fast, body, declared, room);
        const test::CodecRun want = test::RunCodec(reference, body, declared, room);
        // The results must agree first, since the offset taken from the fast run also bounds the
        // comparison with the reference output.
        ASSERT_EQ(got.result, want.result) << "type byte " << int{original[0]};
        // Some damaged streams still decode to the end. They have no stopping point and do not
        // count towards compared.
        if (got.result.ok()) continue;
        const std::size_t stopped = got.result.outputOffset;
        ASSERT_TRUE(
            std::equal(got.output.begin(), got.output.begin() + stopped, want.output.begin()))
            << "type byte " << int{original[0]} << ", stopped at " << stopped;
        compared += stopped;
      }
    }
  }
  // Guards against passing with nothing compared, as would happen if every run succeeded or
  // stopped at offset 0.
  EXPECT_GT(compared, 0u);
}

// Each load uses a new KVZImage, so an empty part here follows from the kind of load, not from
// clearing an earlier one.
TEST_F(PartialLoad, NoDecodedPartAfterOtherLoads) {
  const Bytes content = PictureContent();
  EXPECT_TRUE(LoadStream(test::StoredStream(content)).ok());
  EXPECT_TRUE(image->GetDecodedPart().empty());
  // A stored stream cut short is copied not at all.
  const Bytes stored = test::StoredStream(content);
  EXPECT_EQ(LoadStream(Bytes(stored.begin(), stored.end() - 1)).status, LoadStatus::kTruncated);
  EXPECT_TRUE(image->GetDecodedPart().empty());
  EXPECT_EQ(LoadStream(test::FromHex("00 00 00 00")).status, LoadStatus::kZeroLength);
  EXPECT_TRUE(image->GetDecodedPart().empty());
}

// A result that stopped with `decoded` bytes of a stream declaring `declared`.
LoadResult StoppedAt(std::uint32_t decoded, std::uint32_t declared,
                     LoadStatus status = LoadStatus::kTruncated) {
  LoadResult result;
  result.status = status;
  result.hasStreamHeader = true;
  result.streamHeader.declaredLength = declared;
  result.decode.outputOffset = decoded;
  return result;
}

KVZHeader HeaderOf(std::uint32_t width, std::uint32_t height, std::uint32_t palette = 0) {
  KVZHeader header;
  header.magic = kKvzMagic;
  header.width = width;
  header.height = height;
  // The flag is the inverse of having a palette, so the two fields agree unless a test changes one
  // afterwards.
  header.noPalette = palette == 0 ? 1 : 0;
  header.paletteSize = palette;
  return header;
}

TEST(PartialExtent, CountedFromTheHeaderAndWhereDecodingStopped) {
  const std::uint32_t whole = 28 + 2 * 4096;
  KVZHeader badMagic = HeaderOf(64, 64);
  badMagic.magic = 0x015A564B;
  KVZHeader ignoredPalette = HeaderOf(64, 64);
  // If this size were counted, the 20 bytes that case has after the header could not cover the
  // palette and nothing would be recovered.
  ignoredPalette.paletteSize = 1000;  // noPalette is 1
  const struct {
    const char* note;
    LoadResult result;
    KVZHeader header;
    // The smaller of the height and the whole rows that fit the declared length. With 28 + 2 * 64
    // * 10 + 1 bytes declared, ten 128-byte rows fit and the spare byte is ignored; room for 63
    // pixels holds no row of 64.
    std::uint32_t rows;  // 0: nothing recoverable
    // Whole pixels decoded after the header and palette, capped at width times rows. Stopping at
    // 28 + 32 + 20 with a 32-byte palette leaves 20 bytes, so 10 pixels; 200 decoded pixels of a
    // 64 x 2 picture count as 128.
    std::uint64_t recovered;
  } cases[] = {
      {"the example", StoppedAt(28 + 2 * 1184, whole), HeaderOf(64, 64), 64, 1184},
      {"an odd last byte is no pixel", StoppedAt(28 + 2 * 1184 + 1, whole), HeaderOf(64, 64), 64,
       1184},
      {"one pixel", StoppedAt(30, whole), HeaderOf(64, 64), 64, 1},
      {"bad reference", StoppedAt(100, whole, LoadStatus::kBadReference), HeaderOf(64, 64), 64, 36},
      {"bad tree", StoppedAt(100, whole, LoadStatus::kBadTree), HeaderOf(64, 64), 64, 36},
      {"palette skipped", StoppedAt(28 + 32 + 20, whole + 32), HeaderOf(64, 64, 32), 64, 10},
      {"palette size ignored without a palette", StoppedAt(48, whole), ignoredPalette, 64, 10},
      {"height cut to the declared rows", StoppedAt(128, 28 + 2 * 64 * 10 + 1), HeaderOf(64, 64),
       10, 50},
      {"recovered cut to the height", StoppedAt(28 + 2 * 200, whole), HeaderOf(64, 2), 2, 128},
      {"no pixel yet", StoppedAt(29, whole), HeaderOf(64, 64), 0, 0},
      {"header not whole", StoppedAt(27, whole), HeaderOf(64, 64), 0, 0},
      {"palette not whole", StoppedAt(28 + 31, whole + 32), HeaderOf(64, 64, 32), 0, 0},
      {"bad magic", StoppedAt(100, whole), badMagic, 0, 0},
      {"width 0", StoppedAt(100, whole), HeaderOf(0, 64), 0, 0},
      {"height 0", StoppedAt(100, whole), HeaderOf(64, 0), 0, 0},
      {"declared length holds no row", StoppedAt(60, 28 + 2 * 63), HeaderOf(64, 64), 0, 0},
      {"a file that loaded", StoppedAt(100, whole, LoadStatus::kOk), HeaderOf(64, 64), 0, 0},
      {"a header that is no KVZ header", StoppedAt(100, whole, LoadStatus::kBadMagic),
       HeaderOf(64, 64), 0, 0},
      {"zero length", StoppedAt(100, whole, LoadStatus::kZeroLength), HeaderOf(64, 64), 0, 0},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.note);
    const std::optional<PartialExtent> extent = FindPartialExtent(entry.result, entry.header);
    // An assertion, so a wrongly present or missing extent ends the test before the fields are
    // compared.
    ASSERT_EQ(extent.has_value(), entry.rows != 0);
    if (!extent) continue;
    EXPECT_EQ(extent->width, entry.header.width);
    EXPECT_EQ(extent->rows, entry.rows);
    // Widened before multiplying so the product is formed in 64 bits.
    EXPECT_EQ(extent->totalPixels, std::uint64_t{entry.header.width} * entry.rows);
    EXPECT_EQ(extent->recoveredPixels, entry.recovered);
  }
}

// Sizes this large would wrap in 32 bits: 0xFFFFFFFF times itself becomes 1, which could make an
// impossible picture look small.
TEST(PartialExtent, HugeHeadersStayWithinTheDeclaredLength) {
  const LoadResult result = StoppedAt(1000, kMaxDeclaredLength);
  const std::optional<PartialExtent> extent =
      FindPartialExtent(result, HeaderOf(0xFFFFFFFF, 0xFFFFFFFF));
  EXPECT_FALSE(extent.has_value());  // no whole row fits the declared length
  const std::optional<PartialExtent> tall = FindPartialExtent(result, HeaderOf(1, 0xFFFFFFFF));
  ASSERT_TRUE(tall.has_value());
  // At width 1 a row is a single 2-byte pixel, so the rows are all the pixels the declared length
  // can hold after the header.
  EXPECT_EQ(tall->rows, (kMaxDeclaredLength - 28) / 2);
  // (1000 - 28) / 2 = 486, far below the row limit, so no cap applies.
  EXPECT_EQ(tall->recoveredPixels, 486u);
}

}  // namespace
}  // namespace kvz
