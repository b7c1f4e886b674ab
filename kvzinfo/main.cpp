// kvzinfo: tells for each KVZ file whether it is valid and, when it is not,
// why: the reason's code and where decoding stopped.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/check_file.h"
#include "cli/collect.h"
#include "cli/descriptor_gate.h"
#include "cli/message_sink.h"
#include "cli/parallel_check.h"
#include "cli/standard_options.h"
#include "image/kvz_check.h"
#include "kvzinfo/info_line.h"
#include "kvzinfo/path_list.h"
#include "kvzinfo/standard_input.h"

namespace {

constexpr const char* kUsage =
    "usage: kvzinfo [--json] [--invalid] [--files-from LIST [-0]] [PATH...]\n";
constexpr std::string_view kHelp =
    "usage: kvzinfo [--json] [--invalid] [--files-from LIST [-0]] [PATH...]\n"
    "Tells for each KVZ file whether it is valid and, when it is not, why. A PATH\n"
    "that is a directory is walked as kvzbatch walks it; - is a KVZ stream read\n"
    "from standard input.\n"
    "  --json             one JSON object per line (JSON Lines)\n"
    "  --invalid          only the lines of invalid files\n"
    "  --files-from LIST  also the paths listed in LIST, one a line (- for\n"
    "                     standard input), after the PATHs\n"
    "  -0                 the paths in LIST end in a NUL byte (find -print0)\n"
    "  --help             show this help and exit\n"
    "  --version          show the version and exit\n"
    "Exit code: 0 every file OK, 1 a file invalid, 2 a usage error or a missing\n"
    "path. See kvzinfo(1).\n";
// The path that stands for standard input.
constexpr std::string_view kStandardInput = "-";
constexpr std::size_t kOutputBufferSize = 1 << 16;

// Exit codes, the larger winning: every file OK; an invalid file or a walk
// problem; a usage error, a path that does not exist or lost output.
constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

enum class Format { kText, kJson };

// What a worker hands over for one file: its line, formed on the worker.
struct Described {
  std::string line;
  bool invalid = false;
  bool outOfMemory = false;  // checking or forming the line ran out
  int shortage = 0;          // errno of a shortage of descriptors: not checked
};

// Forms the line of one checked file (none for a valid one when only the
// invalid are shown); never throws.
Described DescribeCheck(Format format, bool invalidOnly, const std::string& path,
                        const kvz::FileCheck& checked) noexcept {
  Described described;
  described.shortage = checked.shortage;
  const kvz::CheckResult& check = checked.check;
  if (checked.shortage != 0 || check.load.status == kvz::LoadStatus::kOutOfMemory) {
    described.outOfMemory = checked.shortage == 0;
    return described;
  }
  described.invalid = !check.load.ok();
  if (invalidOnly && !described.invalid) return described;
  try {
    const kvz::FileInfo info = kvz::DescribeChecked(path, check);
    described.line = format == Format::kJson ? kvz::JsonLine(info) : kvz::TextLine(info);
  } catch (const std::bad_alloc&) {
    described.outOfMemory = true;  // from a string or the JSON library
  }
  return described;
}

class Run {
 public:
  Run(Format format, bool invalidOnly)
      : format(format), invalidOnly(invalidOnly), messages(STDERR_FILENO) {}

  // Describes the KVZ stream read from standard input, named "-". False
  // when memory ran out, which ends the run.
  bool DescribeStandardInput() {
    int error = 0;
    const kvz::UniqueFd stream = kvz::StandardInputAsFile(error);
    kvz::FileCheck checked;
    if (stream.valid()) {
      kvz::CheckScratch scratch;
      scratch.Share(&spare);
      checked.check = kvz::CheckOpenFile(stream.get(), scratch);
    } else {
      // Unreadable, as a file that cannot be read.
      checked.check.load.systemError = error;
      if (error == ENOMEM) checked.check.load.status = kvz::LoadStatus::kOutOfMemory;
    }
    const std::string name(kStandardInput);
    return Report(name, DescribeCheck(format, invalidOnly, name, checked));
  }

  // Describes the file or walks the directory that `path` names. False when
  // memory ran out, which ends the run.
  bool Describe(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      return Missing(path);
    }
    // Anything else that stat refuses is left to the load, which says why.
    if (S_ISDIR(info.st_mode)) return DescribeDirectory(path);
    return DescribeFile(path);
  }

