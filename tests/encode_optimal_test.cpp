// The LZ77 and run-length coders write the shortest stream, as an
// independent search over every parse finds it.

#include <algorithm>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "codec/decode_stream.h"
#include "encode/cost_model.h"
#include "encode/encode.h"
#include "encode/match_finder.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;

// A stream's measure: its cost units (LZ77 bits, run-length bytes) and its
// tokens or blocks, fewer units first.
struct Measure {
  std::uint64_t units = 0;
  std::uint64_t tokens = 0;
  bool operator==(const Measure&) const = default;
  bool operator<(const Measure& other) const {
    return units != other.units ? units < other.units : tokens < other.tokens;
  }
};

constexpr Measure kUnreached{std::numeric_limits<std::uint64_t>::max() / 2, 0};

bool Matches(const Bytes& data, std::size_t at, std::size_t length, std::size_t displacement) {
  for (std::size_t k = 0; k < length; ++k) {
    if (data[at + k] != data[at + k - displacement]) return false;
  }
  return true;
}

// Every parse of `data` as a path: from each position, a literal or any
// reference (every length, every displacement) that copies the right bytes.
Measure ReferenceLz77(const Bytes& data, bool vramSafe) {
  const std::size_t n = data.size();
  std::vector<Measure> best(n + 1, kUnreached);
  best[n] = {};
  const std::size_t minDisplacement = vramSafe ? cost::kLz77VramSafeMinDisplacement : 1;
  for (std::size_t i = n; i-- > 0;) {
    best[i] = {best[i + 1].units + cost::kLz77LiteralBits, best[i + 1].tokens + 1};
    for (std::size_t length = cost::kLz77MinLength;
         length <= cost::kLz77MaxLength && i + length <= n; ++length) {
      for (std::size_t d = minDisplacement; d <= std::min(i, cost::kLz77MaxDisplacement); ++d) {
        if (!Matches(data, i, length, d)) continue;
        best[i] = std::min(best[i], Measure{best[i + length].units + cost::kLz77ReferenceBits,
                                            best[i + length].tokens + 1});
        break;
      }
    }
  }
  return best[0];
}

// Every block sequence as a path: any literal block, any run of one byte.
Measure ReferenceRunLength(const Bytes& data) {
  const std::size_t n = data.size();
  std::vector<Measure> best(n + 1, kUnreached);
  best[n] = {};
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t length = 1; length <= cost::kLiteralBlockMaxLength && i + length <= n;
         ++length) {
      best[i] = std::min(best[i], Measure{best[i + length].units + cost::LiteralBlockBytes(length),
                                          best[i + length].tokens + 1});
    }
    for (std::size_t length = cost::kRunMinLength;
         length <= cost::kRunMaxLength && i + length <= n && data[i + length - 1] == data[i];
         ++length) {
      if (length == cost::kRunMinLength && data[i + 1] != data[i]) break;
      best[i] = std::min(
          best[i], Measure{best[i + length].units + cost::kRunBytes, best[i + length].tokens + 1});
    }
  }
  return best[0];
}

Bytes Encode(StreamType type, const Bytes& data, bool vramSafe = false) {
  Bytes out(EncodeRoom(data.size()));
  const EncodeResult result =
      EncodeAs(type, data.data(), data.size(), out.data(), out.size(), {vramSafe});
  EXPECT_TRUE(result.ok());
  out.resize(result.ok() ? result.size : 0);
  return out;
}

// The LZ77 stream's literals and references, read from its flag bits.
Measure MeasureLz77(const Bytes& stream, std::size_t* leastDisplacement) {
  Measure measure;
  std::size_t in = kStreamHeaderSize;
  std::size_t out = 0;
  const std::size_t declared = ParseStreamHeader(stream.data()).declaredLength;
  *leastDisplacement = cost::kLz77MaxDisplacement;
  while (out < declared) {
    const unsigned flags = stream.at(in++);
    for (unsigned bit = 0; bit < cost::kLz77TokensPerGroup && out < declared; ++bit) {
      ++measure.tokens;
      if (flags & (0x80u >> bit)) {
        const unsigned b1 = stream.at(in);
        *leastDisplacement =
            std::min<std::size_t>(*leastDisplacement, ((b1 & 0x0Fu) << 8 | stream.at(in + 1)) + 1);
        measure.units += cost::kLz77ReferenceBits;
        out += (b1 >> 4) + cost::kLz77MinLength;
        in += 2;
      } else {
        measure.units += cost::kLz77LiteralBits;
        ++out;
        ++in;
      }
    }
  }
  EXPECT_EQ(in, stream.size()) << "bytes behind the last token";
  return measure;
}

Measure MeasureRunLength(const Bytes& stream) {
  Measure measure{kStreamHeaderSize, 0};
  std::size_t in = kStreamHeaderSize;
  while (in < stream.size()) {
    const unsigned flag = stream[in];
    const std::size_t bytes = flag & 0x80u ? cost::kRunBytes : cost::LiteralBlockBytes(flag + 1);
    measure.units += bytes;
    in += bytes;
    ++measure.tokens;
  }
  measure.units -= kStreamHeaderSize;
  return measure;
}

