/*
 * Turns a load result into the words people read: a short code, a sentence with offsets and
 * counts, and a one-line tally for a whole run. ReasonMessage takes the code from ReasonCode and
 * appends what Sentence picks by status; the longer sentences have a helper each, and these share
 * the small functions that name the data, the item and the byte counts. Nearly every number passes
 * through GroupDigits. InvalidTally keeps one counter per status and prints the counters with the
 * same codes.
 */
#include "cli/reason_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "codec/decode_stream.h"

namespace kvz {
namespace {

// What a file that is no regular file is, in the words of every message.
const char* FileKind(std::uint32_t type) {
  // The value is compared whole, so it must hold the file type bits alone: a mode that still
  // carries permission bits would match no case and get the general wording.
  switch (type) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    default:
      return "a directory, FIFO, socket or device";
  }
}

std::string Bytes(std::uint64_t count) {
  return GroupDigits(count) + (count == 1 ? " byte" : " bytes");
}

// The codec's data as a sentence names it.
const char* DataName(const LoadResult& result) {
  // The stream header's fields mean something only when hasStreamHeader is set, so the helpers
  // test it first and fall back to a neutral word or 0.
  return result.hasStreamHeader ? StreamDataName(result.streamHeader.type) : "stream";
}

// What decoding was reading, with its article.
const char* ItemName(DecodeItem item) {
  switch (item) {
    case DecodeItem::kNone:
      return "decoding";
    case DecodeItem::kHeaderWord:
      return "the stream header word";
    case DecodeItem::kStoredData:
      return "the stored data";
    case DecodeItem::kFlagByte:
      return "a flag byte";
    case DecodeItem::kLiteral:
      return "a literal";
    case DecodeItem::kReference:
      return "a reference";
    case DecodeItem::kRunValue:
      return "a run's value byte";
    case DecodeItem::kLiteralBlock:
      return "a literal block";
    case DecodeItem::kElement:
      return "an element";
    case DecodeItem::kTreeSize:
      return "the tree size";
    case DecodeItem::kTreeTable:
      return "the tree table";
    case DecodeItem::kBitStreamWord:
      return "a bit-stream word";
    case DecodeItem::kTreeNode:
      return "a tree node";
  }
  return "decoding";
}

std::string Declared(const LoadResult& result) {
  return GroupDigits(result.hasStreamHeader ? result.streamHeader.declaredLength : 0);
}

// Where the input ran out: the file's end as measured, else where the item
// that needed more bytes starts.
std::uint64_t InputEnd(const LoadResult& result) {
  // A negative fileSize means no size was measured. It has to be ruled out before the cast, which
  // would turn -1 into a number near 2^64.
  return result.fileSize >= 0 ? static_cast<std::uint64_t>(result.fileSize)
                              : result.decode.inputOffset;
}

std::string DecodedSoFar(const LoadResult& result) {
  return GroupDigits(result.decode.outputOffset) + " of " + Declared(result) + " bytes decoded";
}

std::string SystemError(int error, const char* fallback) {
  // Zero means no system call reported an error; strerror(0) would put a text such as "Success"
  // into a failure message.
  return error != 0 ? std::strerror(error) : fallback;
}

std::string Unreadable(const LoadResult& result) {
  if (result.fileSize < 0)
    return "cannot open the file: " + SystemError(result.systemError, "failed");
  return "cannot read the file's " + Bytes(static_cast<std::uint64_t>(result.fileSize)) +
         " whole: " + SystemError(result.systemError, "the read ended early");
}

std::string ZeroLength(const LoadResult& result) {
  const StreamHeader& header = result.streamHeader;
  // Only a difference filter's 16-bit elements are more than one byte.
  if (result.hasStreamHeader && header.declaredLength != 0 &&
      header.declaredLength < StreamElementSize(header)) {
    return "the 16-bit difference-filter stream declares " + Bytes(header.declaredLength) +
           ", not one whole element";
  }
  return "the stream header declares a length of 0";
}

std::string Truncated(const LoadResult& result) {
  const DecodeResult& decode = result.decode;
  // This case comes first because the sentences below quote the stream's type and declared length,
  // which exist only once the header word has been read.
  if (decode.item == DecodeItem::kHeaderWord || !result.hasStreamHeader) {
    if (result.fileSize == 0) return "the file is empty, with no stream header word";
    return "the file has " + Bytes(InputEnd(result)) + ", fewer than the " +
           GroupDigits(kStreamHeaderSize) + " of a stream header word";
  }
  const std::string end = std::string("the ") + DataName(result) + " data ends at byte " +
                          GroupDigits(InputEnd(result)) + " of the file, ";
  // For stored data, detail is how much of the whole block is missing; for the other items it is
  // how many more bytes that single item needs.
  if (decode.item == DecodeItem::kStoredData) {
    return end + Bytes(decode.detail) + " short of the " + Declared(result) + " it declares";
  }
  return end + "where " + ItemName(decode.item) + " starting at byte " +
         GroupDigits(decode.inputOffset) + " needs " + GroupDigits(decode.detail) + " more " +
         (decode.detail == 1 ? "byte" : "bytes") + "; " + DecodedSoFar(result);
}

std::string BadReference(const LoadResult& result) {
  // Here detail is the distance back and outputOffset the place it is counted from: 5 and 3 read
  // "reaches 5 bytes back from output byte 3", two bytes before the start.
  const DecodeResult& decode = result.decode;
  return "the LZ77 reference at byte " + GroupDigits(decode.inputOffset) + " of the file reaches " +
         Bytes(decode.detail) + " back from output byte " + GroupDigits(decode.outputOffset) +
         ", before the start of the output";
}

std::string BadTree(const LoadResult& result) {
  const DecodeResult& decode = result.decode;
  return "a Huffman step in the bit-stream word at byte " + GroupDigits(decode.inputOffset) +
         " of the file reads node pair " + GroupDigits(decode.detail) +
         ", past the end of the tree; " + DecodedSoFar(result);
}

// The opening clause for streams that decoded but hold no valid picture file; the callers continue
// it after a comma, so it ends without punctuation.
std::string Decoded(const LoadResult& result) {
  return std::string("the ") + DataName(result) + " stream decodes to " +
         Bytes(result.decode.count);
}

std::string Sentence(const LoadResult& result) {
  switch (result.status) {
    case LoadStatus::kOk:
      return "";
    case LoadStatus::kTooLarge:
      // The size is signed and may be negative when unknown; raising it to 0 keeps the conversion
      // to unsigned from printing an enormous count.
      return "the file has " +
             Bytes(static_cast<std::uint64_t>(std::max<std::int64_t>(result.fileSize, 0))) +
             ", more than the " + GroupDigits(kMaxKvzFileSize) +
             " a KVZ file can have; it was not read";
    case LoadStatus::kNotRegular:
      return std::string("not a regular file but ") + FileKind(result.fileType) +
             "; it was not read";
    case LoadStatus::kUnreadable:
      return Unreadable(result);
    case LoadStatus::kZeroLength:
      return ZeroLength(result);
    case LoadStatus::kTruncated:
      return Truncated(result);
    case LoadStatus::kBadReference:
      return BadReference(result);
    case LoadStatus::kBadTree:
      return BadTree(result);
    case LoadStatus::kShortHeader:
      return Decoded(result) + ", fewer than the " + GroupDigits(kKvzHeaderSize) +
             " of a KVZ header";
    case LoadStatus::kShortPalette:
      return Decoded(result) + ", too few for the header's " + GroupDigits(kKvzHeaderSize) +
             " bytes and the palette it declares";
    case LoadStatus::kBadMagic:
      return Decoded(result) + ", which do not begin with \"KVZ\" and a zero byte";
    case LoadStatus::kNoRoom:
      return "the decoder was given less room than the " + Bytes(result.decode.detail) +
             " the stream needs, a fault of this program and not of the file";
    case LoadStatus::kOutOfMemory:
      return "there is not enough memory to decode the file";
  }
  return "";
}

}  // namespace

