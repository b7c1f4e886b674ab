// kvzgallery: writes a page of every KVZ file below a directory, to look at
// in a browser from the file system: thumbnails, verdicts and reasons, and
// each picture large.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <stop_token>
#include <string>
#include <string_view>

#include "cli/collect.h"
#include "cli/ending_signals.h"
#include "cli/interrupts.h"
#include "cli/message_sink.h"
#include "cli/output_file.h"
#include "cli/parallel_check.h"
#include "cli/planted_link.h"
#include "cli/standard_options.h"
#include "kvzgallery/gallery_dir.h"
#include "kvzgallery/gallery_writer.h"

namespace {

constexpr const char* kUsage = "usage: kvzgallery DIR OUTDIR\n";
constexpr std::string_view kHelp =
    "usage: kvzgallery DIR OUTDIR\n"
    "Writes a page of every KVZ file below DIR to OUTDIR/index.html, to open in a\n"
    "browser from the file system: each file's thumbnail, verdict and reason, and\n"
    "its picture large. OUTDIR is created, or replaced when it holds an earlier\n"
    "gallery; any other directory with content is left alone.\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "Exit code: 0 written, 1 a walk problem (the gallery is written all the same) or\n"
    "no gallery written, 2 a usage error. See kvzgallery(1).\n";
constexpr std::string_view kOutOfMemory = "Error: Memory is not enough.\n";
constexpr std::string_view kNoFiles = "there aren't any KVZ files in the target directory.\n";

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Why OUTDIR is not taken, or nullptr when it is.
const char* Refusal(kvz::TargetKind kind) {
  switch (kind) {
    case kvz::TargetKind::kNoGallery:
      return "it is a directory with content but no gallery; not replacing it";
    case kvz::TargetKind::kNoDirectory:
      return "it exists and is no directory; not replacing it";
    default:
      return nullptr;
  }
}

int Run(const std::string& directory, const std::string& outdir) {
  // Made before any thread, which inherits the blocked signals.
  kvz::Interrupts interrupts;
  kvz::MessageSink messages(STDERR_FILENO);

  kvz::WalkTop top;
  switch (kvz::OpenWalkTop(directory, top, messages)) {
    case kvz::CollectResult::kNotDirectory:
      messages.Write("%s isn't a valid directory.\n", {directory});
      return kExitFailed;
    case kvz::CollectResult::kNoFiles:
    case kvz::CollectResult::kOutOfMemory:
      messages.Write(kNoFiles);
      return kExitFailed;
    case kvz::CollectResult::kFound:
      break;
  }

  // OUTDIR's own link is refused below; a link on the way to it is
  // followed, unless another user planted it.
  if (kvz::LeadsThroughPlantedLink(outdir)) {
    const std::string problem = kvz::OutputProblem({kvz::OutputStep::kPlantedLink, 0});
    messages.Write("kvzgallery: %s: %s\n", {outdir, problem});
    return kExitFailed;
  }
  const kvz::GalleryTarget target = kvz::ExamineTarget(outdir);
  if (target.kind == kvz::TargetKind::kUnexamined) {
    messages.Write("kvzgallery: cannot examine %s: %s\n", {outdir, std::strerror(target.error)});
    return kExitFailed;
  }
  if (const char* refusal = Refusal(target.kind)) {
    messages.Write("kvzgallery: %s: %s\n", {outdir, refusal});
    return kExitFailed;
  }

  // From here a signal removes the gallery in the making before it ends the
  // run.
  std::stop_source stop;
  interrupts.Defer([&stop] { stop.request_stop(); });
  kvz::StagingDirectory staging;
  if (const int error = staging.Create(outdir)) {
    messages.Write("kvzgallery: cannot make a directory beside %s: %s\n",
                   {outdir, std::strerror(error)});
    staging.Remove();
    interrupts.StopDeferring();
    return kExitFailed;
  }
  kvz::GalleryOptions options;
  options.title = directory;
  options.threads = kvz::AvailableProcessors();
  options.stop = stop.get_token();
  const kvz::GalleryResult written =
      kvz::WriteGallery(staging.fd(), directory, top, messages, options);
  if (const int signal = interrupts.Pending()) {
    staging.Remove();
    kvz::EndBy(signal);
  }
  switch (written.outcome) {
    case kvz::GalleryOutcome::kWritten:
      break;
    case kvz::GalleryOutcome::kWriteFailed:
      staging.Remove();
      messages.Write("kvzgallery: cannot write %s in %s: %s\n",
                     {written.failedName, outdir, std::strerror(written.error)});
      interrupts.StopDeferring();
      return kExitFailed;
    case kvz::GalleryOutcome::kCannotOpen:
      staging.Remove();
      messages.Write("kvzgallery: cannot open %s: %s\n",
                     {written.failedName, std::strerror(written.error)});
      interrupts.StopDeferring();
      return kExitFailed;
    case kvz::GalleryOutcome::kOutOfMemory:
    case kvz::GalleryOutcome::kStopped:  // only by a signal, which ended the run above
      staging.Remove();
      messages.Write(kOutOfMemory);
      interrupts.StopDeferring();
      return kExitFailed;
  }
  if (written.files == 0) {
    // OUTDIR stays as it was.
    staging.Remove();
    interrupts.StopDeferring();
    messages.Write(kNoFiles);
    return kExitFailed;
  }
  if (const int error = staging.Commit(target.kind)) {
    staging.Remove();
    messages.Write("kvzgallery: cannot put the gallery in place of %s: %s\n",
                   {outdir, std::strerror(error)});
    interrupts.StopDeferring();
    return kExitFailed;
  }
  // A signal now finds the gallery complete, and ends the run by itself.
  interrupts.StopDeferring();
  std::printf("%zu KVZ files shown in %s/index.html\n", written.files, outdir.c_str());
  if (std::fflush(stdout) != 0) return kExitFailed;
  return top.problems == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // A file past the file-size limit is a write that fails, told as such.
  std::signal(SIGXFSZ, SIG_IGN);
  kvz::SettleAllocatorBeforeThreads();
  std::string arguments[2];
  int count = 0;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!optionsEnd && argument == "--") {
      optionsEnd = true;
    } else if (const kvz::StandardOption option =
                   optionsEnd ? kvz::StandardOption::kNone : kvz::FindStandardOption(argument);
               option != kvz::StandardOption::kNone) {
      return kvz::WriteStandardAnswer(option, "kvzgallery", kHelp) ? kExitOk : kExitUsage;
    } else if (!optionsEnd && argument.size() > 1 && argument[0] == '-') {
      std::fprintf(stderr, "kvzgallery: unknown option %s\n", argv[i]);
      std::fputs(kUsage, stderr);
      return kExitUsage;
    } else if (count < 2) {
      arguments[count++] = argument;
    } else {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
  }
  if (count < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  try {
    return Run(arguments[0], arguments[1]);
  } catch (const std::bad_alloc&) {
    // The standard library's strings outside the walk and the writer.
    kvz::MessageSink(STDERR_FILENO).Write(kOutOfMemory);
    return kExitFailed;
  }
}
