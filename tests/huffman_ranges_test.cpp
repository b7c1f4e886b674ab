// Verifying Huffman streams in ranges at once: whatever the ranges, their
// threads and where a stream stops, the result and first bytes are those of
// decoding, and every byte of the stream is read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/decode_stream.h"
#include "codec/verify_stream.h"
#include "image/kvz_check.h"
#include "image/unique_fd.h"
#include "tests/support/huffman_encoder.h"
#include "tests/support/kvz_builder.h"
#include "tests/support/test_data.h"

namespace kvz {
namespace {

using test::Bytes;
using test::FromHex;

// Ranges of one word up to many, on the calling thread and on threads.
constexpr std::size_t kRangeSizes[] = {4, 8, 12, 64, 1000, 4099};
constexpr unsigned kSpareCounts[] = {0, 3};

DecodeResult Decoded(const Bytes& stream, Bytes& first) {
  ByteBuffer destination;
  const DecodeResult result = DecodeStream(stream, destination);
  const std::uint32_t written = result.ok() ? result.count : result.outputOffset;
  first.assign(destination.data(), destination.data() + std::min<std::size_t>(written, kKeptSize));
  return result;
}

// Verifies `stream` in ranges of every size, with and without threads, and
// checks each against decoding; returns decoding's result.
DecodeResult ExpectRangesVerifyAsDecoded(const Bytes& stream) {
  Bytes first;
  const DecodeResult decoded = Decoded(stream, first);
  for (unsigned spareCount : kSpareCounts) {
    SpareProcessors spare(spareCount);
    spare.AwaitReady();
    for (std::size_t rangeSize : kRangeSizes) {
      SCOPED_TRACE("ranges of " + std::to_string(rangeSize) + ", " + std::to_string(spareCount) +
                   " threads");
      for (std::size_t pieceSize : {std::size_t{7}, kDefaultPieceSize}) {
        KeptBytes kept;
        kept.fill(0xEE);
        const DecodeResult verified = VerifyStreamInRanges(stream, kept, pieceSize, rangeSize,
                                                           spareCount == 0 ? nullptr : &spare);
        EXPECT_EQ(verified, decoded);
        EXPECT_EQ(Bytes(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first.size())),
                  first);
      }
    }
  }
  return decoded;
}

// A stream of the tree below, from a string of code bits (MSB of each word
// first), padded with zero bits to whole words.
//   S = 3: root 80 (0: leaf 'A'); pair 1: 'A', X = 40 (1: leaf 'B', children
//   in pair 2); pair 2: Y = 80 (0: leaf 'C', children in pair 3), 'B';
//   pair 3: 'C', Z = 00 (children in pair 4, past S).
// Codes: A 0, B 11, C 100; 101 leads to Z, and any bit after it out of the tree.
Bytes TreeStream(std::uint8_t type, std::uint32_t declaredLength, const std::string& bits,
                 const Bytes& table = FromHex("03 80 41 40 80 42 43 00")) {
  Bytes stream(4 + table.size());
  stream[0] = type;
  stream[1] = static_cast<std::uint8_t>(declaredLength);
  stream[2] = static_cast<std::uint8_t>(declaredLength >> 8);
  stream[3] = static_cast<std::uint8_t>(declaredLength >> 16);
  std::copy(table.begin(), table.end(), stream.begin() + 4);
  for (std::size_t word = 0; word * 32 < bits.size(); ++word) {
    std::uint32_t value = 0;
    for (std::size_t bit = 0; bit < 32; ++bit) {
      const std::size_t at = word * 32 + bit;
      if (at < bits.size() && bits[at] == '1') value |= 1u << (31 - bit);
    }
    for (int shift = 0; shift < 32; shift += 8) {
      stream.push_back(static_cast<std::uint8_t>(value >> shift));
    }
  }
  return stream;
}

// A at the start, then B A over and over: the codes end at bits 1, 4, 7, ...
// so a chain guessed at bit 32 (inside a B) reads 1 0 1 and leaves the tree,
// as does one at every third word; the stream itself decodes.
TEST(HuffmanRanges, ChainsThatLeaveTheTreeOnlyWhenGuessedWrong) {
  constexpr std::size_t kPairs = 400;
  std::string bits = "0";
  for (std::size_t i = 0; i < kPairs; ++i) bits += "110";
  const Bytes stream = TreeStream(0x28, 1 + 2 * kPairs, bits);
  const DecodeResult result = ExpectRangesVerifyAsDecoded(stream);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.count, 1 + 2 * kPairs);
}

