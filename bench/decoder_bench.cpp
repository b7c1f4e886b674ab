// Decoder throughput: every codec on image-like data of three sizes, each
// input also decoded by the plain byte-at-a-time reference decoder, the
// yardstick. Throughput is counted in decoded bytes. After the run a table
// gives each codec's speed as a multiple of the yardstick's on the same
// input, computed from the measured times, with the goal for that codec.

#include <unistd.h>

#include <algorithm>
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

// The largest length a stream header can declare is 16 MiB - 1.
constexpr std::size_t kSizes[] = {4 << 10, 256 << 10, kvz::kMaxDeclaredLength};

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

// Benchmarks run in registration order and each input's two runs are
// registered together, so one input at a time is enough.
const Input& CachedInput(Codec codec, DataKind kind, std::size_t size) {
  struct Key {
    Codec codec;
    DataKind kind;
    std::size_t size;
    bool operator==(const Key&) const = default;
  };
  static Key key{Codec::kStored, DataKind::kFlat, 0};
  static Input input;
  const Key wanted{codec, kind, size};
  if (input.stream.empty() || !(key == wanted)) {
    input = MakeInput(codec, kind, size);
    key = wanted;
  }
  return input;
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

void RunDecoder(benchmark::State& state, const Decoder& decode, Codec codec, DataKind kind,
                std::size_t size) {
  const Input& input = CachedInput(codec, kind, size);
  kvz::ByteBuffer output;
  if (!output.Allocate(std::size_t{input.declared} + kvz::kMaxCodecOverrun)) {
    state.SkipWithError("not enough memory for the output");
    return;
  }
  // Touch every page first, so the timing holds no page faults.
  std::memset(output.data(), 0, output.size());

  std::uint32_t count = 0;
  for (auto _ : state) {
    count = decode(input, output);
    benchmark::DoNotOptimize(count);
    benchmark::ClobberMemory();
  }
  if (count != input.expected.size() ||
      !std::equal(input.expected.begin(), input.expected.end(), output.data())) {
    state.SkipWithError("the decoded bytes differ from the data encoded");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * count);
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

// Prints each codec's speed-up over the yardstick and whether it meets its
// goal on every input; returns true when all that ran do.
bool PrintRatios(const RatioReporter& reporter) {
  std::printf("\nSpeed-up over the byte-at-a-time yardstick (decoded MB/s, ratio of times)\n");
  std::printf("%-34s %12s %12s %8s\n", "codec/data/size", "codec MB/s", "yardstick", "ratio");
  bool allMet = true;
  for (const CodecInfo& info : kCodecs) {
    double worst = 0;
    bool any = false;
    for (DataKind kind : kKinds) {
      for (std::size_t size : kSizes) {
        const std::string name = CaseName(info, kind, size);
        const double fast = reporter.Best(name);
        const double slow = reporter.Best(name + kYardstickSuffix);
        if (fast <= 0 || slow <= 0) continue;
        const double ratio = slow / fast;
        const double bytes = static_cast<double>(size);
        std::printf("%-34s %12.0f %12.0f %8.2f\n", name.c_str(), bytes / fast / kMegabyte,
                    bytes / slow / kMegabyte, ratio);
        worst = any ? std::min(worst, ratio) : ratio;
        any = true;
      }
    }
    if (!any) continue;
    const bool met = worst >= info.goal;
    allMet = allMet && met;
    std::printf("%-34s least ratio %.2f, goal %.1f: %s\n", info.name, worst, info.goal,
                met ? "met" : "NOT MET");
  }
  return allMet;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const CodecInfo& info : kCodecs) {
    for (DataKind kind : kKinds) {
      for (std::size_t size : kSizes) {
        const std::string name = CaseName(info, kind, size);
        const Codec codec = info.codec;
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
          RunDecoder(state, FastDecoder(codec), codec, kind, size);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((name + kYardstickSuffix).c_str(),
                                     [=](benchmark::State& state) {
                                       RunDecoder(state, Yardstick(codec), codec, kind, size);
                                     })
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const bool allMet = PrintRatios(reporter);
  std::printf("\nDecoder goals: %s\n", allMet ? "all met" : "not all met");
  return 0;
}
