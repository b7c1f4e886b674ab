// The words for every load result: each code with its sentence and offsets, and the tally.

#include "cli/reason_text.h"

#include <array>
#include <cerrno>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kvz {
namespace {

constexpr std::uint8_t kStored = 0;  // any type that names no codec

// One row of the table: a hand-built result and the exact text it must give. The name becomes part
// of a gtest test name, so it must be unique and hold only letters, digits and underscores.
struct ReasonCase {
  const char* name;
  LoadResult result;
  const char* message;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReasonCase& c, std::ostream* out) { *out << c.name; }

// Builds the part of a result that is known before decoding. The helpers below take a result by
// value and return the changed copy, so they nest around this one and no row shares state with
// another.
LoadResult Result(LoadStatus status, std::int64_t fileSize, std::uint8_t type = 0,
                  std::uint32_t declared = 0) {
  LoadResult result;
  result.status = status;
  result.fileSize = fileSize;
  // Four bytes make a whole header word, so the rows with a size of -1, 0, 1 or 3 have none.
  result.hasStreamHeader = fileSize >= 4;
  result.streamHeader.type = type;
  result.streamHeader.declaredLength = declared;
  return result;
}

// Fills in where and why decoding stopped and leaves the count alone. Input offsets run from the
// start of the file, so the first byte behind the header word is 4. What detail holds depends on
// the status: bytes missing for kTruncated, distance back for kBadReference, node pair for
// kBadTree, room needed for kNoRoom.
LoadResult Decoded(LoadResult result, DecodeStatus status, DecodeItem item,
                   std::uint32_t inputOffset, std::uint32_t outputOffset, std::uint32_t detail) {
  result.decode.status = status;
  result.decode.item = item;
  result.decode.inputOffset = inputOffset;
  result.decode.outputOffset = outputOffset;
  result.decode.detail = detail;
  return result;
}

// Sets the decoded length, for rows where the stream decoded to its end. The load can still fail
// on the content: 20 bytes cannot hold the 28-byte KVZ header, hence kShortHeader.
LoadResult WithCount(LoadResult result, std::uint32_t count) {
  result.decode.count = count;
  return result;
}

// Adds an errno value, whose system wording then ends the message. The short_read row goes without
// one, and its text says that the read ended early.
LoadResult WithError(LoadResult result, int error) {
  result.systemError = error;
  return result;
}

// For a difference-filter stream the parameter gives the element size in bytes: 2 reads as 16-bit
// in the message, and 1 declared byte is then less than one element.
LoadResult WithParameter(LoadResult result, std::uint8_t parameter) {
  result.streamHeader.parameter = parameter;
  return result;
}

// The numbers in a truncated row must fit together. In huffman_word a 4-byte word starts at 1,028
// and would end at 1,032, but the file ends at 1,030, so detail is 2. In stored, 10 - 4 = 6 of the
// 12 declared bytes are there and 6 are missing. Types 0 and 9 both read as stored. A new
// LoadStatus is covered only by a row of its own.
const ReasonCase kCases[] = {
    {"ok", WithCount(Result(LoadStatus::kOk, 100, kTypeLz77, 188), 188), ""},
    {"too_large", Result(LoadStatus::kTooLarge, 400000000),
     "too-large: the file has 400,000,000 bytes, more than the 357,913,898 a KVZ file can have; "
     "it was not read"},
    {"not_regular", Result(LoadStatus::kNotRegular, -1),
     "not-regular: not a regular file but a directory, FIFO, socket or device; it was not read"},
    {"cannot_open", WithError(Result(LoadStatus::kUnreadable, -1), EACCES),
     "unreadable: cannot open the file: Permission denied"},
    {"read_error", WithError(Result(LoadStatus::kUnreadable, 4096), EIO),
     "unreadable: cannot read the file's 4,096 bytes whole: Input/output error"},
    {"short_read", Result(LoadStatus::kUnreadable, 1),
     "unreadable: cannot read the file's 1 byte whole: the read ended early"},
    {"declared_zero",
     Decoded(Result(LoadStatus::kZeroLength, 12, kStored, 0), DecodeStatus::kZeroLength,
             DecodeItem::kNone, 0, 0, 0),
     "zero-length: the stream header declares a length of 0"},
    {"no_whole_element",
     WithParameter(Decoded(Result(LoadStatus::kZeroLength, 6, kTypeDiffFilter, 1),
                           DecodeStatus::kZeroLength, DecodeItem::kElement, 4, 0, 0),
                   2),
     "zero-length: the 16-bit difference-filter stream declares 1 byte, not one whole element"},
    {"empty_file",
     Decoded(Result(LoadStatus::kTruncated, 0), DecodeStatus::kTruncated, DecodeItem::kHeaderWord,
             0, 0, 4),
     "truncated: the file is empty, with no stream header word"},
    {"short_header_word",
     Decoded(Result(LoadStatus::kTruncated, 3), DecodeStatus::kTruncated, DecodeItem::kHeaderWord,
             0, 0, 1),
     "truncated: the file has 3 bytes, fewer than the 4 of a stream header word"},
    {"lz77_reference",
     Decoded(Result(LoadStatus::kTruncated, 57, kTypeLz77, 284), DecodeStatus::kTruncated,
             DecodeItem::kReference, 56, 120, 1),
     "truncated: the LZ77 data ends at byte 57 of the file, where a reference starting at byte 56 "
     "needs 1 more byte; 120 of 284 bytes decoded"},
    {"huffman_word",
     Decoded(Result(LoadStatus::kTruncated, 1030, kTypeHuffman, 2000000), DecodeStatus::kTruncated,
             DecodeItem::kBitStreamWord, 1028, 1500, 2),
     "truncated: the Huffman data ends at byte 1,030 of the file, where a bit-stream word starting "
     "at byte 1,028 needs 2 more bytes; 1,500 of 2,000,000 bytes decoded"},
    {"run_length_block",
     Decoded(Result(LoadStatus::kTruncated, 9, kTypeRunLength, 40), DecodeStatus::kTruncated,
             DecodeItem::kLiteralBlock, 4, 0, 12),
     "truncated: the run-length data ends at byte 9 of the file, where a literal block starting "
     "at byte 4 needs 12 more bytes; 0 of 40 bytes decoded"},
    {"stored",
     Decoded(Result(LoadStatus::kTruncated, 10, 9, 12), DecodeStatus::kTruncated,
             DecodeItem::kStoredData, 4, 0, 6),
     "truncated: the stored data ends at byte 10 of the file, 6 bytes short of the 12 it "
     "declares"},
    {"bad_reference",
     Decoded(Result(LoadStatus::kBadReference, 64, kTypeLz77, 188), DecodeStatus::kBadReference,
             DecodeItem::kReference, 40, 120, 300),
     "bad-reference: the LZ77 reference at byte 40 of the file reaches 300 bytes back from output "
     "byte 120, before the start of the output"},
    {"bad_tree",
     Decoded(Result(LoadStatus::kBadTree, 20, kTypeHuffman, 188), DecodeStatus::kBadTree,
             DecodeItem::kTreeNode, 12, 3, 7),
     "bad-tree: a Huffman step in the bit-stream word at byte 12 of the file reads node pair 7, "
     "past the end of the tree; 3 of 188 bytes decoded"},
    {"short_header", WithCount(Result(LoadStatus::kShortHeader, 24, kStored, 20), 20),
     "short-header: the stored stream decodes to 20 bytes, fewer than the 28 of a KVZ header"},
    {"short_palette", WithCount(Result(LoadStatus::kShortPalette, 90, kTypeLz77, 188), 188),
     "short-palette: the LZ77 stream decodes to 188 bytes, too few for the header's 28 bytes and "
     "the palette it declares"},
    {"bad_magic", WithCount(Result(LoadStatus::kBadMagic, 40, kTypeDiffFilter, 36), 36),
     "bad-magic: the difference-filter stream decodes to 36 bytes, which do not begin with \"KVZ\" "
     "and a zero byte"},
    {"no_room",
     Decoded(Result(LoadStatus::kNoRoom, 1000, kTypeLz77, 16000000), DecodeStatus::kNoRoom,
             DecodeItem::kNone, 0, 0, 16000008),
     "no-room: the decoder was given less room than the 16,000,008 bytes the stream needs, a "
     "fault of this program and not of the file"},
    {"out_of_memory", Result(LoadStatus::kOutOfMemory, 1000, kTypeLz77, 16000000),
     "out-of-memory: there is not enough memory to decode the file"},
};

// The plain TESTs below can use the same suite name, because gtest registers the parameterized
// ones under EveryCode/ReasonText.
class ReasonText : public testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonText, SaysTheCodeAndWhereDecodingStopped) {
  const ReasonCase& c = GetParam();
  EXPECT_EQ(ReasonMessage(c.result), c.message);
}

