#include "cli/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "cli/ending_signals.h"
#include "cli/planted_link.h"

namespace kvz {
namespace {

// Links followed from the output path before the chain counts as a loop.
constexpr int kMaxLinkHops = 40;
constexpr std::string_view kPatternEnd = "-XXXXXX";
constexpr mode_t kNewFileMode = 0666;  // before the umask
// Temporary files that may exist at once in one process.
constexpr std::size_t kSlots = 16;
constexpr std::size_t kCopyChunk = 1 << 16;
constexpr std::string_view kStandardOutput = "-";

// The temporary files that exist now, where the signal handler, which can
// neither allocate nor lock, finds them: state of the whole process, as the
// signals are. A slot is taken by one output, and its path is live while
// the file exists.
std::array<std::atomic<bool>, kSlots> slotTaken{};
std::array<std::atomic<bool>, kSlots> slotLive{};
char slotPath[kSlots][PATH_MAX];

// The handler stays installed while any slot is taken.
std::mutex handlerMutex;
int handlerUsers = 0;
std::array<struct sigaction, kEndingSignals.size()> previousActions{};
std::array<bool, kEndingSignals.size()> handlerInstalled{};

void RemoveTemporaryFilesAndEnd(int signal) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (slotLive[i].load()) ::unlink(slotPath[i]);
  }
  EndBy(signal);
}

void InstallHandler() {
  const std::lock_guard lock(handlerMutex);
  if (handlerUsers++ > 0) return;
  struct sigaction action {};
  action.sa_handler = &RemoveTemporaryFilesAndEnd;
  action.sa_mask = EndingSignals();
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    // A signal that the caller set to be ignored stays ignored.
    handlerInstalled[i] = ::sigaction(kEndingSignals[i], nullptr, &previousActions[i]) == 0 &&
                          previousActions[i].sa_handler != SIG_IGN &&
                          ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

void RestoreHandler() {
  const std::lock_guard lock(handlerMutex);
  if (--handlerUsers > 0) return;
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (handlerInstalled[i]) ::sigaction(kEndingSignals[i], &previousActions[i], nullptr);
    handlerInstalled[i] = false;
  }
}

int TakeSlot() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (slotTaken[i].compare_exchange_strong(expected, true)) {
      InstallHandler();
      return static_cast<int>(i);
    }
  }
  return -1;
}

void GiveSlot(int slot) {
  RestoreHandler();
  slotTaken[static_cast<std::size_t>(slot)].store(false);
}

// Holds the ending signals back in this thread while it lives, so that
// creating or renaming the temporary file and telling the handler so are
// one step.
class HeldSignals {
 public:
  HeldSignals() {
    const sigset_t set = EndingSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &previous);
  }
  ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t previous{};
};

OutputResult Failed(OutputStep step, int error) { return OutputResult{step, error}; }

// The permissions a newly created file would get; mkstemp makes its file
// private, which the finished output should not be.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(kNewFileMode & ~mask);
}

// Writes all of `bytes` to `descriptor`: 0, or the errno of the write that
// failed, or -1 for a write that took nothing.
int WriteAll(int descriptor, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t chunk = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (chunk < 0 && errno == EINTR) continue;
    if (chunk < 0) return errno;
    if (chunk == 0) return -1;
    written += static_cast<std::size_t>(chunk);
  }
  return 0;
}

OutputResult WriteResult(int written) {
  return written == 0 ? OutputResult{} : Failed(OutputStep::kWrite, written > 0 ? written : 0);
}

// Copies the whole of `from` to `to`.
OutputResult CopyFile(int from, int to) {
  std::array<std::uint8_t, kCopyChunk> chunk{};
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(from, chunk.data(), chunk.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Failed(OutputStep::kWrite, errno);
    if (got == 0) return OutputResult{};
    const OutputResult written =
        WriteResult(WriteAll(to, std::span(chunk.data(), static_cast<std::size_t>(got))));
    if (!written.ok()) return written;
    offset += got;
  }
}