// A stream of random codes, then every way it may stop at bits that fall
// into the first range, later ones, their first and last bits: a code out
// of the tree, the declared length, the end of the bit stream. Tiny ranges
// put every one of these near a range's start, just past where the exact
// parse meets its chain, and at its end.
TEST(HuffmanRanges, StopsAnywhere) {
  test::TestRandom random(7);
  std::string codes;
  std::vector<std::size_t> ends;  // the bit after each code
  while (codes.size() < 3000) {
    static const char* const kCodes[] = {"0", "11", "100"};
    codes += kCodes[random.Below(3)];
    ends.push_back(codes.size());
  }
  const auto symbols = static_cast<std::uint32_t>(ends.size());
  for (std::size_t code : {std::size_t{0}, std::size_t{3}, std::size_t{11}, std::size_t{12},
                           std::size_t{13}, std::size_t{40}, ends.size() / 2, ends.size() - 2}) {
    SCOPED_TRACE("after code " + std::to_string(code));
    const std::size_t at = code == 0 ? 0 : ends[code - 1];
    for (std::uint8_t type : {0x28, 0x24}) {
      SCOPED_TRACE(static_cast<int>(type));
      // Out of the tree right there.
      const std::string bad = codes.substr(0, at) + "1011" + codes.substr(at);
      const DecodeResult outside = ExpectRangesVerifyAsDecoded(TreeStream(type, symbols, bad));
      EXPECT_EQ(outside.status, DecodeStatus::kBadTree);
      // The declared length ends there (8-bit: that many symbols; 4-bit: half).
      const std::uint32_t declared = type == 0x28 ? static_cast<std::uint32_t>(code + 1)
                                                  : static_cast<std::uint32_t>(code / 2 + 1);
      const DecodeResult ended = ExpectRangesVerifyAsDecoded(TreeStream(type, declared, codes));
      EXPECT_TRUE(ended.ok());
      EXPECT_EQ(ended.count, declared);
    }
    // The bit stream ends inside the word that holds that code.
    Bytes cut = TreeStream(0x28, symbols, codes);
    cut.resize(4 + 8 + at / 32 * 4 + 2);
    EXPECT_EQ(ExpectRangesVerifyAsDecoded(cut).status, DecodeStatus::kTruncated);
  }
  // The whole stream, in both sizes, and 4-bit ending on the first symbol of a pair.
  EXPECT_TRUE(ExpectRangesVerifyAsDecoded(TreeStream(0x28, symbols, codes)).ok());
  EXPECT_TRUE(ExpectRangesVerifyAsDecoded(TreeStream(0x24, symbols / 2, codes)).ok());
}