INSTANTIATE_TEST_SUITE_P(EveryCode, ReasonText, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReasonCase>& info) {
                           // Ends each test's name with the row's name instead of its index, so a
                           // failure or a filter points at the row even after rows are moved.
                           return std::string(info.param.name);
                         });

// Runs both overloads on each value. The last is the largest 64-bit number, 20 digits and 6
// commas, so it is the one that shows whether kGroupedDigitsCapacity is enough.
TEST(ReasonText, GroupsDigitsInThrees) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {357913898, "357,913,898"},
      {18446744073709551615u, "18,446,744,073,709,551,615"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(GroupDigits(value), text);
    std::array<char, kGroupedDigitsCapacity> room;
    EXPECT_EQ(GroupDigits(value, room), text);
  }
}

// The share is cut to one decimal, not rounded to nearest: 2 of 3 is 66.66... and reads 66.6. So
// an image with a single pixel lost stays at 99.9, and 100.0 is left for a complete one.
TEST(ReasonText, RecoveredPixelsWithTheirShareRoundedDown) {
  const struct {
    std::uint64_t recovered, total;
    const char* text;
  } cases[] = {
      {1184, 4096, "1,184 of 4,096 pixels (28.9 %)"},
      {1, 3, "1 of 3 pixels (33.3 %)"},
      {2, 3, "2 of 3 pixels (66.6 %)"},
      {1, 8388607, "1 of 8,388,607 pixels (0.0 %)"},
      {8388606, 8388607, "8,388,606 of 8,388,607 pixels (99.9 %)"},
      {128, 128, "128 of 128 pixels (100.0 %)"},
  };
  for (const auto& entry : cases) {
    PartialExtent extent;
    extent.recoveredPixels = entry.recovered;
    extent.totalPixels = entry.total;
    EXPECT_EQ(RecoveredText(extent), entry.text);
  }
}