// The file a path names once its symbolic links are followed, as a path:
// the link itself is kept and its target replaced. A dangling link names the
// file it would lead to. A path that is no link comes back as it is.
// `planted` tells that a link on the way is one not to follow, and the
// path then ends at that link.
std::string FollowLinks(std::string path, bool& planted) {
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    struct stat info {};
    if (LeadsThroughPlantedLink(path)) {
      planted = true;
      return path;
    }
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1,
                       '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return path;
    target.resize(static_cast<std::size_t>(length));
    if (target.front() == '/') {
      path = std::move(target);
    } else {
      const std::size_t slash = path.rfind('/');
      path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
  }
  return path;  // a loop of links: the rename then tells why
}

// A read-only file system is no refusal: the file cannot be written either.
bool Refused(int error) { return error == EACCES || error == EPERM; }

}  // namespace

OutputFile::OutputFile(std::string_view programName) {
  pattern.append(".").append(programName).append(kPatternEnd);
}

OutputFile::~OutputFile() {
  if (route == Route::kTemporary) RemoveTemporary();
}

OutputResult OutputFile::Open(const std::string& outputPath, std::span<const FileIdentity> inputs) {
  struct stat info {};
  if (::stat(outputPath.c_str(), &info) == 0) {
    for (const FileIdentity& input : inputs) {
      if (FileIdentity::Of(info) == input) return failure = Failed(OutputStep::kIsInput, 0);
    }
  }
  path = outputPath;
  return OutputResult{};
}

OutputResult OutputFile::Begin() {
  if (route != Route::kNone) return OutputResult{};
  if (path == kStandardOutput) {
    file = UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!file.valid()) return Failed(OutputStep::kOpen, errno);
    route = Route::kThrough;
    return OutputResult{};
  }
  // Every link on the way is checked before any is followed.
  bool planted = false;
  target = FollowLinks(path, planted);
  if (planted) return Failed(OutputStep::kPlantedLink, 0);
  // The kernel follows the links here, also those such as /dev/stdout whose
  // text names no file.
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    if (S_ISDIR(info.st_mode)) return Failed(OutputStep::kIsDirectory, 0);
    if (S_ISSOCK(info.st_mode)) return Failed(OutputStep::kIsSocket, 0);
    file = UniqueFd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return Failed(OutputStep::kOpen, errno);
    route = Route::kThrough;
    return OutputResult{};
  }
  return CreateTemporary();
}

OutputResult OutputFile::CreateTemporary() {
  const std::size_t slash = target.rfind('/');
  const std::size_t prefix = slash == std::string::npos ? 0 : slash + 1;
  if (prefix + pattern.size() >= PATH_MAX) return Failed(OutputStep::kCreateBeside, ENAMETOOLONG);
  slot = TakeSlot();
  if (slot < 0) return Failed(OutputStep::kCreateBeside, EMFILE);
  char* temporary = slotPath[slot];
  std::memcpy(temporary, target.data(), prefix);
  std::memcpy(temporary + prefix, pattern.c_str(), pattern.size() + 1);
  int error = 0;
  {
    const HeldSignals held;
    file = UniqueFd(::mkstemp(temporary));
    error = errno;
    if (file.valid()) slotLive[slot].store(true);
  }
  if (file.valid()) {
    route = Route::kTemporary;
    return OutputResult{};
  }
  GiveSlot(slot);
  slot = -1;
  // The temporary file's directory is the file's own: without it there is
  // no file to write.
  if (error == ENOENT || error == ENOTDIR) return Failed(OutputStep::kNoDirectory, error);
  OutputResult result = Failed(OutputStep::kCreateBeside, error);
  if (Refused(error)) OpenInPlace(result);
  return result;
}