// Codes of 1 to 24 bits, mostly short: the count table answers most
// look-ups of the chains counted together on one thread, and a long code
// now and then stops one of them while the others go on; the ranges are
// long enough for their windows to slide. Whole, with a code out of the
// tree late on, and cut short.
TEST(HuffmanRanges, ChainsCountedTogetherWithCodesTooLongToCount) {
  // A comb: pair k holds the leaf of code 1^(k-1) 0 and the inner node of
  // the codes below it (80: child 0 a leaf, its children in pair k + 1);
  // pair 24 holds the leaves 1^23 0 and 1^24, or, in the bad table, a node
  // whose children would lie in pair 25, past S.
  constexpr std::size_t kDepth = 24;
  Bytes table = {kDepth, 0x80};
  for (std::size_t pair = 1; pair < kDepth; ++pair) {
    table.push_back(static_cast<std::uint8_t>(pair));
    table.push_back(pair + 1 == kDepth ? 0xC0 : 0x80);
  }
  table.push_back(kDepth);
  table.push_back(kDepth + 1);
  Bytes badTable = table;
  badTable[2 * kDepth - 1] = 0x80;
  badTable.back() = 0x00;

  test::TestRandom random(11);
  std::string codes;
  std::uint32_t symbols = 0;
  std::size_t lateCode = 0;  // where the code out of the tree goes
  while (codes.size() < 400000) {
    // One code in 64 is longer than a look-up.
    const std::size_t length =
        random.Below(64) == 0 ? 15 + random.Below(kDepth - 14) : 1 + random.Below(6);
    codes += std::string(length - 1, '1') + (length == kDepth ? "1" : "0");
    ++symbols;
    if (lateCode == 0 && codes.size() > 300000) lateCode = codes.size();
  }
  EXPECT_TRUE(ExpectRangesVerifyAsDecoded(TreeStream(0x28, symbols, codes, table)).ok());
  const std::string bad =
      codes.substr(0, lateCode) + std::string(kDepth, '1') + "0" + codes.substr(lateCode);
  EXPECT_EQ(ExpectRangesVerifyAsDecoded(TreeStream(0x28, symbols, bad, badTable)).status,
            DecodeStatus::kBadTree);
  Bytes cut = TreeStream(0x24, symbols / 2, codes, table);
  cut.resize(cut.size() * 3 / 5 + 1);
  EXPECT_EQ(ExpectRangesVerifyAsDecoded(cut).status, DecodeStatus::kTruncated);
}

// Encoded data of every kind, both symbol sizes, whole, cut short and with
// a declared length that ends inside any range.
TEST(HuffmanRanges, EncodedStreams) {
  for (test::DataKind kind : test::kAllDataKinds) {
    SCOPED_TRACE(test::DataKindName(kind));
    const Bytes data = test::MakeImageLikeData(kind, 30000);
    for (std::uint8_t symbolSize : {8, 4}) {
      SCOPED_TRACE(static_cast<int>(symbolSize));
      const Bytes stream = test::EncodeHuffman(data, {.symbolSize = symbolSize}).stream;
      EXPECT_TRUE(ExpectRangesVerifyAsDecoded(stream).ok());
      ExpectRangesVerifyAsDecoded(Bytes(stream.begin(), stream.begin() + stream.size() / 2));
      Bytes shortened = stream;
      const auto declared = static_cast<std::uint32_t>(data.size() / 3 + 1);
      shortened[1] = static_cast<std::uint8_t>(declared);
      shortened[2] = static_cast<std::uint8_t>(declared >> 8);
      shortened[3] = static_cast<std::uint8_t>(declared >> 16);
      EXPECT_EQ(ExpectRangesVerifyAsDecoded(shortened).count, declared);
    }
  }
}

// A reader that records which bytes were asked for, and fails at one offset.
class RecordingReader final : public StreamReader, public RangeReader {
 public:
  RecordingReader(const Bytes& bytes, std::size_t failAt)
      : bytes_(bytes), read_(bytes.size(), false), failAt_(failAt) {}

