// Decoder throughput: every codec on image-like data of four sizes and on
// the size mix of the benchmark tree, and LZ77 and run-length on the stream
// shapes that their fast paths serve least, each input also decoded by the plain byte-at-a-time
// reference decoder, the yardstick. Throughput is counted in decoded bytes. After the run a table
// gives each codec's speed as a multiple of the yardstick's on the same input, computed from the
// measured times, with the goal for that codec.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "tests/support/encoders.h"
#include "tests/support/huffman_encoder.h"
#include "tests/support/reference_codecs.h"
#include "tests/support/test_data.h"

namespace {

using kvz::test::Bytes;
using kvz::test::DataKind;

enum class Codec { kLz77, kHuffman4, kHuffman8, kRunLength, kDiff8, kDiff16, kStored };

struct CodecInfo {
  Codec codec;
  const char* name;
  double goal;  // least speed-up over the yardstick on every input
};

constexpr CodecInfo kCodecs[] = {
    {Codec::kLz77, "lz77", 2.0},         {Codec::kHuffman4, "huffman4", 1.0},
    {Codec::kHuffman8, "huffman8", 1.0}, {Codec::kRunLength, "run-length", 4.0},
    {Codec::kDiff8, "diff8", 1.0},       {Codec::kDiff16, "diff16", 1.0},
    {Codec::kStored, "stored", 1.0},
};

constexpr DataKind kKinds[] = {DataKind::kFlat, DataKind::kGradient, DataKind::kTiles,
                               DataKind::kNoise};

// From the smallest pictures, whose streams spend most of their tokens near
// the ends, to the largest length a stream header can declare, 16 MiB - 1.
constexpr std::size_t kSizes[] = {64, 4 << 10, 256 << 10, kvz::kMaxDeclaredLength};

constexpr std::uint8_t kHuffmanNibbles = 4;
constexpr std::uint8_t kHuffmanBytes = 8;
constexpr std::uint8_t kDiffBytes = 8;
constexpr std::uint8_t kDiffHalfwords = 16;
// The yardstick frame sizes its work buffers at 3 x the input length + 512.
constexpr std::size_t kWorkFactor = 3;
constexpr std::size_t kWorkExtra = 512;

std::string SizeName(std::size_t size) {
  if (size == kvz::kMaxDeclaredLength) return "16MiB-1";
  if (size >= (1u << 20)) return std::to_string(size >> 20) + "MiB";
  if (size < (1u << 10)) return std::to_string(size) + "B";
  return std::to_string(size >> 10) + "KiB";
}

std::string KindName(DataKind kind) {
  std::string name = kvz::test::DataKindName(kind);
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string CaseName(const CodecInfo& info, DataKind kind, std::size_t size) {
  return std::string(info.name) + "/" + KindName(kind) + "/" + SizeName(size);
}

constexpr const char* kYardstickSuffix = "/yardstick";

// One encoded input and what it must decode to.
struct Input {
  Bytes stream;  // header word included
  Bytes expected;
  std::uint32_t declared = 0;
};

Input MakeInput(Codec codec, DataKind kind, std::size_t size) {
  Input input;
  input.expected = kvz::test::MakeImageLikeData(kind, size);
  switch (codec) {
    case Codec::kLz77:
      input.stream = kvz::test::EncodeLz77(input.expected);
      break;
    case Codec::kHuffman4:
      input.stream = kvz::test::HuffmanStream(input.expected, {.symbolSize = kHuffmanNibbles});
      break;
    case Codec::kHuffman8:
      input.stream = kvz::test::HuffmanStream(input.expected, {.symbolSize = kHuffmanBytes});
      break;
    case Codec::kRunLength:
      input.stream = kvz::test::EncodeRunLength(input.expected);
      break;
    case Codec::kDiff8:
      input.stream = kvz::test::EncodeDiff8(input.expected);
      break;
    case Codec::kDiff16:
      input.stream = kvz::test::EncodeDiff16(input.expected);
      // An odd length leaves its last byte out of every element.
      input.expected.resize(input.expected.size() / 2 * 2);
      break;
    case Codec::kStored:
      input.stream = kvz::test::EncodeStored(input.expected);
      break;
  }
  input.declared = kvz::ParseStreamHeader(input.stream.data()).declaredLength;
  return input;
}

// Streams of the shapes that the fast paths serve least, made token by token
// with seeded random bytes, since only their structure matters here.
constexpr std::uint32_t kShapeSeed = 13;

// LZ77 as a fast greedy encoder writes 16-bit colour ramps: runs of 1 to 16
// literals, each followed by a reference at displacement 1 to 3, nearly
// always 3 bytes long, so references shorter than any copy chunk and
// overlapping their own output dominate. The lengths and displacements vary
// at random, so that branch prediction cannot learn them.
Input ShortReferenceLz77(std::size_t size, std::uint32_t seed) {
  constexpr std::uint32_t kMaxLiteralRun = 16;
  constexpr std::uint32_t kMaxDisplacement = 3;
  constexpr std::uint32_t kLongerOneIn = 16;  // one reference in 16 has 4 to 6 bytes
  constexpr std::uint32_t kLongerSpread = 3;
  kvz::test::TestRandom random(seed);
  kvz::test::Lz77Writer writer;
  Input input;
  Bytes& data = input.expected;
  while (data.size() < size) {
    const std::size_t literals =
        std::min<std::size_t>(1 + random.Below(kMaxLiteralRun), size - data.size());
    for (std::size_t i = 0; i < literals; ++i) {
      data.push_back(random.Byte());
      writer.Literal(data.back());
    }
    std::size_t length = kvz::test::kLz77MinLength;
    if (random.Below(kLongerOneIn) == 0) length += 1 + random.Below(kLongerSpread);
    length = std::min(length, size - data.size());
    if (length < kvz::test::kLz77MinLength) continue;  // the last bytes stay literals
    const std::size_t displacement =
        1 + random.Below(
                std::min<std::uint32_t>(kMaxDisplacement, static_cast<std::uint32_t>(data.size())));
    writer.Reference(length, displacement);
    for (std::size_t i = 0; i < length; ++i) data.push_back(data[data.size() - displacement]);
  }
  input.stream = kvz::test::Concat(
      kvz::test::StreamHeaderBytes(kvz::test::kLz77TypeByte, static_cast<std::uint32_t>(size)),
      writer.data());
  input.declared = static_cast<std::uint32_t>(size);
  return input;
}

// Run-length made only of literal blocks of 128 bytes, as gradients and
// noise give, where 16-bit pixels hold no byte runs.
Input LiteralBlockRunLength(std::size_t size, std::uint32_t seed) {
  kvz::test::TestRandom random(seed);
  Input input;
  input.stream =
      kvz::test::StreamHeaderBytes(kvz::test::kRunLengthTypeByte, static_cast<std::uint32_t>(size));
  while (input.expected.size() < size) {
    const std::size_t length =
        std::min(kvz::test::kLiteralBlockMaxLength, size - input.expected.size());
    input.stream.push_back(static_cast<std::uint8_t>(length - 1));
    for (std::size_t i = 0; i < length; ++i) {
      input.expected.push_back(random.Byte());
      input.stream.push_back(input.expected.back());
    }
  }
  input.declared = static_cast<std::uint32_t>(size);
  return input;
}

enum class Shape { kShortReferences, kLiteralBlocks };

struct ShapeInfo {
  Codec codec;
  Shape shape;
  const char* name;
  std::size_t size;
  unsigned streams;  // distinct streams decoded in turn in each iteration
};

// 64 streams of 4 KiB in turn: 256 KiB of input, more than the first-level
// cache holds, and more branches than a predictor keeps.
constexpr unsigned kRotation = 64;

constexpr ShapeInfo kShapes[] = {
    {Codec::kLz77, Shape::kShortReferences, "short-references", 64, 1},
    {Codec::kLz77, Shape::kShortReferences, "short-references", 4 << 10, 1},
    {Codec::kLz77, Shape::kShortReferences, "short-references", 256 << 10, 1},
    {Codec::kLz77, Shape::kShortReferences, "short-references", 4 << 20, 1},
    {Codec::kLz77, Shape::kShortReferences, "short-references", 4 << 10, kRotation},
    {Codec::kRunLength, Shape::kLiteralBlocks, "literal-blocks", 64, 1},
    {Codec::kRunLength, Shape::kLiteralBlocks, "literal-blocks", 4 << 10, 1},
    {Codec::kRunLength, Shape::kLiteralBlocks, "literal-blocks", 256 << 10, 1},
};

// The size mix of the benchmark tree: files of 0.1 to 8 KiB, here as
// decoded sizes spread evenly on a log scale over that span, of every kind
// of data in turn, decoded one after the other.
constexpr std::size_t kMixMinSize = 100;
constexpr std::size_t kMixMaxSize = 8 << 10;
constexpr unsigned kMixStreams = 64;
constexpr std::uint32_t kMixSeed = 29;

std::vector<Input> MakeMixInputs(Codec codec) {
  kvz::test::TestRandom random(kMixSeed);
  std::vector<Input> inputs;
  const double span = std::log(static_cast<double>(kMixMaxSize) / kMixMinSize);
  for (unsigned i = 0; i < kMixStreams; ++i) {
    const double at = static_cast<double>(random.Below(1000)) / 1000.0;
    const auto size =
        static_cast<std::size_t>(static_cast<double>(kMixMinSize) * std::exp(at * span));
    inputs.push_back(MakeInput(codec, kKinds[i % std::size(kKinds)], size));
  }
  return inputs;
}

std::vector<Input> MakeShapeInputs(const ShapeInfo& shape) {
  std::vector<Input> inputs;
  for (unsigned i = 0; i < shape.streams; ++i) {
    const std::uint32_t seed = kShapeSeed + i;
    inputs.push_back(shape.shape == Shape::kShortReferences
                         ? ShortReferenceLz77(shape.size, seed)
                         : LiteralBlockRunLength(shape.size, seed));
  }
  return inputs;
}

using InputMaker = std::function<std::vector<Input>()>;

// Benchmarks run in registration order and each case's two runs are
// registered together, so one case's inputs at a time are enough.
const std::vector<Input>& CachedInputs(const std::string& caseName, const InputMaker& make) {
  static std::string key;
  static std::vector<Input> inputs;
  if (inputs.empty() || key != caseName) {
    inputs = make();
    key = caseName;
  }
  return inputs;
}

// The stored path as the frame is written down: two work buffers of
// 3 x the input length + 512 bytes, the input copied into the first, then
// the declared bytes copied one at a time into the destination.
std::uint32_t ReferenceStoredFrame(std::uint32_t inputLength, const std::uint8_t* input,
                                   kvz::ByteBuffer& destination) {
  if (inputLength < kvz::kStreamHeaderSize) return 0;
  const std::uint32_t declared = kvz::ParseStreamHeader(input).declaredLength;
  if (declared == 0 || inputLength - kvz::kStreamHeaderSize < declared) return 0;
  kvz::ByteBuffer inputWork;
  kvz::ByteBuffer outputWork;
  const std::size_t workSize = kWorkFactor * inputLength + kWorkExtra;
  if (!inputWork.Allocate(workSize) || !outputWork.Allocate(workSize)) return 0;
  std::memcpy(inputWork.data(), input, inputLength);
  const std::uint8_t* data = inputWork.data() + kvz::kStreamHeaderSize;
  for (std::uint32_t i = 0; i < declared; ++i) destination.data()[i] = data[i];
  return declared;
}

using Decoder = std::function<std::uint32_t(const Input&, kvz::ByteBuffer&)>;

Decoder FastDecoder(Codec codec) {
  return [codec](const Input& input, kvz::ByteBuffer& out) -> std::uint32_t {
    const std::uint8_t* data = input.stream.data() + kvz::kStreamHeaderSize;
    const std::size_t size = input.stream.size() - kvz::kStreamHeaderSize;
    switch (codec) {
      case Codec::kLz77:
        return kvz::DecodeLz77(data, size, input.declared, out.data(), out.size()).count;
      case Codec::kHuffman4:
        return kvz::DecodeHuffman(data, size, input.declared, out.data(), out.size(),
                                  kHuffmanNibbles)
            .count;
      case Codec::kHuffman8:
        return kvz::DecodeHuffman(data, size, input.declared, out.data(), out.size(), kHuffmanBytes)
            .count;
      case Codec::kRunLength:
        return kvz::DecodeRunLength(data, size, input.declared, out.data(), out.size()).count;
      case Codec::kDiff8:
        return kvz::UnfilterDiff(data, size, input.declared, out.data(), out.size(), kDiffBytes)
            .count;
      case Codec::kDiff16:
        return kvz::UnfilterDiff(data, size, input.declared, out.data(), out.size(), kDiffHalfwords)
            .count;
      case Codec::kStored:
        return kvz::DecodeStream(static_cast<std::uint32_t>(input.stream.size()),
                                 input.stream.data(), out);
    }
    return 0;
  };
}

Decoder Yardstick(Codec codec) {
  return [codec](const Input& input, kvz::ByteBuffer& out) -> std::uint32_t {
    const std::uint8_t* data = input.stream.data() + kvz::kStreamHeaderSize;
    const std::size_t size = input.stream.size() - kvz::kStreamHeaderSize;
    switch (codec) {
      case Codec::kLz77:
        return kvz::test::ReferenceLz77(data, size, input.declared, out.data(), out.size()).count;
      case Codec::kHuffman4:
        return kvz::test::ReferenceHuffman(data, size, input.declared, out.data(), out.size(),
                                           kHuffmanNibbles)
            .count;
      case Codec::kHuffman8:
        return kvz::test::ReferenceHuffman(data, size, input.declared, out.data(), out.size(),
                                           kHuffmanBytes)
            .count;
      case Codec::kRunLength:
        return kvz::test::ReferenceRunLength(data, size, input.declared, out.data(), out.size())
            .count;
      case Codec::kDiff8:
        return kvz::test::ReferenceUnfilterDiff(data, size, input.declared, out.data(), out.size(),
                                                kDiffBytes)
            .count;
      case Codec::kDiff16:
        return kvz::test::ReferenceUnfilterDiff(data, size, input.declared, out.data(), out.size(),
                                                kDiffHalfwords)
            .count;
      case Codec::kStored:
        return ReferenceStoredFrame(static_cast<std::uint32_t>(input.stream.size()),
                                    input.stream.data(), out);
    }
    return 0;
  };
}

void RunDecoder(benchmark::State& state, const Decoder& decode, const std::string& caseName,
                const InputMaker& make) {
  const std::vector<Input>& inputs = CachedInputs(caseName, make);
  std::uint32_t largest = 0;
  for (const Input& input : inputs) largest = std::max(largest, input.declared);
  kvz::ByteBuffer output;
  if (!output.Allocate(std::size_t{largest} + kvz::kMaxCodecOverrun)) {
    state.SkipWithError("not enough memory for the output");
    return;
  }
  // Touch every page first, so the timing holds no page faults.
  std::memset(output.data(), 0, output.size());

  std::uint32_t count = 0;
  for (auto _ : state) {
    for (const Input& input : inputs) {
      count = decode(input, output);
      benchmark::DoNotOptimize(count);
      benchmark::ClobberMemory();
    }
  }
  // Each stream decodes to its data, checked once after the timing.
  std::int64_t bytes = 0;
  for (const Input& input : inputs) {
    count = decode(input, output);
    if (count != input.expected.size() ||
        !std::equal(input.expected.begin(), input.expected.end(), output.data())) {
      state.SkipWithError("the decoded bytes differ from the data encoded");
      return;
    }
    bytes += count;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// Keeps the best time per iteration of every benchmark that ran, for the
// table after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) == 1 ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const std::string name = run.benchmark_name();
      const auto found = best_.find(name);
      if (found == best_.end() || seconds < found->second) best_[name] = seconds;
    }
  }

  // Seconds per decode, or 0 when the benchmark did not run.
  double Best(const std::string& name) const {
    const auto found = best_.find(name);
    return found == best_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> best_;
};

constexpr double kMegabyte = 1e6;

// One benchmarked input set: its name, the bytes one iteration decodes, and
// how to make it.
struct Case {
  const CodecInfo* info;
  std::string name;
  std::size_t bytes;
  InputMaker make;
  // Whether the codec's goal holds here: not on streams so short that the
  // call itself, which the yardstick pays too, is most of the time.
  bool hasGoal = true;
};

constexpr std::size_t kSmallestWithGoal = 4 << 10;

std::string ShapeCaseName(const CodecInfo& info, const ShapeInfo& shape) {
  std::string size = SizeName(shape.size);
  if (shape.streams > 1) size = std::to_string(shape.streams) + "x" + size;
  return std::string(info.name) + "/" + shape.name + "/" + size;
}

// Every codec's image-like inputs, then its shapes.
std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const CodecInfo& info : kCodecs) {
    const Codec codec = info.codec;
    for (DataKind kind : kKinds) {
      for (std::size_t size : kSizes) {
        cases.push_back({&info, CaseName(info, kind, size), size,
                         [=] { return std::vector<Input>{MakeInput(codec, kind, size)}; },
                         size >= kSmallestWithGoal});
      }
    }
    for (const ShapeInfo& shape : kShapes) {
      if (shape.codec != codec) continue;
      cases.push_back({&info, ShapeCaseName(info, shape), shape.size * shape.streams,
                       [shape] { return MakeShapeInputs(shape); },
                       shape.size >= kSmallestWithGoal});
    }
    std::size_t mixBytes = 0;
    for (const Input& input : MakeMixInputs(codec)) mixBytes += input.expected.size();
    cases.push_back(
        {&info, std::string(info.name) + "/tree-mix/" + std::to_string(kMixStreams) + "x0.1-8KiB",
         mixBytes, [codec] { return MakeMixInputs(codec); }});
  }
  return cases;
}