// Small inputs rich in short repeats and runs, where parses differ most.
std::vector<Bytes> SmallInputs() {
  std::vector<Bytes> inputs;
  test::TestRandom random(7);
  for (std::uint32_t seed = 0; seed < 120; ++seed) {
    const std::size_t size = 1 + random.Below(260);
    const std::uint32_t alphabet = 1 + random.Below(4);
    Bytes data(size);
    std::size_t i = 0;
    while (i < size) {
      // Runs of a random length or a random stretch, from a small alphabet.
      const std::size_t length =
          std::min<std::size_t>(1 + random.Below(random.Below(2) ? 40 : 6), size - i);
      const auto value = static_cast<std::uint8_t>(random.Below(alphabet));
      for (std::size_t k = 0; k < length; ++k, ++i) {
        data[i] = random.Below(3) == 0 ? value : static_cast<std::uint8_t>(random.Below(alphabet));
      }
    }
    inputs.push_back(data);
  }
  for (const test::DataKind kind : test::kAllDataKinds) {
    for (std::size_t size : {1, 3, 19, 150, 300})
      inputs.push_back(test::MakeImageLikeData(kind, size));
  }
  return inputs;
}

TEST(EncodeOptimal, Lz77MatchesEveryParseInBothModes) {
  for (const Bytes& data : SmallInputs()) {
    for (const bool vramSafe : {false, true}) {
      std::size_t least = 0;
      const Bytes stream = Encode(StreamType::kLz77, data, vramSafe);
      const Measure measure = MeasureLz77(stream, &least);
      EXPECT_EQ(measure, ReferenceLz77(data, vramSafe))
          << data.size() << " bytes" << (vramSafe ? ", vram-safe" : "");
      if (vramSafe) {
        EXPECT_GE(least, cost::kLz77VramSafeMinDisplacement);
      }
      const std::uint64_t literals = (cost::kLz77ReferenceBits * measure.tokens - measure.units) /
                                     (cost::kLz77ReferenceBits - cost::kLz77LiteralBits);
      EXPECT_EQ(stream.size(),
                cost::StreamBytes(cost::Lz77DataBytes(literals, measure.tokens - literals)));
    }
  }
}

TEST(EncodeOptimal, RunLengthMatchesEveryBlockSequence) {
  std::vector<Bytes> inputs = SmallInputs();
  // Repeats around the block limits: 128 literals, runs of 130, 131, 133.
  for (std::size_t run : {2, 3, 4, 129, 130, 131, 132, 133, 260, 261, 262}) {
    Bytes data(run, 0x41);
    for (std::size_t k = 0; k < 130; ++k) data.push_back(static_cast<std::uint8_t>(k));
    data.insert(data.end(), run, 0x42);
    inputs.push_back(data);
  }
  for (const Bytes& data : inputs) {
    const Bytes stream = Encode(StreamType::kRunLength, data);
    EXPECT_EQ(MeasureRunLength(stream), ReferenceRunLength(data)) << data.size() << " bytes";
  }
}

// The longest match at each position, by trying every displacement.
void NaiveLongest(const Bytes& data, bool vramSafe, std::vector<std::uint8_t>& lengths) {
  lengths.assign(data.size(), 0);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t limit = std::min(cost::kLz77MaxLength, data.size() - i);
    std::size_t best = 0;
    for (std::size_t d = vramSafe ? 2 : 1; d <= std::min(i, cost::kLz77MaxDisplacement); ++d) {
      std::size_t length = 0;
      while (length < limit && data[i + length] == data[i + length - d]) ++length;
      best = std::max(best, length);
    }
    lengths[i] = static_cast<std::uint8_t>(best >= cost::kLz77MinLength ? best : 0);
  }
}

TEST(EncodeOptimal, MatchFinderFindsTheLongestMatchEverywhere) {
  std::vector<Bytes> inputs;
  for (const test::DataKind kind : test::kAllDataKinds) {
    inputs.push_back(test::MakeImageLikeData(kind, 9000, 3));
  }
  // Repeats that reach exactly to the window's edge and one byte past it.
  Bytes edge = test::MakeImageLikeData(test::DataKind::kNoise, 5000, 9);
  std::copy_n(edge.begin(), 20, edge.begin() + 4096);
  std::copy_n(edge.begin() + 100, 20, edge.begin() + 4197);
  inputs.push_back(edge);
  // A run of 18 bytes, and a run of 19 a window later: the longer run's
  // second position, which may not copy its first, repeats the short run
  // from one byte past the window.
  Bytes runs = test::MakeImageLikeData(test::DataKind::kNoise, 5000, 11);
  std::fill_n(runs.begin() + 100, 18, 0x61);
  std::fill_n(runs.begin() + 100 + 4096, 19, 0x61);
  runs[99] = runs[118] = runs[4195] = runs[4215] = 0x62;
  inputs.push_back(runs);
  for (const Bytes& data : inputs) {
    for (const bool vramSafe : {false, true}) {
      std::vector<std::uint8_t> lengths(data.size());
      std::vector<std::uint16_t> displacements(data.size());
      ASSERT_TRUE(FindLongestMatches(data.data(), data.size(), vramSafe, lengths.data(),
                                     displacements.data()));
      std::vector<std::uint8_t> expected;
      NaiveLongest(data, vramSafe, expected);
      for (std::size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(lengths[i], expected[i]) << "position " << i << (vramSafe ? ", vram-safe" : "");
        if (lengths[i] == 0) continue;
        ASSERT_TRUE(displacements[i] >= (vramSafe ? 2 : 1) &&
                    displacements[i] <= std::min<std::size_t>(i, cost::kLz77MaxDisplacement) &&
                    Matches(data, i, lengths[i], displacements[i]))
            << "position " << i;
      }
    }
  }
}

}  // namespace
}  // namespace kvz