  std::size_t Read(std::uint8_t* to, std::size_t size) override {
    const std::size_t got = ReadAt(to, size, taken_);
    taken_ += got;
    return got;
  }
  std::size_t ReadAt(std::uint8_t* to, std::size_t size, std::size_t offset) override {
    if (offset >= bytes_.size()) return 0;
    size = std::min(size, bytes_.size() - offset);
    const std::lock_guard lock(mutex_);
    if (offset <= failAt_ && failAt_ < offset + size) {
      failed_ = true;
      return 0;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), size, to);
    std::fill_n(read_.begin() + static_cast<std::ptrdiff_t>(offset), size, true);
    return size;
  }
  bool AllRead() const {
    return std::all_of(read_.begin(), read_.end(), [](bool b) { return b; });
  }
  bool failed() const { return failed_; }

 private:
  const Bytes& bytes_;
  std::vector<bool> read_;
  std::size_t failAt_;
  std::size_t taken_ = 0;
  std::mutex mutex_;
  bool failed_ = false;
};

// Every byte is read by some range, whether the parse stops early or not,
// and a read that fails anywhere reaches the reader's owner.
TEST(HuffmanRanges, EveryByteIsRead) {
  const Bytes data = test::MakeImageLikeData(test::DataKind::kNoise, 40000);
  const Bytes whole = test::EncodeHuffman(data, {.symbolSize = 8}).stream;
  Bytes early = whole;  // the declared length ends in the first range
  early[1] = 100;
  early[2] = 0;
  early[3] = 0;
  for (const Bytes* stream : {&whole, static_cast<const Bytes*>(&early)}) {
    for (unsigned spareCount : kSpareCounts) {
      SpareProcessors spare(spareCount);
      spare.AwaitReady();
      RecordingReader reader(*stream, stream->size());
      ByteBuffer window;
      KeptBytes kept;
      RangeSplit split{
          .ranges = &reader, .spare = spareCount == 0 ? nullptr : &spare, .rangeSize = 1000};
      EXPECT_TRUE(VerifyStream(reader, stream->size(), 512, window, kept, split).ok());
      EXPECT_TRUE(split.used);
      EXPECT_TRUE(reader.AllRead());
    }
  }
  for (std::size_t failAt : {whole.size() / 3, whole.size() - 1}) {
    SpareProcessors spare(3);
    spare.AwaitReady();
    RecordingReader reader(whole, failAt);
    ByteBuffer window;
    KeptBytes kept;
    RangeSplit split{.ranges = &reader, .spare = &spare, .rangeSize = 1000};
    VerifyStream(reader, whole.size(), 512, window, kept, split);
    EXPECT_TRUE(reader.failed()) << failAt;
  }
}

// Only long streams are split unasked, only on processors spared, and the
// threads are free again after it.
TEST(HuffmanRanges, SplitsOnlyLongStreamsOnSpareProcessors) {
  const Bytes data = test::MakeImageLikeData(test::DataKind::kNoise, 1600000);
  const Bytes longStream = test::EncodeHuffman(data, {.symbolSize = 8}).stream;
  const Bytes shortStream =
      test::EncodeHuffman(Bytes(data.begin(), data.begin() + 500000), {.symbolSize = 8}).stream;
  Bytes first;
  const DecodeResult decoded = Decoded(longStream, first);
  struct Case {
    const Bytes* stream;
    unsigned spareCount;
    bool split;
  };
  for (const Case& entry :
       {Case{&longStream, 4, true}, Case{&longStream, 0, false}, Case{&shortStream, 4, false}}) {
    SpareProcessors spare(entry.spareCount);
    spare.AwaitReady();
    RecordingReader reader(*entry.stream, entry.stream->size());
    ByteBuffer window;
    KeptBytes kept;
    RangeSplit split{.ranges = &reader, .spare = &spare};
    const DecodeResult result =
        VerifyStream(reader, entry.stream->size(), kDefaultPieceSize, window, kept, split);
    EXPECT_TRUE(result.ok());
    if (entry.stream == &longStream) {
      EXPECT_EQ(result, decoded);
    }
    EXPECT_EQ(split.used, entry.split);
    if (entry.split) {
      // Codes resynchronise: the exact parse takes over every range's count.
      EXPECT_GT(split.chains, 1u);
      EXPECT_EQ(split.met, split.chains);
    }
    EXPECT_EQ(spare.Idle(), entry.spareCount);
  }
}

