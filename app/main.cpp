// kvzbatch: checks every KVZ image file below a directory and writes one
// verdict line per file to kvzbatchreport.txt.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/collect.h"
#include "app/path_rules.h"
#include "app/progress.h"
#include "image/image_file.h"

namespace {

constexpr const char* kReportName = "kvzbatchreport.txt";
constexpr const char* kDefaultProgramName = "kvzbatch";
// Lines end in CR LF, error lines too, so the report holds one line per file.
constexpr const char* kOkLineFormat = "%s: %llu bytes [OK]\r\n";
constexpr const char* kErrorLineFormat = "%s: 0 bytes [ERROR - INVALID]\r\n";
constexpr std::size_t kReportBufferSize = 1 << 16;

void PauseBeforeExit() {
  std::fputs("Press anything to exit...\n", stdout);
  std::fflush(stdout);
  std::getchar();
}

int Finish(int code) {
  PauseBeforeExit();
  return code;
}

// Running out of memory ends the run at once: the report keeps the lines
// written so far, and there is neither summary nor prompt.
[[noreturn]] void ExitOutOfMemory(std::FILE* report) {
  std::fflush(report);
  std::fputs("Error: Memory is not enough.\n", stderr);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    const std::string invokedAs = argc > 0 && argv[0] != nullptr ? argv[0] : kDefaultProgramName;
    std::printf("usage: %s kvz-path\n", kvz::LastComponent(invokedAs).c_str());
    return Finish(1);
  }

  const std::string directory = argv[1];
  std::vector<std::string> files;
  kvz::WalkProblems problems;
  switch (kvz::CollectKvzFiles(directory, files, problems)) {
    case kvz::CollectNotDirectory:
      std::fprintf(stderr, "%s isn't a valid directory.\n", argv[1]);
      return Finish(1);
    case kvz::CollectNoFiles:
      std::fputs("there aren't any KVZ files in the target directory.\n", stderr);
      return Finish(1);
    case kvz::CollectFound:
      break;
  }

  std::FILE* report = std::fopen(kReportName, "w+");
  if (report == nullptr) {
    std::fputs("Error opening/creating report file in write mode.\n", stderr);
    return Finish(1);
  }
  std::setvbuf(report, nullptr, _IOFBF, kReportBufferSize);

  kvz::Progress progress(files.size());
  for (const std::string& file : files) {
    const std::string path = kvz::CompletePath(file);
    kvz::KVZImage image(path);
    const kvz::LoadResult loaded = image.Load();
    if (loaded.status == kvz::LoadStatus::kOutOfMemory) ExitOutOfMemory(report);
    if (loaded.ok()) {
      const unsigned long long bytes = 2ULL * image.GetPixelCount();
      std::fprintf(report, kOkLineFormat, path.c_str(), bytes);
    } else {
      std::fprintf(report, kErrorLineFormat, path.c_str());
    }
    progress.Advance();
  }
  progress.Finish();
  std::fclose(report);

  std::printf("%d KVZ files reported to %s\n", static_cast<int>(files.size()), kReportName);
  return Finish(problems.problems == 0 ? 0 : 1);
}
