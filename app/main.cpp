// kvzbatch: checks every KVZ image file below a directory and writes one
// verdict line per file to kvzbatchreport.txt.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "app/collect.h"
#include "app/interrupts.h"
#include "app/message_sink.h"
#include "app/open_below.h"
#include "app/path_rules.h"
#include "app/progress.h"
#include "app/reason_text.h"
#include "app/report_file.h"
#include "image/image_file.h"
#include "image/open_file.h"

namespace {

constexpr const char* kReportName = "kvzbatchreport.txt";
constexpr const char* kDefaultProgramName = "kvzbatch";
// Lines end in CR LF, error lines too, so the report holds one line per file.
constexpr std::string_view kOkLineEnd = " bytes [OK]\r\n";
constexpr std::string_view kErrorLineEnd = ": 0 bytes [ERROR - INVALID]\r\n";
constexpr std::string_view kOutOfMemory = "Error: Memory is not enough.\n";

void PauseBeforeExit() {
  std::fputs("Press anything to exit...\n", stdout);
  std::fflush(stdout);
  std::getchar();
}

// A standard stream that the caller closed is opened on /dev/null, so that
// no descriptor the run opens takes its number: the prompt would read a
// signal descriptor, the summary would land in the report.
void KeepStandardStreamsTaken() {
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (::fcntl(stream, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
}

int Finish(int code) {
  PauseBeforeExit();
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

enum class ReportOutcome { kWritten, kNotWritten, kOutOfMemory };

// Writes the report line of every collected file; when the report cannot be
// written or memory runs out, that is told and the lines before stay. A
// signal ends the process here, once the lines of the files checked are in
// the report.
ReportOutcome WriteReport(const kvz::Collection& collection, kvz::ReportFile& report,
                          kvz::MessageSink& messages, kvz::Interrupts& interrupts,
                          kvz::InvalidTally& tally) {
  kvz::Progress progress(messages, collection.files.size());
  std::string line;
  for (const kvz::CollectedFile& file : collection.files) {
    if (const int signal = interrupts.Pending()) {
      report.Flush();
      progress.Finish();
      kvz::Interrupts::EndBy(signal);
    }
    bool outOfMemory = false;
    try {
      const std::string path = kvz::CompletePath(file.path);
      kvz::KVZImage image(path);
      // Opened below the walked directory, so the path's length is no limit;
      // a file that cannot be opened gets its error line like one that
      // cannot be read.
      const kvz::UniqueFd opened = kvz::OpenBelow(collection.directory.get(), file.PathBelow());
      kvz::LoadResult loaded;
      if (opened.valid()) loaded = image.Load(opened.get());
      outOfMemory = loaded.status == kvz::LoadStatus::kOutOfMemory;
      tally.Add(loaded.status);
      FormLine(line, path, loaded.ok(), loaded.ok() ? 2ULL * image.GetPixelCount() : 0);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;  // completing the path or forming its line
    }
    if (outOfMemory) {
      report.Flush();
      progress.Finish();
      messages.Write(kOutOfMemory);
      return ReportOutcome::kOutOfMemory;
    }
    if (!report.AddLine(line)) break;
    progress.Advance();
  }
  const bool closed = report.Close();
  progress.Finish();
  if (!closed) {
    messages.Write("cannot write %s: %s\n", {kReportName, std::strerror(report.error())});
    return ReportOutcome::kNotWritten;
  }
  return ReportOutcome::kWritten;
}

}  // namespace

namespace {

int Run(int argc, char** argv) {
  kvz::Interrupts interrupts;
  kvz::MessageSink messages(STDERR_FILENO);
  if (argc < 2) {
    const std::string invokedAs = argc > 0 && argv[0] != nullptr ? argv[0] : kDefaultProgramName;
    std::printf("usage: %s kvz-path\n", kvz::LastComponent(invokedAs).c_str());
    return Finish(1);
  }

  const std::string directory = argv[1];
  kvz::Collection collection;
  switch (kvz::CollectKvzFiles(directory, collection, messages)) {
    case kvz::CollectNotDirectory:
      messages.Write("%s isn't a valid directory.\n", {argv[1]});
      return Finish(1);
    case kvz::CollectNoFiles:
      messages.Write("there aren't any KVZ files in the target directory.\n");
      return Finish(1);
    case kvz::CollectOutOfMemory:
      messages.Write(kOutOfMemory);
      return 1;
    case kvz::CollectFound:
      break;
  }

  // From here a signal waits for a point where the report holds whole lines.
  interrupts.Defer();
  kvz::ReportFile report;
  switch (report.Open(kReportName)) {
    case kvz::ReportOpen::kLocked:
      messages.Write("%s is being written by another run\n", {kReportName});
      interrupts.StopDeferring();
      return Finish(1);
    case kvz::ReportOpen::kFailed:
      messages.Write("Error opening/creating report file in write mode.\n");
      interrupts.StopDeferring();
      return Finish(1);
    case kvz::ReportOpen::kOutOfMemory:
      messages.Write(kOutOfMemory);
      interrupts.StopDeferring();
      return 1;
    case kvz::ReportOpen::kOpened:
      break;
  }
  // No file to keep whole, and a write that may never return: a signal
  // then ends the run at once.
  if (!report.regularFile()) interrupts.StopDeferring();
  kvz::InvalidTally tally;
  const ReportOutcome outcome = WriteReport(collection, report, messages, interrupts, tally);
  interrupts.StopDeferring();
  // Out of memory, the run ends without the summary and without the prompt.
  if (outcome == ReportOutcome::kOutOfMemory) return 1;
  if (outcome == ReportOutcome::kNotWritten) return Finish(1);

  std::printf("%d KVZ files reported to %s\n", static_cast<int>(collection.files.size()),
              kReportName);
  // For the person at the terminal only: callers parse stdout and the report.
  const std::string invalid = ::isatty(STDERR_FILENO) == 1 ? tally.Line() : "";
  if (!invalid.empty()) messages.Write("%s\n", {invalid});
  return Finish(collection.problems == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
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
