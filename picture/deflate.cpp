#include "picture/deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "codec/little_endian.h"

namespace kvz {
namespace {

constexpr std::size_t kWindow = 32768;
// The probe compares four bytes; the format allows matches from three.
constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kShortestLength = 3;
constexpr std::size_t kMaxMatch = 258;
constexpr unsigned kHashBits = 12;
constexpr std::size_t kHashSize = std::size_t{1} << kHashBits;
constexpr std::uint32_t kHashMultiplier = 2654435761u;
// The table keeps positions in 32 bits, counted from a base that moves on
// (and the table is cleared) every kSegment bytes.
constexpr std::size_t kSegment = std::size_t{1} << 30;
// Symbols a block holds: enough that its tables cost little, few enough
// that the tables follow the picture's parts.
constexpr std::size_t kBlockSymbols = std::size_t{1} << 16;

constexpr unsigned kLengthCodes = 29;
constexpr unsigned kDistanceCodes = 30;
constexpr unsigned kLitLenSymbols = 286;
constexpr unsigned kCodeLengthSymbols = 19;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kFirstLengthSymbol = 257;
constexpr unsigned kMinLitLenCount = 257;
constexpr unsigned kMinCodeLengthCount = 4;
constexpr unsigned kMaxCodeBits = 15;
constexpr unsigned kMaxCodeLengthBits = 7;
constexpr unsigned kCodeLengthFieldBits = 3;
constexpr unsigned kRepeatPrevious = 16;   // 3-6 times, 2 extra bits
constexpr unsigned kRepeatZeros = 17;      // 3-10 times, 3 extra bits
constexpr unsigned kRepeatManyZeros = 18;  // 11-138 times, 7 extra bits
constexpr unsigned kMinRepeat = 3;
constexpr unsigned kMaxRepeatPrevious = 6;
constexpr unsigned kMaxRepeatZeros = 10;
constexpr unsigned kMinManyZeros = 11;
constexpr unsigned kMaxManyZeros = 138;
constexpr unsigned kBlockDynamic = 2;
constexpr std::uint8_t kZlibMethod = 0x78;  // deflate, a 32 KiB window
// The fastest level, and (kZlibMethod << 8 | kZlibFlags) is a multiple of 31.
constexpr std::uint8_t kZlibFlags = 0x01;
constexpr std::size_t kAdlerBytes = 4;
constexpr std::uint64_t kAdlerBase = 65521;
// Bytes summed before the sums are reduced: the most whole lanes' worth of
// the 5552 that keep the second sum below 2^32.
constexpr std::size_t kAdlerReduceEvery = 5536;
constexpr std::size_t kAdlerLanes = 32;

constexpr std::uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
constexpr std::uint16_t kLengthBase[kLengthCodes] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                     15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                     67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[kDistanceCodes] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[kDistanceCodes] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A symbol of a block: a literal byte, or a match with its codes and the
// values of their extra bits, so the block is coded without looking them
// up again.
constexpr std::uint32_t kMatchFlag = 0x80000000u;
constexpr unsigned kLengthCodeShift = 26;
constexpr unsigned kDistanceCodeShift = 21;
constexpr unsigned kLengthExtraShift = 13;
constexpr std::uint32_t kCodeMask = 0x1F;
constexpr std::uint32_t kDistanceExtraMask = 0x1FFF;

struct CodeTables {
  std::uint8_t length[kMaxMatch - kShortestLength + 1] = {};  // by length - 3
  std::uint8_t nearDistance[256] = {};                        // by distance - 1
  std::uint8_t farDistance[256] = {};                         // by (distance - 1) >> 7
  constexpr CodeTables() {
    for (unsigned code = 0; code + 1 < kLengthCodes; ++code) {
      for (unsigned k = 0; k < 1u << kLengthExtra[code]; ++k) {
        const unsigned at = kLengthBase[code] - kShortestLength + k;
        // 258 has a code of its own, though 284's extra bits reach it.
        if (at < kMaxMatch - kShortestLength) length[at] = static_cast<std::uint8_t>(code);
      }
    }
    length[kMaxMatch - kShortestLength] = kLengthCodes - 1;
    for (unsigned code = 0; code < kDistanceCodes; ++code) {
      for (unsigned k = 0; k < 1u << kDistanceExtra[code]; ++k) {
        const unsigned distance = kDistanceBase[code] + k - 1;
        if (distance < 256) {
          nearDistance[distance] = static_cast<std::uint8_t>(code);
        } else {
          farDistance[distance >> 7] = static_cast<std::uint8_t>(code);
        }
      }
    }
  }
};
constexpr CodeTables kCodes;

unsigned DistanceCode(std::size_t distance) {
  const std::size_t d = distance - 1;
  return d < 256 ? kCodes.nearDistance[d] : kCodes.farDistance[d >> 7];
}

// Adler-32 as the zlib wrapping ends with it. Each lane sums its column of
// 32-byte blocks, and the sum of the columns before each block, which the
// compiler keeps in vector registers; the second sum is put together from
// those once per stretch.
std::uint32_t Adler32(const std::uint8_t* data, std::size_t size) {
  std::uint64_t a = 1;
  std::uint64_t b = 0;
  while (size > 0) {
    const std::size_t n = std::min(size, kAdlerReduceEvery);
    size -= n;
    const std::size_t blocks = n / kAdlerLanes;
    std::uint32_t column[kAdlerLanes] = {};
    std::uint32_t before[kAdlerLanes] = {};
    for (std::size_t k = 0; k < blocks; ++k, data += kAdlerLanes) {
      for (std::size_t i = 0; i < kAdlerLanes; ++i) {
        before[i] += column[i];
        column[i] += data[i];
      }
    }
    std::uint64_t sum = 0;
    std::uint64_t prefix = 0;
    std::uint64_t weighted = 0;
    for (std::size_t i = 0; i < kAdlerLanes; ++i) {
      sum += column[i];
      prefix += before[i];
      weighted += (kAdlerLanes - i) * std::uint64_t{column[i]};
    }
    b += blocks * kAdlerLanes * a + kAdlerLanes * prefix + weighted;
    a += sum;
    for (std::size_t rest = n - blocks * kAdlerLanes; rest > 0; --rest) {
      a += *data++;
      b += a;
    }
    a %= kAdlerBase;
    b %= kAdlerBase;
  }
  return static_cast<std::uint32_t>(b << 16 | a);
}

std::uint32_t Hash(std::uint32_t four) { return (four * kHashMultiplier) >> (32 - kHashBits); }

// How far the bytes at `a` and `b`, equal in their first kMinMatch, stay
// equal, up to `limit`.
[[gnu::always_inline]] inline std::size_t MatchLength(const std::uint8_t* a, const std::uint8_t* b,
                                                      std::size_t limit) {
  std::size_t n = kMinMatch;
  while (n + 8 <= limit) {
    const std::uint64_t differ = LoadLe64(a + n) ^ LoadLe64(b + n);
    if (differ != 0) return n + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Code lengths of at most `limit` bits for the `count` symbols' frequencies:
// a Huffman code (by the two-queue method over the symbols sorted by
// frequency), whose too long codes are then shortened the way that keeps
// the code complete, moving pairs of the deepest leaves up. At least two
// symbols have a frequency above 0.
template <std::size_t kMaxSymbols>
void BuildLengths(const std::uint32_t* frequency, unsigned count, unsigned limit,
                  std::uint8_t* lengths) {
  constexpr std::size_t kNodes = 2 * kMaxSymbols;
  std::array<std::uint32_t, kMaxSymbols> order{};  // the symbols used, lightest first
  unsigned n = 0;
  for (unsigned s = 0; s < count; ++s) {
    lengths[s] = 0;
    if (frequency[s] != 0) order[n++] = s;
  }
  std::sort(order.begin(), order.begin() + n, [&](std::uint32_t a, std::uint32_t b) {
    return frequency[a] != frequency[b] ? frequency[a] < frequency[b] : a < b;
  });
  std::array<std::uint64_t, kNodes> weight{};
  std::array<std::uint16_t, kNodes> parent{};
  for (unsigned i = 0; i < n; ++i) weight[i] = frequency[order[i]];
  unsigned nextLeaf = 0;
  unsigned nextInner = n;
  unsigned made = n;
  const auto take = [&] {
    if (nextLeaf < n && (nextInner == made || weight[nextLeaf] <= weight[nextInner])) {
      return nextLeaf++;
    }
    return nextInner++;
  };
  while (made < 2 * n - 1) {
    const unsigned a = take();
    const unsigned b = take();
    weight[made] = weight[a] + weight[b];
    parent[a] = parent[b] = static_cast<std::uint16_t>(made);
    ++made;
  }
  std::array<std::uint16_t, kNodes> depth{};
  std::array<std::uint32_t, kNodes> perLength{};
  unsigned longest = 0;
  for (unsigned i = made - 1; i-- > 0;) {
    depth[i] = static_cast<std::uint16_t>(depth[parent[i]] + 1);
    if (i < n) {
      ++perLength[depth[i]];
      longest = std::max<unsigned>(longest, depth[i]);
    }
  }
  for (unsigned i = longest; i > limit; --i) {
    while (perLength[i] > 0) {
      unsigned j = i - 2;
      while (perLength[j] == 0) --j;
      perLength[i] -= 2;
      perLength[i - 1] += 1;
      perLength[j + 1] += 2;
      perLength[j] -= 1;
    }
  }
  // The most frequent symbols take the shortest codes.
  unsigned next = n;
  for (unsigned length = 1; length <= limit; ++length) {
    for (std::uint32_t k = 0; k < perLength[length]; ++k) {
      lengths[order[--next]] = static_cast<std::uint8_t>(length);
    }
  }
}

// The canonical codes of the lengths, bit-reversed, since the stream takes
// a code's first bit first and our writer takes the low bits first.
void BuildCodes(const std::uint8_t* lengths, unsigned count, std::uint16_t* codes) {
  std::array<std::uint16_t, kMaxCodeBits + 1> perLength{};
  for (unsigned s = 0; s < count; ++s) ++perLength[lengths[s]];
  perLength[0] = 0;
  std::array<std::uint16_t, kMaxCodeBits + 1> next{};
  unsigned code = 0;
  for (unsigned bits = 1; bits <= kMaxCodeBits; ++bits) {
    code = (code + perLength[bits - 1]) << 1;
    next[bits] = static_cast<std::uint16_t>(code);
  }
  for (unsigned s = 0; s < count; ++s) {
    const unsigned length = lengths[s];
    if (length == 0) continue;
    const unsigned value = next[length]++;
    unsigned reversed = 0;
    for (unsigned b = 0; b < length; ++b) reversed |= (value >> b & 1) << (length - 1 - b);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
}

// Gives symbols a frequency until at least two have one: a code of one
// symbol is incomplete, which decoders need not take.
void KeepTwoSymbols(std::uint32_t* frequency, unsigned count) {
  unsigned used = 0;
  for (unsigned s = 0; s < count; ++s) used += frequency[s] != 0 ? 1 : 0;
  for (unsigned s = 0; s < count && used < 2; ++s) {
    if (frequency[s] == 0) {
      frequency[s] = 1;
      ++used;
    }
  }
}

// Bits into the output, low bits first; `out` has room for every byte put
// and 8 more. Put only gathers bits; Spill stores them all, 8 bytes at once
// with no test, and keeps the bits of the last byte begun.
struct BitWriter {
  std::uint8_t* out = nullptr;
  std::size_t at = 0;
  std::uint64_t bits = 0;
  unsigned count = 0;  // below 8 after a Spill

  // At most 56 bits between two Spills.
  void Put(std::uint32_t value, unsigned n) {
    bits |= std::uint64_t{value} << count;
    count += n;
  }
  void Spill() {
    StoreLe64(out + at, bits);
    const unsigned bytes = count / 8;
    at += bytes;
    bits = bytes == 0 ? bits : bits >> (8 * bytes);
    count %= 8;
  }
  void Flush() {
    Spill();
    if (count > 0) {
      ++at;
      count = 0;
      bits = 0;
    }
  }
};

bool Reserve(ByteBuffer& out, std::size_t need) {
  if (out.size() >= need) return true;
  return out.Resize(std::max(need, out.size() * 2));
}

class Deflater {
 public:
  Deflater(const std::uint8_t* data, std::size_t size, DeflateScratch& scratch)
      : data(data), size(size), scratch(scratch) {}

  bool Run(ByteBuffer& out, std::size_t& used);

 private:
  void GatherBlock();
  bool WriteBlock(ByteBuffer& out, bool final);
  const std::uint8_t* const data;
  const std::size_t size;
  DeflateScratch& scratch;
  std::size_t position = 0;
  std::size_t base = 0;  // of the positions in `table`
  std::size_t lastDistance = 0;
  std::uint32_t* table = nullptr;  // position - base by hash
  std::uint32_t* symbols = nullptr;
  std::size_t count = 0;
  std::array<std::uint32_t, kLitLenSymbols> litLenFrequency{};
  std::array<std::uint32_t, kDistanceCodes> distanceFrequency{};
  BitWriter writer;
};

void Deflater::GatherBlock() {
  litLenFrequency.fill(0);
  distanceFrequency.fill(0);
  // Locals, which the stores to the tables cannot alias, stay in registers.
  const std::uint8_t* const in = data;
  std::uint32_t* const hashed = table;
  std::uint32_t* const out = symbols;
  std::uint32_t* const litLen = litLenFrequency.data();
  std::uint32_t* const distances = distanceFrequency.data();
  std::size_t at = position;
  std::size_t made = 0;
  std::size_t last = lastDistance;
  std::size_t from = base;
  while (at < size && made < kBlockSymbols) {
    if (at - from >= kSegment) {
      std::memset(hashed, 0, kHashSize * sizeof *hashed);
      from = at;
    }
    const std::size_t left = size - at;
    const std::uint8_t* here = in + at;
    if (left < kMinMatch) {
      out[made++] = *here;
      ++litLen[*here];
      ++at;
      continue;
    }
    const std::uint32_t four = LoadLe32(here);
    const std::size_t limit = std::min(kMaxMatch, left);
    std::size_t bestLength = 0;
    std::size_t bestDistance = 0;
    if (last != 0 && last <= at && LoadLe32(here - last) == four) {
      bestLength = MatchLength(here - last, here, limit);
      bestDistance = last;
    }
    std::uint32_t& slot = hashed[Hash(four)];
    if (bestLength < limit) {
      // An empty slot names the segment's first byte: a candidate like any
      // other, since its bytes are compared.
      const std::size_t distance = at - (from + slot);
      if (distance - 1 < kWindow && distance != bestDistance && LoadLe32(here - distance) == four) {
        const std::size_t length = MatchLength(here - distance, here, limit);
        if (length > bestLength) {
          bestLength = length;
          bestDistance = distance;
        }
      }
    }
    slot = static_cast<std::uint32_t>(at - from);
    if (bestLength < kMinMatch) {
      out[made++] = *here;
      ++litLen[*here];
      ++at;
      continue;
    }
    const unsigned lengthCode = kCodes.length[bestLength - kShortestLength];
    const unsigned distanceCode = DistanceCode(bestDistance);
    out[made++] = kMatchFlag | lengthCode << kLengthCodeShift | distanceCode << kDistanceCodeShift |
                  static_cast<std::uint32_t>(bestLength - kLengthBase[lengthCode])
                      << kLengthExtraShift |
                  static_cast<std::uint32_t>(bestDistance - kDistanceBase[distanceCode]);
    ++litLen[kFirstLengthSymbol + lengthCode];
    ++distances[distanceCode];
    last = bestDistance;
    at += bestLength;
    // The match's end goes into the table too: the next match often
    // starts where a run of the same pattern goes on.
    if (size - at + 2 >= kMinMatch) {
      const std::size_t end = at - 2;
      hashed[Hash(LoadLe32(in + end))] = static_cast<std::uint32_t>(end - from);
    }
  }
  position = at;
  count = made;
  lastDistance = last;
  base = from;
}

bool Deflater::WriteBlock(ByteBuffer& out, bool final) {
  ++litLenFrequency[kEndOfBlock];
  KeepTwoSymbols(litLenFrequency.data(), kLitLenSymbols);
  KeepTwoSymbols(distanceFrequency.data(), kDistanceCodes);
  std::array<std::uint8_t, kLitLenSymbols> litLenLengths{};
  std::array<std::uint8_t, kDistanceCodes> distanceLengths{};
  BuildLengths<kLitLenSymbols>(litLenFrequency.data(), kLitLenSymbols, kMaxCodeBits,
                               litLenLengths.data());
  BuildLengths<kDistanceCodes>(distanceFrequency.data(), kDistanceCodes, kMaxCodeBits,
                               distanceLengths.data());
  unsigned litLenCount = kLitLenSymbols;
  while (litLenCount > kMinLitLenCount && litLenLengths[litLenCount - 1] == 0) --litLenCount;
  unsigned distanceCount = kDistanceCodes;
  while (distanceCount > 1 && distanceLengths[distanceCount - 1] == 0) --distanceCount;
  // Both lists of lengths, one after the other, as the header sends them.
  std::array<std::uint8_t, kLitLenSymbols + kDistanceCodes> lengths{};
  std::memcpy(lengths.data(), litLenLengths.data(), litLenCount);
  std::memcpy(lengths.data() + litLenCount, distanceLengths.data(), distanceCount);
  const unsigned total = litLenCount + distanceCount;

  // The lengths in run-length form: a symbol and its extra bits each.
  std::array<std::uint8_t, kLitLenSymbols + kDistanceCodes> runSymbol{};
  std::array<std::uint8_t, kLitLenSymbols + kDistanceCodes> runExtra{};
  unsigned runs = 0;
  std::array<std::uint32_t, kCodeLengthSymbols> runFrequency{};
  const auto put = [&](unsigned symbol, unsigned extra) {
    runSymbol[runs] = static_cast<std::uint8_t>(symbol);
    runExtra[runs++] = static_cast<std::uint8_t>(extra);
    ++runFrequency[symbol];
  };
  for (unsigned i = 0; i < total;) {
    const std::uint8_t value = lengths[i];
    unsigned run = 1;
    while (i + run < total && lengths[i + run] == value) ++run;
    i += run;
    if (value == 0) {
      while (run >= kMinManyZeros) {
        const unsigned r = std::min(run, kMaxManyZeros);
        put(kRepeatManyZeros, r - kMinManyZeros);
        run -= r;
      }
      if (run >= kMinRepeat) {
        put(kRepeatZeros, run - kMinRepeat);
        run = 0;
      }
    } else {
      put(value, 0);
      --run;
      while (run >= kMinRepeat) {
        const unsigned r = std::min(run, kMaxRepeatPrevious);
        put(kRepeatPrevious, r - kMinRepeat);
        run -= r;
      }
    }
    for (; run > 0; --run) put(value, 0);
  }
  static_assert(kMaxRepeatZeros == kMinManyZeros - 1);
  KeepTwoSymbols(runFrequency.data(), kCodeLengthSymbols);
  std::array<std::uint8_t, kCodeLengthSymbols> runLengths{};
  BuildLengths<kCodeLengthSymbols>(runFrequency.data(), kCodeLengthSymbols, kMaxCodeLengthBits,
                                   runLengths.data());
  std::array<std::uint16_t, kCodeLengthSymbols> runCodes{};
  BuildCodes(runLengths.data(), kCodeLengthSymbols, runCodes.data());
  unsigned runLengthCount = kCodeLengthSymbols;
  while (runLengthCount > kMinCodeLengthCount &&
         runLengths[kCodeLengthOrder[runLengthCount - 1]] == 0) {
    --runLengthCount;
  }
  std::array<std::uint16_t, kLitLenSymbols> litLenCodes{};
  BuildCodes(litLenLengths.data(), kLitLenSymbols, litLenCodes.data());
  std::array<std::uint16_t, kDistanceCodes> distanceCodes{};
  BuildCodes(distanceLengths.data(), kDistanceCodes, distanceCodes.data());

  // Room for the block at its longest: the header, and 48 bits for a
  // symbol (a length and a distance code with their extra bits).
  constexpr std::size_t kHeaderBytes = 600;
  constexpr std::size_t kSymbolBytes = 6;
  constexpr std::size_t kSlack = 16;
  if (!Reserve(out, writer.at + kHeaderBytes + (count + 1) * kSymbolBytes + kSlack)) return false;
  // A local writer, which the byte stores cannot alias, stays in registers.
  BitWriter w = writer;
  w.out = out.data();

  w.Put(final ? 1 : 0, 1);
  w.Put(kBlockDynamic, 2);
  w.Put(litLenCount - kMinLitLenCount, 5);
  w.Put(distanceCount - 1, 5);
  w.Put(runLengthCount - kMinCodeLengthCount, 4);
  w.Spill();
  for (unsigned i = 0; i < runLengthCount; ++i) {
    w.Put(runLengths[kCodeLengthOrder[i]], kCodeLengthFieldBits);
    w.Spill();
  }
  for (unsigned i = 0; i < runs; ++i) {
    const unsigned symbol = runSymbol[i];
    const unsigned extraBits = symbol == kRepeatPrevious    ? 2
                               : symbol == kRepeatZeros     ? 3
                               : symbol == kRepeatManyZeros ? 7
                                                            : 0;
    w.Put(runCodes[symbol] | std::uint32_t{runExtra[i]} << runLengths[symbol],
          runLengths[symbol] + extraBits);
    w.Spill();
  }
  // A literal is a symbol whose codes and extra bits are all 0 but its
  // byte's: the same steps code both, with no branch to mispredict.
  static_assert(kLengthExtra[0] == 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t symbol = symbols[i];
    const bool match = (symbol & kMatchFlag) != 0;
    const unsigned lengthCode = symbol >> kLengthCodeShift & kCodeMask;
    const unsigned distanceCode = symbol >> kDistanceCodeShift & kCodeMask;
    const unsigned litLen = match ? kFirstLengthSymbol + lengthCode : symbol;
    const unsigned litLenBits = litLenLengths[litLen];
    const std::uint32_t lengthExtra = match ? symbol >> kLengthExtraShift & kCodeMask : 0;
    w.Put(litLenCodes[litLen] | lengthExtra << litLenBits, litLenBits + kLengthExtra[lengthCode]);
    const unsigned distanceBits = distanceLengths[distanceCode];
    const std::uint32_t distance = distanceCodes[distanceCode] | (symbol & kDistanceExtraMask)
                                                                     << distanceBits;
    w.Put(match ? distance : 0, match ? distanceBits + kDistanceExtra[distanceCode] : 0);
    w.Spill();
  }
  w.Put(litLenCodes[kEndOfBlock], litLenLengths[kEndOfBlock]);
  w.Spill();
  writer = w;
  return true;
}

bool Deflater::Run(ByteBuffer& out, std::size_t& used) {
  if ((scratch.table.size() != kHashSize * sizeof *table &&
       !scratch.table.Allocate(kHashSize * sizeof *table)) ||
      (scratch.symbols.size() != kBlockSymbols * sizeof *symbols &&
       !scratch.symbols.Allocate(kBlockSymbols * sizeof *symbols))) {
    return false;
  }
  table = reinterpret_cast<std::uint32_t*>(scratch.table.data());
  symbols = reinterpret_cast<std::uint32_t*>(scratch.symbols.data());
  std::memset(table, 0, kHashSize * sizeof *table);
  const std::size_t start = used;
  if (!Reserve(out, start + 2)) return false;
  out.data()[start] = kZlibMethod;
  out.data()[start + 1] = kZlibFlags;
  writer.at = start + 2;
  do {
    GatherBlock();
    if (!WriteBlock(out, position == size)) return false;
  } while (position < size);
  if (!Reserve(out, writer.at + 8 + kAdlerBytes)) return false;
  writer.out = out.data();
  writer.Flush();
  const std::uint32_t adler = Adler32(data, size);
  std::uint8_t* tail = out.data() + writer.at;
  for (std::size_t i = 0; i < kAdlerBytes; ++i) {
    tail[i] = static_cast<std::uint8_t>(adler >> (8 * (kAdlerBytes - 1 - i)));
  }
  used = writer.at + kAdlerBytes;
  return true;
}

}  // namespace

bool DeflateToZlib(const std::uint8_t* data, std::size_t size, ByteBuffer& out, std::size_t& used,
                   DeflateScratch& scratch) {
  Deflater deflater(data, size, scratch);
  return deflater.Run(out, used);
}

}  // namespace kvz
