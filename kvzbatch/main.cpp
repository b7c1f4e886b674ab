// kvzbatch: checks every KVZ image file below a directory and writes one
// verdict line per file to kvzbatchreport.txt.

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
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

#include "cli/check_file.h"
#include "cli/collect.h"
#include "cli/descriptor_gate.h"
#include "cli/ending_signals.h"
#include "cli/interrupts.h"
#include "cli/message_sink.h"
#include "cli/parallel_check.h"
#include "cli/path_rules.h"
#include "cli/reason_text.h"
#include "cli/report_file.h"
#include "cli/standard_options.h"
#include "image/image_file.h"
#include "image/kvz_check.h"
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

// Under an address-space limit every worker's own heap (which reserves its
// room in large steps) and stack take space that one thread would leave to
// the checks, and the run would run out of memory where one thread does
// not. There the workers share one heap and take small stacks; the checks
// need little stack.
constexpr std::size_t kLimitedStackSize = 1 << 20;
// Descriptors kept from the workers at the start: the report's and the
// walk's own (it gives the rest up when others need them).
constexpr unsigned long kDescriptorsBesideWorkers = 2;

// The C library's tuning for threads under an address-space limit; other C
// libraries go without it.
#if defined(__GLIBC__)
void FitWorkersToTheAddressSpace() {
  ::mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return;
  if (::pthread_attr_setstacksize(&attributes, kLimitedStackSize) == 0) {
    ::pthread_setattr_default_np(&attributes);
  }
  ::pthread_attr_destroy(&attributes);
}
#else
void FitWorkersToTheAddressSpace() {}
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
  std::uint32_t pixelBytes = 0;
  int shortage = 0;  // errno of a shortage of descriptors: the file was not checked
};

// Checks one collected file, on any thread. Opened below the walked
// directory, so the path's length is no limit; a file that cannot be
// opened gets its error line like one that cannot be read.
FileVerdict CheckFile(const kvz::CollectedFile& file, int directory, kvz::DescriptorGate& gate,
                      kvz::CheckScratch& scratch) noexcept {
  const kvz::FileCheck checked = kvz::CheckFileBelow(directory, file.PathBelow(), gate, scratch);
  if (checked.shortage != 0) return FileVerdict{kvz::LoadStatus::kUnreadable, 0, checked.shortage};
  const kvz::CheckResult& check = checked.check;
  return FileVerdict{check.load.status, check.load.ok() ? check.pixelBytes : 0, 0};
}

// How a run that found files ended short of its summary.
enum class RunFailure {
  kNone,
  kLocked,       // another run holds the report
  kPlantedLink,  // the report is a link that another user planted
  kNotOpened,    // the report cannot be created or emptied
  kNotWritten,   // a write to the report failed
  kDescriptors,  // a file could not be opened for want of descriptors
  kOutOfMemory,  // memory ran out forming a line or opening the report
};

// The run from the first file found to the last line: opens the report
// when the walk finds its first file (never before, so a tree without one
// leaves it untouched), then writes each file's line in walk order while
// the walk goes on.
class Reporter {
 public:
  Reporter(kvz::MessageSink& messages, kvz::Interrupts& interrupts, std::stop_source& stop,
           const std::string& base, int noBase)
      : messages(messages), interrupts(interrupts), stop(stop), base(base), noBase(noBase) {}

  kvz::Take Deliver(const kvz::CollectedFile& file, const FileVerdict& verdict,
                    kvz::Produced produced) {
    if (lines == 0 && !OpenReport(produced)) {
      return failure == RunFailure::kOutOfMemory ? kvz::Take::kStop : kvz::Take::kSkipRest;
    }
    if (verdict.status == kvz::LoadStatus::kOutOfMemory) {
      failure = RunFailure::kOutOfMemory;
      return kvz::Take::kStop;
    }
    if (verdict.shortage != 0) {
      failure = RunFailure::kDescriptors;
      failedPath = file.path;
      failedError = verdict.shortage;
      return kvz::Take::kStop;
    }
    try {
      const std::string path = kvz::CompletePathAgainst(file.path, base);
      const bool ok = verdict.status == kvz::LoadStatus::kOk;
      // The size of the whole pixel words.
      FormLine(line, path, ok, ok ? 2ULL * (verdict.pixelBytes >> 1) : 0);
    } catch (const std::bad_alloc&) {
      failure = RunFailure::kOutOfMemory;  // completing the path or forming its line
      return kvz::Take::kStop;
    }
    tally.Add(verdict.status);
    if (!report.AddLine(line)) {
      // The walk goes on, so that its messages are all told before this.
      failure = RunFailure::kNotWritten;
      return kvz::Take::kSkipRest;
    }
    ++lines;
    progress->Advance(produced.items, produced.complete);
    return kvz::Take::kGoOn;
  }