bool OutputFile::OpenInPlace(OutputResult& result) {
  // Not waiting for a reader, should a FIFO have taken the file's place.
  UniqueFd opened(
      ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  if (!opened.valid() || ::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (::ftruncate(opened.get(), 0) != 0) {
    result = Failed(OutputStep::kWrite, errno);
    return true;
  }
  file = std::move(opened);
  route = Route::kInPlace;
  result = OutputResult{};
  return true;
}

OutputResult OutputFile::Write(std::span<const std::uint8_t> bytes) {
  if (!failure.ok() || route == Route::kDone) return failure;
  OutputResult result = Begin();
  if (result.ok()) result = WriteResult(WriteAll(file.get(), bytes));
  if (!result.ok()) {
    failure = result;
    if (route == Route::kTemporary) RemoveTemporary();
    route = Route::kDone;
  }
  return result;
}

OutputResult OutputFile::Commit() {
  if (!failure.ok() || route == Route::kDone) return failure;
  OutputResult result = Begin();
  if (result.ok()) {
    if (route == Route::kTemporary) {
      result = CommitTemporary();
    } else if (::close(file.Release()) != 0) {
      result = Failed(OutputStep::kWrite, errno);
    }
  }
  if (route == Route::kTemporary) RemoveTemporary();
  route = Route::kDone;
  failure = result;
  return result;
}

OutputResult OutputFile::CommitTemporary() {
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  const mode_t mode = replacing ? static_cast<mode_t>(existing.st_mode & 07777) : NewFileMode();
  // Before the mode, whose set-ID bits a change of owner would clear. Only
  // root may give a file away: others keep their own.
  if (replacing && ::fchown(file.get(), existing.st_uid, existing.st_gid) != 0 && errno != EPERM) {
    return Failed(OutputStep::kSetOwner, errno);
  }
  if (::fchmod(file.get(), mode) != 0) return Failed(OutputStep::kSetPermissions, errno);
  // Kept to read the file back, should it have to be written in place; the
  // close of the other tells of a write that failed late.
  const UniqueFd written(::dup(file.get()));
  if (::close(file.Release()) != 0) return Failed(OutputStep::kWrite, errno);
  int error = 0;
  {
    const HeldSignals held;
    if (std::rename(slotPath[slot], target.c_str()) == 0) {
      slotLive[slot].store(false);
      GiveSlot(slot);
      slot = -1;
      route = Route::kDone;
      return OutputResult{};
    }
    error = errno;
  }
  OutputResult result = Failed(OutputStep::kReplace, error);
  if (!Refused(error) || !written.valid() || !OpenInPlace(result) || !result.ok()) return result;
  result = CopyFile(written.get(), file.get());
  if (::close(file.Release()) != 0 && result.ok()) result = Failed(OutputStep::kWrite, errno);
  route = Route::kTemporary;  // the caller removes it
  return result;
}

void OutputFile::RemoveTemporary() {
  if (slot < 0) return;
  {
    const HeldSignals held;
    ::unlink(slotPath[slot]);
    slotLive[slot].store(false);
  }
  GiveSlot(slot);
  slot = -1;
}

std::string OutputProblem(const OutputResult& result) {
  const std::string reason = result.error != 0 ? std::strerror(result.error) : "no progress";
  switch (result.step) {
    case OutputStep::kNone:
      return "";
    case OutputStep::kIsInput:
      return "is the input file itself";
    case OutputStep::kOpen:
      return "cannot open: " + reason;
    case OutputStep::kCreateBeside:
      return "cannot create a file beside it: " + reason;
    case OutputStep::kWrite:
      return "cannot write: " + reason;
    case OutputStep::kSetOwner:
      return "cannot set the owner: " + reason;
    case OutputStep::kSetPermissions:
      return "cannot set permissions: " + reason;
    case OutputStep::kReplace:
      return "cannot replace: " + reason;
    case OutputStep::kNoDirectory:
      return result.error == ENOTDIR ? "cannot create it: a part of its directory is no directory"
                                     : "cannot create it: its directory does not exist";
    case OutputStep::kIsDirectory:
      return "is a directory, not a file";
    case OutputStep::kIsSocket:
      return "is a socket, which cannot be written";
    case OutputStep::kPlantedLink:
      return "is a symbolic link planted by another user (or leads through one); not followed";
  }
  return "";
}

}  // namespace kvz
