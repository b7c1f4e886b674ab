/*
 * Turns plain bytes into whole streams: each encoder starts from the header word and appends its
 * codec data. The LZ77 matcher looks for earlier copies through hash chains and hands its choices
 * to the token writer, which looks after the flag bytes. The run-length encoder holds literals
 * back until a run or the end of the data forces them out, and the difference encoders carry the
 * previous input element along. Bad sizes and references are reported as non-fatal test failures,
 * so the caller still gets a result.
 */
#include "tests/support/encoders.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "codec/decode_stream.h"

namespace kvz::test {
namespace {

// A reference's first byte holds the length minus 3 in its high nibble and the top four bits of
// the displacement minus 1 in its low nibble.
constexpr unsigned kLz77LengthShift = 4;
constexpr unsigned kDisplacementHighShift = 8;
constexpr std::uint8_t kFirstFlagBit = 0x80;

constexpr unsigned kHashBits = 15;
constexpr std::size_t kHashSize = std::size_t{1} << kHashBits;
// Enough candidates to find most long matches while 16 MiB still encodes in
// well under a second.
constexpr unsigned kChainLimit = 16;
// Ends a hash chain; real positions start at 0, so -1 cannot be mistaken for one.
constexpr std::int32_t kNoPosition = -1;
constexpr std::uint32_t kHashMultiplier = 2654435761u;  // golden-ratio multiplicative hash

// Marks a run's control byte. Both counts fit the seven bits below it: a run stores at most 130 -
// 3 = 127, a literal block at most 128 - 1 = 127.
constexpr std::uint8_t kRunFlag = 0x80;

// An oversized input is reported but still gets a header, which then holds just the low 24 bits of
// the size.
Bytes Header(std::uint8_t typeByte, std::size_t size) {
  if (size > kMaxDeclaredLength) ADD_FAILURE() << size << " bytes do not fit a header word";
  return StreamHeaderBytes(typeByte, static_cast<std::uint32_t>(size));
}

// Reads three bytes, so callers first check that three remain. The product wraps at 32 bits and
// its top 15 bits index the head table.
std::size_t Hash3(const std::uint8_t* bytes) {
  const std::uint32_t key = std::uint32_t{bytes[0]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[2];
  return (key * kHashMultiplier) >> (32 - kHashBits);
}

}  // namespace

Bytes EncodeStored(const Bytes& data, std::uint8_t typeByte) {
  return Concat(Header(typeByte, data.size()), data);
}

// The counter starts at a full group, so the first token opens one too. The flag byte is kept by
// index because appending to the data may move it.
void Lz77Writer::OpenToken(bool reference) {
  if (tokensInGroup_ == kTokensPerGroup) {
    flagIndex_ = data_.size();
    data_.push_back(0);
    tokensInGroup_ = 0;
  }
  // The first token of a group owns the top bit: a reference as third token sets 0x80 >> 2 = 0x20.
  // A literal leaves its bit 0.
  if (reference) data_[flagIndex_] |= static_cast<std::uint8_t>(kFirstFlagBit >> tokensInGroup_);
  ++tokensInGroup_;
}

void Lz77Writer::Literal(std::uint8_t byte) {
  OpenToken(false);
  data_.push_back(byte);
}

// Length 5 and displacement 300 store 2 and 299 (0x12B), giving the bytes 0x21 0x2B.
void Lz77Writer::Reference(std::size_t length, std::size_t displacement) {
  // Checked before the token is opened, so a refused reference leaves neither a flag bit nor a
  // group behind.
  if (length < kLz77MinLength || length > kLz77MaxLength || displacement < 1 ||
      displacement > kLz77MaxDisplacement) {
    ADD_FAILURE() << "no reference has length " << length << " and displacement " << displacement;
    return;
  }
  OpenToken(true);
  const std::size_t stored = displacement - 1;
  data_.push_back(static_cast<std::uint8_t>((length - kLz77MinLength) << kLz77LengthShift |
                                            stored >> kDisplacementHighShift));
  data_.push_back(static_cast<std::uint8_t>(stored));
}

// Five equal bytes become one literal and a reference of length 4 and displacement 1, which
// overlaps its own output.
Bytes EncodeLz77(const Bytes& data, Lz77Stats* stats, std::uint8_t typeByte) {
  const std::size_t size = data.size();
  // head: the latest position of each hash; previous: for each position in
  // the window, the one before it with the same hash.
  std::vector<std::int32_t> head(kHashSize, kNoPosition);
  std::vector<std::int32_t> previous(kLz77MaxDisplacement, kNoPosition);
  auto insert = [&](std::size_t position) {
    // The last two positions have no three bytes left to hash.
    if (position + kLz77MinLength > size) return;
    const std::size_t hash = Hash3(&data[position]);
    // The old head has to be saved as this position's link before the next line replaces it.
    previous[position % kLz77MaxDisplacement] = head[hash];
    head[hash] = static_cast<std::int32_t>(position);
  };

  Lz77Writer writer;
  std::size_t position = 0;
  while (position < size) {
    std::size_t bestLength = 0;
    std::size_t bestDisplacement = 0;
    if (position + kLz77MinLength <= size) {
      const std::size_t maxLength = std::min(kLz77MaxLength, size - position);
      std::int32_t candidate = head[Hash3(&data[position])];
      // A candidate inside the window has not had its chain entry overwritten,
      // since every position written since is less than a window later.
      for (unsigned step = 0; step < kChainLimit && candidate != kNoPosition; ++step) {
        const std::size_t from = static_cast<std::size_t>(candidate);
        // Chains run from newer to older positions, so once one candidate is out of reach the rest
        // are too.
        if (position - from > kLz77MaxDisplacement) break;
        std::size_t length = 0;
        while (length < maxLength && data[from + length] == data[position + length]) ++length;
        // Strictly longer, so among equal lengths the nearest candidate stays chosen.
        if (length > bestLength) {
          bestLength = length;
          bestDisplacement = position - from;
          if (length == maxLength) break;
        }
        candidate = previous[from % kLz77MaxDisplacement];
      }
    }
    // Different triples can share a hash, so a candidate may match fewer than three bytes; that
    // position becomes a literal.
    if (bestLength >= kLz77MinLength) {
      writer.Reference(bestLength, bestDisplacement);
      if (stats != nullptr) {
        stats->lengths.set(bestLength);
        stats->displacements.set(bestDisplacement);
      }
      // Positions inside the match are entered as well, so later matches can start there.
      for (std::size_t i = 0; i < bestLength; ++i) insert(position + i);
      position += bestLength;
    } else {
      writer.Literal(data[position]);
      if (stats != nullptr) ++stats->literals;
      insert(position);
      ++position;
    }
  }
  return Concat(Header(typeByte, size), writer.data());
}

// Bytes from literalStart up to position are literals not yet written. The input 1 2 2 3 3 3 3
// gives the block 02 01 02 02 and then the run 81 03.
Bytes EncodeRunLength(const Bytes& data, RunLengthStats* stats, std::uint8_t typeByte) {
  Bytes out = Header(typeByte, data.size());
  const std::size_t size = data.size();
  std::size_t literalStart = 0;
  // Writes the pending literals before `end` in blocks of at most 128; with none pending it writes
  // nothing, so no empty block arises.
  auto flushLiterals = [&](std::size_t end) {
    while (literalStart < end) {
      const std::size_t length = std::min(kLiteralBlockMaxLength, end - literalStart);
      out.push_back(static_cast<std::uint8_t>(length - 1));
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(literalStart),
                 data.begin() + static_cast<std::ptrdiff_t>(literalStart + length));
      if (stats != nullptr) stats->literalLengths.set(length);
      literalStart += length;
    }
  };