// The codes are string literals, so the pointer stays valid for good and the call allocates
// nothing. InvalidTally::Line also calls this with statuses rebuilt from array indices.
const char* ReasonCode(LoadStatus status) {
  switch (status) {
    case LoadStatus::kOk:
      return "ok";
    case LoadStatus::kTooLarge:
      return "too-large";
    case LoadStatus::kNotRegular:
      return "not-regular";
    case LoadStatus::kUnreadable:
      return "unreadable";
    case LoadStatus::kZeroLength:
      return "zero-length";
    case LoadStatus::kTruncated:
      return "truncated";
    case LoadStatus::kBadReference:
      return "bad-reference";
    case LoadStatus::kBadTree:
      return "bad-tree";
    case LoadStatus::kShortHeader:
      return "short-header";
    case LoadStatus::kShortPalette:
      return "short-palette";
    case LoadStatus::kBadMagic:
      return "bad-magic";
    case LoadStatus::kNoRoom:
      return "no-room";
    case LoadStatus::kOutOfMemory:
      return "out-of-memory";
  }
  return "unknown";
}

std::string ReasonMessage(const LoadResult& result) {
  if (result.ok()) return "";
  return std::string(ReasonCode(result.status)) + ": " + Sentence(result);
}

std::string GroupDigits(std::uint64_t value) {
  std::array<char, kGroupedDigitsCapacity> digits;
  // The view points into the local array, so it is copied into a string before the array goes
  // away.
  return std::string(GroupDigits(value, digits));
}