  int ExitCode() const { return exitCode; }

 private:
  // Walks the directory and describes its files on every processor, each
  // line written in walk order as soon as every earlier one is known.
  bool DescribeDirectory(const std::string& directory) {
    kvz::WalkTop top;
    switch (kvz::OpenWalkTop(directory, top, messages)) {
      case kvz::CollectResult::kNotDirectory:
        // Gone since it was looked at, unless the walk said otherwise.
        if (top.problems == 0) return Missing(directory);
        Raise(kExitInvalid);
        return true;
      case kvz::CollectResult::kNoFiles:
      case kvz::CollectResult::kOutOfMemory:
        Raise(kExitInvalid);
        NoneFound(directory);
        return true;
      case kvz::CollectResult::kFound:
        break;
    }
    kvz::CheckOptions options;
    options.threads = WorkerThreads();
    const int topFd = top.directory.get();
    kvz::CollectResult walk = kvz::CollectResult::kNoFiles;
    bool ended = false;  // memory or descriptors ran out
    kvz::CheckInOrder<kvz::CollectedFile, Described, kvz::CheckerState>(
        options,
        [&](kvz::Feed<kvz::CollectedFile>& feed) {
          walk = kvz::WalkKvzFiles(directory, top, feed, gate);
        },
        [&](const kvz::CollectedFile& file, kvz::CheckerState& state) noexcept {
          state.scratch.Share(&spare);
          return DescribeCheck(format, invalidOnly, file.path,
                               kvz::CheckFileBelow(topFd, file.PathBelow(), gate, state.scratch));
        },
        [&](std::size_t, const kvz::CollectedFile& file, const Described& described,
            kvz::Produced) {
          if (!Report(file.path, described)) {
            ended = true;
            return kvz::Take::kStop;
          }
          return kvz::Take::kGoOn;
        },
        [&](std::string_view message) { messages.Write("%s", {message}); });
    if (top.problems != 0) Raise(kExitInvalid);
    if (walk == kvz::CollectResult::kNoFiles) NoneFound(directory);
    return !ended && walk != kvz::CollectResult::kOutOfMemory;
  }

  bool DescribeFile(const std::string& path) {
    kvz::CheckScratch scratch;
    scratch.Share(&spare);
    return Report(path, DescribeCheck(format, invalidOnly, path,
                                      kvz::CheckFileBelow(AT_FDCWD, path, gate, scratch)));
  }

  // Writes the file's line. False when memory or descriptors ran out, which
  // ends the run.
  bool Report(const std::string& path, const Described& described) {
    if (described.shortage != 0) {
      failedPath = path;
      shortage = described.shortage;
      return false;
    }
    if (described.outOfMemory) return false;
    if (described.invalid) Raise(kExitInvalid);
    std::fwrite(described.line.data(), 1, described.line.size(), stdout);
    return true;
  }

 public:
  // When the run ended for want of descriptors: errno and the file.
  int Shortage() const { return shortage; }
  const std::string& ShortagePath() const { return failedPath; }

 private:
  // One per processor, but no more than the descriptors the process has
  // left beside the walk's own.
  static unsigned WorkerThreads() {
    const unsigned long spare = kvz::SpareDescriptors();
    return static_cast<unsigned>(
        std::min<unsigned long>(kvz::AvailableProcessors(), spare > 2 ? spare - 1 : 1));
  }

  // A tree without a KVZ file is no error, but it must not pass for one
  // whose files were all checked and found valid.
  void NoneFound(const std::string& directory) {
    messages.Write(
        "kvzinfo: %s: no KVZ files found (only names that end in .kvz count, letter case "
        "included)\n",
        {directory});
  }

  bool Missing(const std::string& path) {
    messages.Write("kvzinfo: %s: no such file or directory\n", {path});
    Raise(kExitUsage);
    return true;
  }

  void Raise(int code) {
    if (code > exitCode) exitCode = code;
  }