  std::size_t position = 0;
  while (position < size) {
    std::size_t run = 1;
    while (run < kRunMaxLength && position + run < size && data[position + run] == data[position]) {
      ++run;
    }
    if (run >= kRunMinLength) {
      // The pending literals come before the run in the data, so they must be written first.
      flushLiterals(position);
      out.push_back(static_cast<std::uint8_t>(kRunFlag | (run - kRunMinLength)));
      out.push_back(data[position]);
      if (stats != nullptr) stats->runLengths.set(run);
      literalStart = position + run;
    }
    // A repeat of 1 or 2 bytes stays with the literals; no run starts inside it.
    position += run;
  }
  flushLiterals(size);
  return out;
}

// Differences wrap modulo 256: 0x05 after 0x0A is stored as 0xFB, and adding it back modulo 256
// restores 0x05.
Bytes EncodeDiff8(const Bytes& data, std::uint8_t typeByte) {
  Bytes out = Header(typeByte, data.size());
  std::uint8_t before = 0;
  for (std::uint8_t byte : data) {
    out.push_back(static_cast<std::uint8_t>(byte - before));
    before = byte;
  }
  return out;
}

Bytes EncodeDiff16(const Bytes& data, std::uint8_t typeByte) {
  Bytes out = Header(typeByte, data.size());
  std::uint16_t before = 0;
  // Stops before an unpaired last byte, which has no high byte to form an element with.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto element = static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
    // Wraps modulo 65,536: 0x00FF after 0x0100 is stored as 0xFFFF.
    const auto difference = static_cast<std::uint16_t>(element - before);
    out.push_back(static_cast<std::uint8_t>(difference));
    out.push_back(static_cast<std::uint8_t>(difference >> 8));
    before = element;
  }
  if (data.size() % 2 != 0) out.push_back(data.back());
  return out;
}

}  // namespace kvz::test
