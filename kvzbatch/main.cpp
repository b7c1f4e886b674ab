// kvzbatch: checks every KVZ image file below a directory and writes one
// verdict line per file to kvzbatchreport.txt.

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cli/collect.h"
#include "cli/ending_signals.h"
#include "cli/interrupts.h"
#include "cli/message_sink.h"
#include "cli/path_rules.h"
#include "cli/reason_text.h"
#include "cli/report_file.h"
#include "cli/standard_options.h"
#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "image/image_file.h"
#include "image/open_file.h"
#include "kvzbatch/parallel_check.h"
#include "kvzbatch/progress.h"
#include "kvzbatch/prompt.h"

namespace {

constexpr const char* kReportName = "kvzbatchreport.txt";
constexpr const char* kDefaultProgramName = "kvzbatch";
constexpr std::string_view kHelp =
    "usage: kvzbatch kvz-path\n"
    "Checks every KVZ image file (named *.kvz, letter case included) in the\n"
    "directory kvz-path and in every directory below it, writes one verdict line\n"
    "per file to kvzbatchreport.txt in the working directory, prints how many\n"
    "files it reported, and waits for one key (one character of standard input).\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "Either is an option only as the one argument; a directory of that name is\n"
    "./--help. See kvzbatch(1).\n";
// Lines end in CR LF, error lines too, so the report holds one line per file.
constexpr std::string_view kOkLineEnd = " bytes [OK]\r\n";
constexpr std::string_view kErrorLineEnd = ": 0 bytes [ERROR - INVALID]\r\n";
constexpr std::string_view kOutOfMemory = "Error: Memory is not enough.\n";

// Below this, the figure from the file's size alone is close enough, and the
// header word is not read ahead of the load.
constexpr std::uint64_t kRoomWorthTheHeader = 1 << 20;
// The C library's tuning for a run on many threads; other C libraries go
// without it.
#if defined(__GLIBC__)
// With threads, each has a heap of its own, and the allocator would raise
// its mapping threshold, and with it the threshold for giving a heap's freed
// top back, up to 64 MiB, so that every heap kept the largest file it ever
// held. Setting the threshold fixes both: blocks up to the most it allows
// (32 MiB) come from the heaps, whose freed tops go back to the system, and
// memory follows the budget of bytes in flight.
constexpr int kMappedBlock = 32 << 20;
// Under an address-space limit every worker's own heap (which reserves its
// room in large steps) and stack take space that one thread would leave to
// the loads, and the run would run out of memory where one thread does
// not. There the workers share one heap and take small stacks; the loads
// need little stack.
constexpr std::size_t kLimitedStackSize = 1 << 20;

bool AddressSpaceLimited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

void TuneForThreads() {
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlock);
  if (!AddressSpaceLimited()) return;
  ::mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  if (::pthread_attr_setstacksize(&attributes, kLimitedStackSize) == 0) {
    ::pthread_setattr_default_np(&attributes);
  }
  ::pthread_attr_destroy(&attributes);
}
#else
void TuneForThreads() {}
#endif