// Neither kOk nor kOutOfMemory counts as invalid, so the line stays empty after both and the total
// is 2,903 + 170 + 301 = 3,374. The 170 are added before the 301 but listed after them, which
// shows the sorting by count.
TEST(InvalidTally, ListsReasonsByCountThenInCodeOrder) {
  InvalidTally tally;
  EXPECT_EQ(tally.Line(), "");
  tally.Add(LoadStatus::kOk);
  tally.Add(LoadStatus::kOutOfMemory);
  EXPECT_EQ(tally.Line(), "");

  for (int i = 0; i < 2903; ++i) tally.Add(LoadStatus::kTruncated);
  for (int i = 0; i < 170; ++i) tally.Add(LoadStatus::kShortPalette);
  for (int i = 0; i < 301; ++i) tally.Add(LoadStatus::kBadMagic);
  EXPECT_EQ(tally.Total(), 3374u);
  EXPECT_EQ(tally.Line(), "3,374 invalid: 2,903 truncated, 301 bad-magic, 170 short-palette");

  // Equal counts follow the order of the codes, whatever order they came in.
  InvalidTally ties;
  // kBadMagic goes in first but is listed last, behind kTooLarge with the same count; kBadTree
  // leads with two.
  ties.Add(LoadStatus::kBadMagic);
  ties.Add(LoadStatus::kTooLarge);
  ties.Add(LoadStatus::kBadTree);
  ties.Add(LoadStatus::kBadTree);
  EXPECT_EQ(ties.Line(), "4 invalid: 2 bad-tree, 1 too-large, 1 bad-magic");
}

}  // namespace
}  // namespace kvz
