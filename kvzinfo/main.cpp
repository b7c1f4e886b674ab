// kvzinfo: tells for each KVZ file whether it is valid and, when it is not,
// why: the reason's code and where decoding stopped.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cli/collect.h"
#include "cli/message_sink.h"
#include "cli/standard_options.h"
#include "kvzinfo/info_line.h"

namespace {

constexpr const char* kUsage = "usage: kvzinfo [--json] PATH...\n";
constexpr std::string_view kHelp =
    "usage: kvzinfo [--json] PATH...\n"
    "Tells for each KVZ file whether it is valid and, when it is not, why. A PATH\n"
    "that is a directory is walked as kvzbatch walks it.\n"
    "  --json     one JSON object per line (JSON Lines)\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "Exit code: 0 every file OK, 1 a file invalid, 2 a usage error or a missing\n"
    "path. See kvzinfo(1).\n";
constexpr std::size_t kOutputBufferSize = 1 << 16;

// Exit codes, the larger winning: every file OK; an invalid file or a walk
// problem; a usage error, a path that does not exist or lost output.
constexpr int kExitOk = 0;
constexpr int kExitInvalid = 1;
constexpr int kExitUsage = 2;

enum class Format { kText, kJson };

class Run {
 public:
  explicit Run(Format format) : format(format), messages(STDERR_FILENO) {}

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
  bool DescribeDirectory(const std::string& directory) {
    kvz::Collection collection;
    switch (kvz::CollectKvzFiles(directory, collection, messages)) {
      case kvz::CollectOutOfMemory:
        return false;
      case kvz::CollectNotDirectory:
        // Gone since it was looked at, unless the walk said otherwise.
        if (collection.problems == 0) return Missing(directory);
        break;
      case kvz::CollectFound:
      case kvz::CollectNoFiles:
        break;
    }
    if (collection.problems != 0) Raise(kExitInvalid);
    for (const kvz::CollectedFile& file : collection.files) {
      kvz::KVZImage image(file.path);
      // Opened below the walked directory, as kvzbatch opens it, so the
      // path's length is no limit.
      if (!Report(file.path, image.LoadAt(collection.directory.get(), file.PathBelow()), image)) {
        return false;
      }
    }
    return true;
  }

  bool DescribeFile(const std::string& path) {
    kvz::KVZImage image(path);
    return Report(path, image.Load(), image);
  }

  // Writes the file's line. False when memory ran out, which ends the run.
  bool Report(const std::string& path, const kvz::LoadResult& result, kvz::KVZImage& image) {
    if (result.status == kvz::LoadStatus::kOutOfMemory) return false;
    if (!result.ok()) Raise(kExitInvalid);
    const kvz::FileInfo info = kvz::DescribeLoaded(path, result, image);
    const std::string line = format == Format::kJson ? kvz::JsonLine(info) : kvz::TextLine(info);
    std::fwrite(line.data(), 1, line.size(), stdout);
    return true;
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
  // Every message of the run, the walk's included, goes through one sink.
  kvz::MessageSink messages;
  int exitCode = kExitOk;
};

}  // namespace

int main(int argc, char** argv) {
  Format format = Format::kText;
  std::vector<std::string> paths;
  bool optionsEnd = false;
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
    } else if (!optionsEnd && argument.size() > 1 && argument[0] == '-') {
      std::fprintf(stderr, "kvzinfo: unknown option %s\n", argv[i]);
      std::fputs(kUsage, stderr);
      return kExitUsage;
    } else {
      paths.emplace_back(argument);
    }
  }
  if (paths.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }

  std::setvbuf(stdout, nullptr, _IOFBF, kOutputBufferSize);
  Run run(format);
  for (const std::string& path : paths) {
    bool described = false;
    try {
      described = run.Describe(path);
    } catch (const std::bad_alloc&) {
      // From a string or the JSON library, not from loading.
    }
    if (!described) {
      std::fflush(stdout);
      std::fputs("Error: Memory is not enough.\n", stderr);
      return kExitInvalid;
    }
  }
  // A line lost on a full disk must not pass for a complete answer.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "kvzinfo: cannot write standard output: %s\n", std::strerror(errno));
    return kExitUsage;
  }
  return run.ExitCode();
}