  std::size_t Lines() const { return lines; }
  bool Opened() const { return opened; }
  RunFailure Failure() const { return failure; }
  kvz::ReportFile& Report() { return report; }
  kvz::InvalidTally& Tally() { return tally; }

  // Tells how the run failed, once the walk has told all it had; the code
  // to end with (-1: none, the report is complete).
  int TellFailure() {
    switch (failure) {
      case RunFailure::kNone:
        return -1;
      case RunFailure::kLocked:
        messages.Write("%s is being written by another run\n", {kReportName});
        return Finish(interrupts, 1);
      case RunFailure::kPlantedLink:
        messages.Write("%s is a symbolic link planted by another user; not followed\n",
                       {kReportName});
        return Finish(interrupts, 1);
      case RunFailure::kNotOpened:
        messages.Write("Error opening/creating report file in write mode.\n");
        return Finish(interrupts, 1);
      case RunFailure::kNotWritten:
        EndProgress();
        messages.Write("cannot write %s: %s\n", {kReportName, std::strerror(report.error())});
        return Finish(interrupts, 1);
      case RunFailure::kDescriptors:
        report.Flush();
        EndProgress();
        messages.Write("cannot open %s: %s\n", {failedPath, std::strerror(failedError)});
        return Finish(interrupts, 1);
      case RunFailure::kOutOfMemory:
        report.Flush();
        EndProgress();
        // Out of memory, the run ends without the summary and without the prompt.
        messages.Write(kOutOfMemory);
        interrupts.EndIfSignalled();
        return 1;
    }
    return -1;
  }

  void EndProgress() { progress.reset(); }

 private:
  // From here a signal waits for a point where the report holds whole
  // lines. False, with the failure noted, when the report cannot be used.
  bool OpenReport(kvz::Produced produced) {
    if (failure != RunFailure::kNone) return false;
    if (noBase != 0) {
      messages.Write("cannot name the working directory: %s; the report names files as found\n",
                     {std::strerror(noBase)});
    }
    interrupts.Defer([this] { stop.request_stop(); });
    kvz::ReportOpen result = kvz::ReportOpen::kFailed;
    for (;;) {
      const std::uint64_t ticket = gate.Ticket();
      result = report.Open(kReportName);
      if (result != kvz::ReportOpen::kFailed || !kvz::IsDescriptorShortage(report.error()) ||
          !gate.AwaitClose(ticket)) {
        break;
      }
    }
    switch (result) {
      case kvz::ReportOpen::kLocked:
        failure = RunFailure::kLocked;
        break;
      case kvz::ReportOpen::kPlantedLink:
        failure = RunFailure::kPlantedLink;
        break;
      case kvz::ReportOpen::kFailed:
        failure = RunFailure::kNotOpened;
        break;
      case kvz::ReportOpen::kOutOfMemory:
        failure = RunFailure::kOutOfMemory;
        break;
      case kvz::ReportOpen::kOpened:
        break;
    }
    if (failure != RunFailure::kNone) {
      interrupts.StopDeferring();
      return false;
    }
    opened = true;
    // No file to keep whole, and a write that may never return: a signal
    // then ends the run at once.
    if (!report.regularFile()) interrupts.StopDeferring();
    progress.emplace(messages, produced.items, produced.complete);
    return true;
  }

 public:
  kvz::DescriptorGate gate;

 private:
  kvz::MessageSink& messages;
  kvz::Interrupts& interrupts;
  std::stop_source& stop;
  const std::string& base;
  const int noBase;
  kvz::ReportFile report;
  kvz::InvalidTally tally;
  std::optional<kvz::Progress> progress;
  std::string line;
  std::size_t lines = 0;
  bool opened = false;
  RunFailure failure = RunFailure::kNone;
  std::string failedPath;
  int failedError = 0;
};