// Split unasked, a long stream's first range is shorter than the others; a
// stream cut or ended early verifies as it decodes, and every byte is read.
TEST(HuffmanRanges, LongStreamsSplitUnaskedStopAnywhere) {
  const Bytes data = test::MakeImageLikeData(test::DataKind::kNoise, 4000000);
  const Bytes whole = test::EncodeHuffman(data, {.symbolSize = 8}).stream;
  std::vector<Bytes> streams;
  // Cut in the second range, a middle one and at the end (a stream cut in
  // the first would be too short to split).
  for (std::size_t cut : {whole.size() * 3 / 10, whole.size() / 2, whole.size() - 1}) {
    streams.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  // The declared length ending in the first range and in the last.
  for (std::uint32_t declared : {100000u, static_cast<std::uint32_t>(data.size() - 1000)}) {
    Bytes shortened = whole;
    shortened[1] = static_cast<std::uint8_t>(declared);
    shortened[2] = static_cast<std::uint8_t>(declared >> 8);
    shortened[3] = static_cast<std::uint8_t>(declared >> 16);
    streams.push_back(std::move(shortened));
  }
  SpareProcessors spare(3);
  spare.AwaitReady();
  for (const Bytes& stream : streams) {
    SCOPED_TRACE(std::to_string(stream.size()) + " bytes");
    Bytes first;
    const DecodeResult decoded = Decoded(stream, first);
    RecordingReader reader(stream, stream.size());
    ByteBuffer window;
    KeptBytes kept;
    RangeSplit split{.ranges = &reader, .spare = &spare};
    EXPECT_EQ(VerifyStream(reader, stream.size(), kDefaultPieceSize, window, kept, split), decoded);
    EXPECT_TRUE(split.used);
    EXPECT_EQ(Bytes(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
    EXPECT_TRUE(reader.AllRead());
  }
}

// The threads are lent as far as they are free, each runs the task once
// with scratch of the size asked, and Finish returns once all are done.
TEST(HuffmanRanges, SpareThreadsAreLentWhileFree) {
  // Holds its threads until released, so that they are not free meanwhile.
  class Holding final : public SpareProcessors::Task {
   public:
    void Run(std::span<std::uint8_t> scratch) noexcept override {
      std::unique_lock lock(mutex);
      ++runs;
      sizes.push_back(scratch.size());
      released.wait(lock, [&] { return free; });
    }
    void Release() {
      {
        const std::lock_guard lock(mutex);
        free = true;
      }
      released.notify_all();
    }
    std::mutex mutex;
    std::condition_variable released;
    bool free = false;
    unsigned runs = 0;
    std::vector<std::size_t> sizes;
  };
  SpareProcessors spare(6);
  spare.AwaitReady();
  EXPECT_EQ(spare.Idle(), 6u);
  Holding first, second, third, none;
  EXPECT_EQ(spare.Lend(first, 3, 1000), 3u);
  EXPECT_EQ(spare.Lend(second, 1, 10), 1u);
  EXPECT_EQ(spare.Lend(third, 10, 10), 2u);
  EXPECT_EQ(spare.Lend(none, 10, 10), 0u);
  for (Holding* task : {&first, &second, &third}) {
    task->Release();
    spare.Finish(*task);
  }
  EXPECT_EQ(first.runs, 3u);
  EXPECT_EQ(first.sizes, std::vector<std::size_t>(3, 1000));
  EXPECT_EQ(second.runs, 1u);
  // Lent 2 of the 10 it asked for, it was joined by the threads of the two
  // before as they came free; one lent none was never taken up.
  EXPECT_EQ(third.runs, 6u);
  EXPECT_EQ(none.runs, 0u);
  EXPECT_EQ(spare.Idle(), 6u);
  SpareProcessors noThreads(0);
  EXPECT_EQ(noThreads.Lend(first, 10, 10), 0u);

  // A pool nobody lends to starts no thread; the first loan starts them.
  int lazyStarts = 0;
  {
    SpareProcessors lazy(
        3, [&lazyStarts](std::function<void()> body, ThreadStacks& stacks, ThreadPlace place) {
          ++lazyStarts;
          return Thread::Start(std::move(body), &stacks, place);
        });
    EXPECT_EQ(lazy.Idle(), 3u);
  }
  EXPECT_EQ(lazyStarts, 0);
  {
    SpareProcessors lazy(
        3, [&lazyStarts](std::function<void()> body, ThreadStacks& stacks, ThreadPlace place) {
          ++lazyStarts;
          return Thread::Start(std::move(body), &stacks, place);
        });
    Holding task;
    EXPECT_EQ(lazy.Lend(task, 1, 10), 1u);
    task.Release();
    lazy.Finish(task);
    EXPECT_EQ(task.runs, 1u);
  }
  EXPECT_GE(lazyStarts, 2);  // the starter and the worker that ran it, at least

  // The system starts the thread that starts the others, and one worker:
  // a task lent to the workers it refuses comes back from them.
  int starts = 0;
  SpareProcessors refused(
      4, [&starts](std::function<void()> body, ThreadStacks& stacks, ThreadPlace place) {
        return ++starts <= 2 ? Thread::Start(std::move(body), &stacks, place) : Thread();
      });
  Holding fourth;
  EXPECT_GE(refused.Lend(fourth, 2, 10), 1u);
  fourth.Release();
  refused.Finish(fourth);
  EXPECT_EQ(fourth.runs, 1u);
  refused.AwaitReady();
  EXPECT_EQ(refused.Idle(), 1u);
}

// Holds the threads a pool starts until it is opened, as a system that
// starts them late would.
class Gate {
 public:
  SpareProcessors::Starter Starter() {
    return [this](std::function<void()> body, ThreadStacks& stacks, ThreadPlace place) {
      return Thread::Start(
          [this, body = std::move(body)] {
            {
              std::unique_lock lock(mutex_);
              opened_.wait(lock, [&] { return open_; });
            }
            body();
          },
          &stacks, place);
    };
  }
  void Open() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A thread of the program's own that helps runs the tasks lent and not done
// beside their threads: lent to threads still being started, a task is done
// by the helper alone; one that asks for more scratch than the helper has
// is left to its threads; and with nothing open, Help returns at once.
TEST(HuffmanRanges, IdleThreadsHelpTasksLentAndNotDone) {
  // Ten items, taken one at a time by whoever runs it.
  class Items final : public SpareProcessors::Task {
   public:
    void Run(std::span<std::uint8_t> scratch) noexcept override {
      for (;;) {
        const std::lock_guard lock(mutex);
        if (left == 0) return;
        --left;
        if (std::this_thread::get_id() == helper) ++byHelper;
        sizes.push_back(scratch.size());
      }
    }
    std::mutex mutex;
    unsigned left = 10;
    unsigned byHelper = 0;
    std::thread::id helper = std::this_thread::get_id();
    std::vector<std::size_t> sizes;
  };
  // The pool's threads wait at a gate before they begin.
  Gate gate;
  SpareProcessors spare(2, gate.Starter());
  Items small, large;
  EXPECT_EQ(spare.Lend(small, 1, 100), 1u);
  EXPECT_EQ(spare.Lend(large, 1, 5000), 1u);
  std::vector<std::uint8_t> scratch(1000);
  EXPECT_TRUE(spare.Help(scratch));
  EXPECT_EQ(small.left, 0u);
  EXPECT_EQ(small.byHelper, 10u);
  EXPECT_EQ(small.sizes, std::vector<std::size_t>(10, 100));
  EXPECT_EQ(large.byHelper, 0u);
  gate.Open();
  spare.Finish(small);
  spare.Finish(large);
  EXPECT_EQ(large.left, 0u);
  EXPECT_EQ(large.sizes, std::vector<std::size_t>(10, 5000));
  EXPECT_FALSE(spare.Help(scratch));
  EXPECT_EQ(small.sizes.size(), 10u);
  spare.AwaitReady();
  EXPECT_EQ(spare.Idle(), 2u);
}

// A long stream whose borrowed thread starts late, its ranges counted by a
// thread that helps beside the exact parse: decoding's result all the same.
TEST(HuffmanRanges, RangesCountedByAHelper) {
  const Bytes data = test::MakeImageLikeData(test::DataKind::kNoise, 1600000);
  const Bytes stream = test::EncodeHuffman(data, {.symbolSize = 8}).stream;
  Bytes first;
  const DecodeResult decoded = Decoded(stream, first);
  Gate gate;
  SpareProcessors spare(1, gate.Starter());
  std::jthread helper([&] {
    std::vector<std::uint8_t> scratch(RangeScratchSize());
    while (!spare.Help(scratch)) std::this_thread::yield();
    // Only then may the pool's thread begin, and find the ranges counted.
    gate.Open();
  });
  // The exact parse reads nothing past the middle before the helper has
  // read a range of its own, so that the helper is sure to take part.
  class Held final : public StreamReader, public RangeReader {
   public:
    Held(RecordingReader& inner, std::size_t middle) : inner_(inner), middle_(middle) {}
    std::size_t Read(std::uint8_t* to, std::size_t size) override { return inner_.Read(to, size); }
    std::size_t ReadAt(std::uint8_t* to, std::size_t size, std::size_t offset) override {
      if (std::this_thread::get_id() != parse_) {
        {
          const std::lock_guard lock(mutex_);
          helped_ = true;
        }
        read_.notify_all();
      } else if (offset >= middle_) {
        std::unique_lock lock(mutex_);
        read_.wait(lock, [&] { return helped_; });
      }
      return inner_.ReadAt(to, size, offset);
    }

   private:
    RecordingReader& inner_;
    std::size_t middle_;
    std::thread::id parse_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable read_;
    bool helped_ = false;
  };
  RecordingReader recorded(stream, stream.size());
  Held reader(recorded, stream.size() / 2);
  ByteBuffer window;
  KeptBytes kept;
  RangeSplit split{.ranges = &reader, .spare = &spare, .rangeSize = 16384};
  EXPECT_EQ(VerifyStream(reader, stream.size(), kDefaultPieceSize, window, kept, split), decoded);
  EXPECT_TRUE(split.used);
  EXPECT_EQ(split.met, split.chains);
  EXPECT_EQ(Bytes(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first.size())), first);
  EXPECT_TRUE(recorded.AllRead());
}

// Through CheckKVZFile on several threads: a file that ends before its
// measured size is unreadable, found by the last range.
TEST(HuffmanRanges, CheckedFileThatIsNotReadWhole) {
  const test::TempDir dir;
  const Bytes data = test::MakeImageLikeData(test::DataKind::kGradient, 60000);
  const auto path = dir.path() / "h.kvz";
  test::WriteFile(path, test::EncodeHuffman(data, {.symbolSize = 4}).stream);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY));
  struct stat info {};
  ASSERT_EQ(::fstat(fd.get(), &info), 0);
  SpareProcessors spare(3);
  spare.AwaitReady();
  CheckScratch scratch(kCheckPieceSize, 1000);
  scratch.Share(&spare);
  const CheckResult whole = CheckKVZFile(fd.get(), info, scratch);
  EXPECT_EQ(whole.load.decode.status, DecodeStatus::kOk);
  EXPECT_EQ(whole.decodedSize, data.size());
  struct stat longer = info;
  longer.st_size += 10;
  EXPECT_EQ(CheckKVZFile(fd.get(), longer, scratch).load.status, LoadStatus::kUnreadable);
}

}  // namespace
}  // namespace kvz
