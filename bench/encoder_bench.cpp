// Encoder speed and sizes: every type on 64 KiB and 1 MiB of image-like
// data of every kind, in input bytes per second; then the size of each
// type's stream, and of the smallest, on the decoder benchmark's pictures
// (flat, gradient, tiles and noise of 4 KiB, 256 KiB and 16 MiB - 1), with
// the goals checked at the end.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/decode_stream.h"
#include "encode/encode.h"
#include "tests/support/test_data.h"

namespace {

using kvz::StreamType;
using kvz::test::Bytes;
using kvz::test::DataKind;

constexpr std::size_t kSpeedSizes[] = {64 << 10, 1 << 20};
constexpr DataKind kPictureKinds[] = {DataKind::kFlat, DataKind::kGradient, DataKind::kTiles,
                                      DataKind::kNoise};
constexpr std::size_t kPictureSizes[] = {4 << 10, 256 << 10, kvz::kMaxDeclaredLength};
// Decimal, while the input sizes are binary: a 1 MiB input counts as about 1.05 MB.
constexpr double kMegabyte = 1e6;
// Input MB/s each type must reach on every kind and size.
double Goal(StreamType type) {
  switch (type) {
    case StreamType::kLz77:
      return 20;
    case StreamType::kHuffman4:
    case StreamType::kHuffman8:
    case StreamType::kRunLength:
      return 100;
    // A goal of 0 means none is set: main prints the type's speed without a verdict and it cannot
    // fail the run.
    default:
      return 0;
  }
}

// The largest length is tested first because the shift rounds down: 16 MiB - 1 would otherwise be
// labelled 15MiB. Other sizes are taken to be whole KiB or MiB, so 256 << 10 gives 256KiB.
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

// Ties a registered benchmark to its type and option. The name is also the key into gSpeeds, so it
// must match the registered name exactly for main to find the speed.
struct Case {
  std::string name;
  StreamType type;
  bool vramSafe;
};

// The least speed per case name, filled by a reporter that sees each run.
std::map<std::string, double> gSpeeds;

class Reporter : public benchmark::ConsoleReporter {
 public:
  // Plain text: a reporter of one's own does not take --benchmark_color.
  Reporter() : ConsoleReporter(OO_None) {}
  // Keeps each run's speed before the base class prints the usual table. A run without the counter
  // leaves no entry, and main then passes over that case.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) gSpeeds[run.benchmark_name()] = found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The output buffer is allocated once, ahead of the timed loop, so the figures cover encoding and
// not allocation.
void Encode(benchmark::State& state, StreamType type, bool vramSafe, const Bytes& data) {
  Bytes out(kvz::EncodeRoom(data.size()));
  for (auto _ : state) {
    const kvz::EncodeResult result =
        kvz::EncodeAs(type, data.data(), data.size(), out.data(), out.size(), {vramSafe});
    if (!result.ok()) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, not stream bytes, so types that compress differently stay comparable:
  // 1,000 iterations on 64 KiB make 65,536,000 bytes, which in half a second is about 131 MB/s.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// Sizes on the decoder benchmark's pictures; false when `smallest` was
// larger than some type.
bool ReportSizes() {
  std::printf("\nstream bytes per type on the decoder benchmark's pictures\n");
  std::printf("%-22s", "picture");
  for (StreamType type : kvz::kAllStreamTypes) std::printf(" %10s", kvz::StreamTypeName(type));
  std::printf(" %10s %10s %-10s\n", "lz77-vram", "smallest", "(type)");
  bool ok = true;
  for (DataKind kind : kPictureKinds) {
    for (std::size_t size : kPictureSizes) {
      const Bytes data = kvz::test::MakeImageLikeData(kind, size);
      Bytes out(kvz::EncodeRoom(data.size()));
      // 0 stands for no successful encoding yet.
      std::size_t best = 0;
      std::printf("%-22s", (KindName(kind) + "/" + SizeName(size)).c_str());
      for (StreamType type : kvz::kAllStreamTypes) {
        const kvz::EncodeResult result =
            kvz::EncodeAs(type, data.data(), data.size(), out.data(), out.size());
        // A type that cannot encode this picture gets a dash and takes no part in the best size.
        if (!result.ok()) {
          std::printf(" %10s", "-");
          continue;
        }
        std::printf(" %10zu", result.size);
        if (best == 0 || result.size < best) best = result.size;
      }
      // Printed for comparison only: this size does not enter `best`.
      const kvz::EncodeResult vram = kvz::EncodeAs(StreamType::kLz77, data.data(), data.size(),
                                                   out.data(), out.size(), {true});
      std::printf(" %10zu", vram.size);
      const kvz::SmallestResult smallest =
          kvz::EncodeSmallest(data.data(), data.size(), out.data(), out.size());
      std::printf(" %10zu %-10s\n", smallest.result.size, kvz::StreamTypeName(smallest.type));
      // With single types at 900, 700 and 1,200 bytes, `best` is 700: a smallest stream of 700
      // passes and one of 701 fails. The table still runs to its end after a failure.
      if (!smallest.result.ok() || smallest.result.size > best) ok = false;
    }
  }
  std::printf("smallest never larger than the best single type: %s\n", ok ? "yes" : "NO");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases;
  std::vector<Bytes> inputs;
  // The benchmarks registered below hold references to elements of this vector. Reserving room for
  // every size and kind keeps push_back from reallocating and leaving those references dangling; a
  // new loop level that adds inputs must raise this count too.
  inputs.reserve(std::size(kSpeedSizes) * std::size(kvz::test::kAllDataKinds));
  for (std::size_t size : kSpeedSizes) {
    for (DataKind kind : kvz::test::kAllDataKinds) {
      inputs.push_back(kvz::test::MakeImageLikeData(kind, size));
      const Bytes& data = inputs.back();
      for (StreamType type : kvz::kAllStreamTypes) {
        for (bool vramSafe : {false, true}) {
          // The option is measured for LZ77 alone; other types get one case per input.
          if (vramSafe && type != StreamType::kLz77) continue;
          const std::string name = std::string(kvz::StreamTypeName(type)) +
                                   (vramSafe ? "-vram" : "") + "/" + KindName(kind) + "/" +
                                   SizeName(size);
          cases.push_back({name, type, vramSafe});
          // The lambda runs only in RunSpecifiedBenchmarks, long after this loop turn, so type and
          // option are copied while the data stays in `inputs`, which must outlive the run.
          benchmark::RegisterBenchmark(name.c_str(), [type, vramSafe, &data](benchmark::State& s) {
            Encode(s, type, vramSafe, data);
          })->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  // Flags such as --benchmark_filter have to be parsed before the run to take effect.
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nleast input MB/s per type over every kind and size, against the goal\n");
  bool ok = true;
  for (StreamType type : kvz::kAllStreamTypes) {
    for (bool vramSafe : {false, true}) {
      if (vramSafe && type != StreamType::kLz77) continue;
      // Negative means no speed found yet.
      double least = -1;
      std::string where;
      for (const Case& c : cases) {
        if (c.type != type || c.vramSafe != vramSafe) continue;
        const auto found = gSpeeds.find(c.name);
        // A case left out by a filter has no speed and is not held against the type.
        if (found == gSpeeds.end()) continue;
        const double speed = found->second / kMegabyte;
        if (least < 0 || speed < least) {
          least = speed;
          where = c.name;
        }
      }
      if (least < 0) continue;
      const double goal = Goal(type);
      // The slowest case decides: LZ77 at 25, 19.5 and 40 MB/s has a least of 19.5, below its goal
      // of 20.
      const bool met = least >= goal;
      ok = ok && met;
      std::printf("%-16s %10.1f MB/s (%s)%s\n",
                  (std::string(kvz::StreamTypeName(type)) + (vramSafe ? "-vram" : "")).c_str(),
                  least, where.c_str(), goal > 0 ? (met ? ", goal met" : ", BELOW THE GOAL") : "");
    }
  }
  // Called before the verdicts are combined, so the size table is printed even when a speed goal
  // was missed.
  const bool sizes = ReportSizes();
  return ok && sizes ? 0 : 1;
}