// A standard stream that the caller closed is opened on /dev/null, so that
// no descriptor the run opens takes its number: the prompt would read a
// signal descriptor, the summary would land in the report.
void KeepStandardStreamsTaken() {
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (::fcntl(stream, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
}

// The prompt, then the exit code; a signal that came meanwhile ends the
// process by that signal instead.
int Finish(kvz::Interrupts& interrupts, int code) {
  kvz::PauseBeforeExit(interrupts);
  interrupts.EndIfSignalled();
  return code;
}

// "PATH: N bytes [OK]" or "PATH: 0 bytes [ERROR - INVALID]", into `line`.
void FormLine(std::string& line, const std::string& path, bool ok, unsigned long long bytes) {
  line.assign(path);
  if (!ok) {
    line.append(kErrorLineEnd);
    return;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, bytes).ptr;
  line.append(": ").append(digits, end).append(kOkLineEnd);
}

// What a worker keeps of a file it has checked: never its data.
struct FileVerdict {
  kvz::LoadStatus status = kvz::LoadStatus::kUnreadable;
  std::uint32_t pixelCount = 0;
};

// The most bytes that loading the open file `fd` can fill at once: the file
// while it is read, plus the room its stream can write (its declared length
// and the codec's overrun, but no more than its input decodes to), and then
// in the input's place a palette as large as the decoded data. 0 for what
// is not read at all.
std::uint64_t BytesToLoad(int fd, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_size > kvz::kMaxKvzFileSize) return 0;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t room = kvz::MostDecodedFrom(size) + kvz::kMaxCodecOverrun;
  std::uint8_t word[kvz::kStreamHeaderSize];
  if (room > kRoomWorthTheHeader && ::pread(fd, word, sizeof word, 0) == sizeof word) {
    room = std::min<std::uint64_t>(room, kvz::StreamRoom(kvz::ParseStreamHeader(word)));
  }
  return room + std::max(size, room);
}

// Loads one collected file, on any thread. std::nullopt when memory ran out.
std::optional<FileVerdict> CheckFile(const kvz::CollectedFile& file, int directory,
                                     kvz::ItemContext& context) noexcept {
  // Opened below the walked directory, so the path's length is no limit; a
  // file that cannot be opened gets its error line like one that cannot be
  // read, with the reason the other programs give.
  const kvz::OpenedFile opened = kvz::OpenToLoad(directory, file.PathBelow());
  if (!opened.file.valid()) return FileVerdict{opened.refusal.status};
  const int fd = opened.file.get();
  kvz::KVZImage image{std::string()};
  // One status query serves the budget and the load.
  struct stat info {};
  kvz::LoadResult loaded;
  if (::fstat(fd, &info) != 0) {
    loaded = image.Load(fd);  // tells why, without reading
  } else {
    // False only when the run stops, and then the verdict is not used.
    if (!context.Reserve(BytesToLoad(fd, info))) return FileVerdict{};
    loaded = image.Load(fd, info);
  }
  if (loaded.status == kvz::LoadStatus::kOutOfMemory) return std::nullopt;
  return FileVerdict{loaded.status, loaded.ok() ? image.GetPixelCount() : 0};
}

enum class ReportOutcome { kWritten, kNotWritten, kOutOfMemory };

// Writes the report line of every collected file; when the report cannot be
// written or memory runs out, that is told and the lines before stay. A
// signal ends the process here, once the lines of the files checked are in
// the report.
//
// The files are loaded on as many threads as the process has processors,
// and this thread writes each line as soon as every earlier one is known,
// so the report and the progress line are what one thread gives.
ReportOutcome WriteReport(const kvz::Collection& collection, const std::string& base,
                          kvz::ReportFile& report, kvz::MessageSink& messages,
                          kvz::Interrupts& interrupts, kvz::InvalidTally& tally,
                          std::stop_token stop) {
  // Shown once the workers run, so a signal that follows it finds files
  // being checked.
  std::optional<kvz::Progress> progress;
  kvz::CheckOptions options;
  options.threads = kvz::AvailableProcessors();
  options.stop = std::move(stop);
  options.started = [&] { progress.emplace(messages, collection.files.size()); };
  if (options.threads > 1) TuneForThreads();
  std::string line;
  bool outOfMemory = false;
  const kvz::CheckRun run = kvz::CheckInOrder<FileVerdict>(
      collection.files.size(), options,
      [&collection](std::size_t index, kvz::ItemContext& context) noexcept {
        return CheckFile(collection.files[index], collection.directory.get(), context);
      },
      [&](std::size_t index, const FileVerdict& verdict) {
        try {
          const std::string path = kvz::CompletePathAgainst(collection.files[index].path, base);
          const bool ok = verdict.status == kvz::LoadStatus::kOk;
          FormLine(line, path, ok, ok ? 2ULL * verdict.pixelCount : 0);
        } catch (const std::bad_alloc&) {
          outOfMemory = true;  // completing the path or forming its line
          return false;
        }
        tally.Add(verdict.status);
        if (!report.AddLine(line)) return false;
        progress->Advance();
        return true;
      });
  if (run.outcome == kvz::CheckOutcome::kOutOfMemory || outOfMemory) {
    report.Flush();
    progress.reset();
    messages.Write(kOutOfMemory);
    return ReportOutcome::kOutOfMemory;
  }
  if (const int signal = interrupts.Pending()) {
    report.Flush();
    progress.reset();
    kvz::EndBy(signal);
  }
  const bool closed = report.Close();
  progress.reset();
  if (!closed) {
    messages.Write("cannot write %s: %s\n", {kReportName, std::strerror(report.error())});
    return ReportOutcome::kNotWritten;
  }
  return ReportOutcome::kWritten;
}

}  // namespace