// Worker threads for the run: one per processor, but no more than the
// descriptors left beside the report's and the walk's.
unsigned WorkerThreads() {
  const unsigned processors = kvz::AvailableProcessors();
  const unsigned long spare = kvz::SpareDescriptors();
  const unsigned long free =
      spare > kDescriptorsBesideWorkers ? spare - kDescriptorsBesideWorkers : 1;
  return static_cast<unsigned>(std::min<unsigned long>(processors, std::max(free, 1UL)));
}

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
  kvz::WalkTop top;
  switch (kvz::OpenWalkTop(directory, top, messages)) {
    case kvz::CollectResult::kNotDirectory:
      messages.Write("%s isn't a valid directory.\n", {argv[1]});
      return Finish(interrupts, 1);
    case kvz::CollectResult::kNoFiles:
    case kvz::CollectResult::kOutOfMemory:
      messages.Write("there aren't any KVZ files in the target directory.\n");
      return Finish(interrupts, 1);
    case kvz::CollectResult::kFound:
      break;
  }

  // The report names each file by its full path, where the working
  // directory has one (told when the first file is found).
  int noBase = 0;
  const std::string base = kvz::WorkingDirectory(noBase);

  kvz::CheckOptions options;
  options.threads = WorkerThreads();
  options.stop = stopChecking.get_token();
  if (options.threads > 1 && kvz::AddressSpaceLimited()) {
    // Where the space has room for one checker only, the run is what one
    // processor gives, the allocator untouched.
    options.threads = kvz::CheckersTheAddressSpaceAllows(options.threads, kLimitedStackSize);
    if (options.threads > 1) FitWorkersToTheAddressSpace();
  }
  Reporter reporter(messages, interrupts, stopChecking, base, noBase);
  kvz::CollectResult walk = kvz::CollectResult::kNoFiles;
  const int topFd = top.directory.get();
  kvz::SpareProcessors spare(kvz::ProcessorsToSpare(), kvz::StartWorkerThread,
                             kvz::RangeScratchSize());
  kvz::CheckInOrder<kvz::CollectedFile, FileVerdict, kvz::CheckerState>(
      options,
      [&](kvz::Feed<kvz::CollectedFile>& feed) {
        walk = kvz::WalkKvzFiles(directory, top, feed, reporter.gate);
      },
      [&](const kvz::CollectedFile& file, kvz::CheckerState& state) noexcept {
        state.scratch.Share(&spare);
        return CheckFile(file, topFd, reporter.gate, state.scratch);
      },
      [&](std::size_t, const kvz::CollectedFile& file, const FileVerdict& verdict,
          kvz::Produced produced) { return reporter.Deliver(file, verdict, produced); },
      [&](std::string_view message) { messages.Write("%s", {message}); });

  if (walk == kvz::CollectResult::kOutOfMemory) {
    reporter.Report().Flush();
    reporter.EndProgress();
    messages.Write(kOutOfMemory);
    interrupts.StopDeferring();
    interrupts.EndIfSignalled();
    return 1;
  }
  // A signal ends the process here, once the lines of the files checked
  // are in the report.
  if (const int signal = interrupts.Pending()) {
    reporter.Report().Flush();
    reporter.EndProgress();
    kvz::EndBy(signal);
  }
  if (const int code = reporter.TellFailure(); code >= 0) {
    interrupts.StopDeferring();
    return code;
  }
  if (!reporter.Opened()) {
    messages.Write("there aren't any KVZ files in the target directory.\n");
    return Finish(interrupts, 1);
  }
  const bool closed = reporter.Report().Close();
  reporter.EndProgress();
  interrupts.StopDeferring();
  if (!closed) {
    messages.Write("cannot write %s: %s\n",
                   {kReportName, std::strerror(reporter.Report().error())});
    return Finish(interrupts, 1);
  }

  std::printf("%zu KVZ files reported to %s\n", reporter.Lines(), kReportName);
  // For the person at the terminal only: callers parse stdout and the report.
  const std::string invalid = ::isatty(STDERR_FILENO) == 1 ? reporter.Tally().Line() : "";
  if (!invalid.empty()) messages.Write("%s\n", {invalid});
  return Finish(interrupts, top.problems == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  // A report past the file-size limit is a write that fails, told as such,
  // rather than the end of the process with a line cut short.
  std::signal(SIGXFSZ, SIG_IGN);
  KeepStandardStreamsTaken();
  kvz::SettleAllocatorBeforeThreads(kvz::ThreadBlocks::kWindowOnly);
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The standard library outside the walk and the loop, which tell it
    // themselves: the argument's copy, the usage line.
    kvz::MessageSink(STDERR_FILENO).Write(kOutOfMemory);
    return 1;
  }
}