std::string_view GroupDigits(std::uint64_t value, std::array<char, kGroupedDigitsCapacity>& out) {
  constexpr std::size_t kGroup = 3;
  // From the last digit backwards, a comma before every third.
  std::size_t at = out.size();
  std::size_t inGroup = 0;
  // The body runs once even for 0, which therefore gives "0" and not an empty text.
  do {
    // The comma is written only when another digit follows, so 903 gets none in front. For 2903
    // the steps write 3, 0, 9, then the comma and 2, leaving "2,903" in the last five places of
    // the array.
    if (inGroup == kGroup) {
      out[--at] = ',';
      inGroup = 0;
    }
    out[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
    ++inGroup;
  } while (value != 0);
  return std::string_view(out.data() + at, out.size() - at);
}

std::string RecoveredText(const PartialExtent& extent) {
  // Working in tenths of a percent keeps the arithmetic in integers: 1,184 of 4,096 gives 1184000
  // / 4096 = 289, split below into "28" and "9". A picture of no pixels counts as 0 and avoids
  // dividing by zero.
  constexpr std::uint64_t kTenthsOfPercent = 1000;
  // At most 2^24 pixels are recovered, so the product cannot wrap.
  const std::uint64_t tenths =
      extent.totalPixels == 0 ? 0 : extent.recoveredPixels * kTenthsOfPercent / extent.totalPixels;
  return GroupDigits(extent.recoveredPixels) + " of " + GroupDigits(extent.totalPixels) +
         " pixels (" + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " %)";
}

void InvalidTally::Add(LoadStatus status) {
  if (status == LoadStatus::kOk || status == LoadStatus::kOutOfMemory) return;
  // The status value is the index. The array ends at kOutOfMemory, so that must stay the last
  // enumerator, or a later one would be written past the end.
  ++counts[static_cast<std::size_t>(status)];
}

std::uint64_t InvalidTally::Total() const {
  std::uint64_t total = 0;
  for (const std::uint64_t count : counts) total += count;
  return total;
}

std::string InvalidTally::Line() const {
  const std::uint64_t total = Total();
  if (total == 0) return "";
  // Indices are sorted instead of the counters, because a counter's position is the only record of
  // which status it belongs to.
  std::array<std::size_t, kStatusCount> order{};
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so equal counts keep the order of the codes.
  std::stable_sort(order.begin(), order.end(),
                   [this](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
  std::string line = GroupDigits(total) + " invalid:";
  const char* separator = " ";
  for (const std::size_t status : order) {
    // Statuses that never occurred, and the two that Add ignores, are left out of the line.
    if (counts[status] == 0) continue;
    line +=
        separator + GroupDigits(counts[status]) + " " + ReasonCode(static_cast<LoadStatus>(status));
    separator = ", ";
  }
  return line;
}

}  // namespace kvz