// Prints each codec's speed-up over the yardstick and whether it meets its
// goal on every input; returns true when all that ran do.
bool PrintRatios(const RatioReporter& reporter, const std::vector<Case>& cases) {
  std::printf("\nSpeed-up over the byte-at-a-time yardstick (decoded MB/s, ratio of times)\n");
  std::printf("%-38s %12s %12s %8s\n", "codec/data/size", "codec MB/s", "yardstick", "ratio");
  bool allMet = true;
  for (const CodecInfo& info : kCodecs) {
    double worst = 0;
    bool any = false;
    for (const Case& entry : cases) {
      if (entry.info != &info) continue;
      const double fast = reporter.Best(entry.name);
      const double slow = reporter.Best(entry.name + kYardstickSuffix);
      if (fast <= 0 || slow <= 0) continue;
      const double ratio = slow / fast;
      const double bytes = static_cast<double>(entry.bytes);
      std::printf("%-38s %12.0f %12.0f %8.2f%s\n", entry.name.c_str(), bytes / fast / kMegabyte,
                  bytes / slow / kMegabyte, ratio, entry.hasGoal ? "" : "  (no goal)");
      if (!entry.hasGoal) continue;
      worst = any ? std::min(worst, ratio) : ratio;
      any = true;
    }
    if (!any) continue;
    const bool met = worst >= info.goal;
    allMet = allMet && met;
    std::printf("%-38s least ratio %.2f, goal %.1f: %s\n", info.name, worst, info.goal,
                met ? "met" : "NOT MET");
  }
  return allMet;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<Case> cases = AllCases();
  for (const Case& entry : cases) {
    const Codec codec = entry.info->codec;
    benchmark::RegisterBenchmark(entry.name.c_str(), [codec, entry](benchmark::State& state) {
      RunDecoder(state, FastDecoder(codec), entry.name, entry.make);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((entry.name + kYardstickSuffix).c_str(),
                                 [codec, entry](benchmark::State& state) {
                                   RunDecoder(state, Yardstick(codec), entry.name, entry.make);
                                 })
        ->Unit(benchmark::kMicrosecond);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const bool allMet = PrintRatios(reporter, cases);
  std::printf("\nDecoder goals: %s\n", allMet ? "all met" : "not all met");
  return 0;
}