  Format format;
  bool invalidOnly;  // only the lines of invalid files
  // Every message of the run, the walk's included, goes through one sink.
  kvz::MessageSink messages;
  kvz::DescriptorGate gate;
  // Lent to the checks, so that a long stream is verified on several processors.
  kvz::SpareProcessors spare{kvz::ProcessorsToSpare(), kvz::StartWorkerThread,
                             kvz::RangeScratchSize()};
  int exitCode = kExitOk;
  int shortage = 0;
  std::string failedPath;
};

}  // namespace

int main(int argc, char** argv) {
  kvz::SettleAllocatorBeforeThreads(kvz::ThreadBlocks::kWindowOnly);
  Format format = Format::kText;
  bool invalidOnly = false;
  std::vector<std::string> paths;
  const char* listName = nullptr;
  bool nulSeparated = false;
  bool optionsEnd = false;
  const auto usageError = [](const std::string& problem) {
    std::fprintf(stderr, "kvzinfo: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return kExitUsage;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!optionsEnd && argument == "--") {
      optionsEnd = true;
    } else if (const kvz::StandardOption option =
                   optionsEnd ? kvz::StandardOption::kNone : kvz::FindStandardOption(argument);
               option != kvz::StandardOption::kNone) {
      return kvz::WriteStandardAnswer(option, "kvzinfo", kHelp) ? kExitOk : kExitUsage;
    } else if (!optionsEnd && argument == "--json") {
      format = Format::kJson;
    } else if (!optionsEnd && argument == "--invalid") {
      invalidOnly = true;
    } else if (!optionsEnd && argument == "-0") {
      nulSeparated = true;
    } else if (!optionsEnd && argument == "--files-from") {
      if (i + 1 == argc) return usageError("--files-from needs a LIST");
      if (listName != nullptr) return usageError("--files-from takes one LIST");
      listName = argv[++i];
    } else if (!optionsEnd && argument.size() > 1 && argument[0] == '-') {
      return usageError("unknown option " + std::string(argument));
    } else {
      paths.emplace_back(argument);
    }
  }
  if (nulSeparated && listName == nullptr) return usageError("-0 needs --files-from LIST");
  const bool listOnStandardInput = listName != nullptr && listName == kStandardInput;
  if (listOnStandardInput && std::find(paths.begin(), paths.end(), kStandardInput) != paths.end()) {
    return usageError("standard input cannot be both the LIST and a PATH");
  }
  if (paths.empty() && listName == nullptr) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  std::optional<kvz::PathList> list;
  if (listName != nullptr) {
    list.emplace(listName, nulSeparated ? '\0' : '\n');
    if (list->OpenError() != 0) {
      std::fprintf(stderr, "kvzinfo: %s: cannot read the list: %s\n", listName,
                   std::strerror(list->OpenError()));
      return kExitUsage;
    }
  }

  std::setvbuf(stdout, nullptr, _IOFBF, kOutputBufferSize);
  Run run(format, invalidOnly);
  // The paths of the command line, then those of the list, as they come. A
  // "-" in the list is a file of that name.
  std::size_t next = 0;
  std::string listed;
  for (;;) {
    bool described = false;
    try {
      if (next < paths.size()) {
        const std::string& path = paths[next++];
        described = path == kStandardInput ? run.DescribeStandardInput() : run.Describe(path);
      } else if (list && list->Next(listed)) {
        described = run.Describe(listed);
      } else {
        break;
      }
    } catch (const std::bad_alloc&) {
      // From a string or the JSON library, not from loading.
    }
    if (!described) {
      std::fflush(stdout);
      // A shortage of descriptors says nothing of the file: the run ends
      // rather than give a wrong line.
      if (run.Shortage() != 0) {
        std::fprintf(stderr, "kvzinfo: cannot open %s: %s\n", run.ShortagePath().c_str(),
                     std::strerror(run.Shortage()));
        return kExitUsage;
      }
      std::fputs("Error: Memory is not enough.\n", stderr);
      return kExitInvalid;
    }
  }
  if (list && list->ReadError() != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "kvzinfo: %s: cannot read the list: %s\n", listName,
                 std::strerror(list->ReadError()));
    return kExitUsage;
  }
  // A line lost on a full disk must not pass for a complete answer.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "kvzinfo: cannot write standard output: %s\n", std::strerror(errno));
    return kExitUsage;
  }
  return run.ExitCode();
}