namespace {

int Run(int argc, char** argv) {
  // Options only as the one argument: a directory of that name is ./--help.
  if (argc == 2) {
    if (const kvz::StandardOption option = kvz::FindStandardOption(argv[1]);
        option != kvz::StandardOption::kNone) {
      return kvz::WriteStandardAnswer(option, kDefaultProgramName, kHelp) ? 0 : 1;
    }
  }
  // Made before the thread that waits for signals, so it outlives it.
  std::stop_source stopChecking;
  kvz::Interrupts interrupts;
  kvz::MessageSink messages(STDERR_FILENO);
  if (argc < 2) {
    const std::string invokedAs = argc > 0 && argv[0] != nullptr ? argv[0] : kDefaultProgramName;
    std::printf("usage: %s kvz-path\n", kvz::LastComponent(invokedAs).c_str());
    return Finish(interrupts, 1);
  }

  const std::string directory = argv[1];
  kvz::Collection collection;
  switch (kvz::CollectKvzFiles(directory, collection, messages)) {
    case kvz::CollectResult::kNotDirectory:
      messages.Write("%s isn't a valid directory.\n", {argv[1]});
      return Finish(interrupts, 1);
    case kvz::CollectResult::kNoFiles:
      messages.Write("there aren't any KVZ files in the target directory.\n");
      return Finish(interrupts, 1);
    case kvz::CollectResult::kOutOfMemory:
      messages.Write(kOutOfMemory);
      interrupts.EndIfSignalled();
      return 1;
    case kvz::CollectResult::kFound:
      break;
  }

  // The report names each file by its full path, where the working
  // directory has one.
  int noBase = 0;
  const std::string base = kvz::WorkingDirectory(noBase);
  if (noBase != 0) {
    messages.Write("cannot name the working directory: %s; the report names files as found\n",
                   {std::strerror(noBase)});
  }

  // From here a signal waits for a point where the report holds whole lines.
  interrupts.Defer([&stopChecking] { stopChecking.request_stop(); });
  kvz::ReportFile report;
  switch (report.Open(kReportName)) {
    case kvz::ReportOpen::kLocked:
      messages.Write("%s is being written by another run\n", {kReportName});
      interrupts.StopDeferring();
      return Finish(interrupts, 1);
    case kvz::ReportOpen::kFailed:
      messages.Write("Error opening/creating report file in write mode.\n");
      interrupts.StopDeferring();
      return Finish(interrupts, 1);
    case kvz::ReportOpen::kPlantedLink:
      messages.Write("%s is a symbolic link planted by another user; not followed\n",
                     {kReportName});
      interrupts.StopDeferring();
      return Finish(interrupts, 1);
    case kvz::ReportOpen::kOutOfMemory:
      messages.Write(kOutOfMemory);
      interrupts.StopDeferring();
      interrupts.EndIfSignalled();
      return 1;
    case kvz::ReportOpen::kOpened:
      break;
  }
  // No file to keep whole, and a write that may never return: a signal
  // then ends the run at once.
  if (!report.regularFile()) interrupts.StopDeferring();
  kvz::InvalidTally tally;
  const ReportOutcome outcome =
      WriteReport(collection, base, report, messages, interrupts, tally, stopChecking.get_token());
  interrupts.StopDeferring();
  // Out of memory, the run ends without the summary and without the prompt.
  if (outcome == ReportOutcome::kOutOfMemory) {
    interrupts.EndIfSignalled();
    return 1;
  }
  if (outcome == ReportOutcome::kNotWritten) return Finish(interrupts, 1);

  std::printf("%zu KVZ files reported to %s\n", collection.files.size(), kReportName);
  // For the person at the terminal only: callers parse stdout and the report.
  const std::string invalid = ::isatty(STDERR_FILENO) == 1 ? tally.Line() : "";
  if (!invalid.empty()) messages.Write("%s\n", {invalid});
  return Finish(interrupts, collection.problems == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  // A report past the file-size limit is a write that fails, told as such,
  // rather than the end of the process with a line cut short.
  std::signal(SIGXFSZ, SIG_IGN);
  KeepStandardStreamsTaken();
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The standard library outside the walk and the loop, which tell it
    // themselves: the argument's copy, the usage line.
    kvz::MessageSink(STDERR_FILENO).Write(kOutOfMemory);
    return 1;
  }
}
