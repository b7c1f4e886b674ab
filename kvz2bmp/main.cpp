// kvz2bmp: writes the pixels of one KVZ image as a 16-bit (5-5-5) top-down
// BMP, so that what kvzbatch checks can be looked at.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "app/reason_text.h"
#include "codec/byte_buffer.h"
#include "image/image_file.h"
#include "image/open_file.h"

namespace {

constexpr const char* kUsage = "usage: kvz2bmp IN.kvz OUT.bmp\n";
// Beside the output; mkstemp fills in the X's.
constexpr const char* kTempName = ".kvz2bmp-XXXXXX";
// Links followed from the output path before the chain counts as a loop.
constexpr int kMaxLinkHops = 40;
// The signals that end a run at once; the temporary file goes with them.
constexpr std::array<int, 3> kEndingSignals{SIGINT, SIGTERM, SIGHUP};

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::uint32_t kPixelDataOffset = kFileHeaderSize + kInfoHeaderSize;
constexpr std::uint16_t kBmpSignature = 0x4D42;  // "BM" read little-endian
constexpr std::uint16_t kPlanes = 1;
constexpr std::uint16_t kBitsPerPixel = 16;  // BI_RGB at 16 bits means 5-5-5
constexpr std::uint32_t kCompressionRgb = 0;
constexpr std::int32_t kPixelsPerMetre = 2835;  // 72 dpi
constexpr std::uint64_t kMaxBmpFileSize = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxBmpDimension = std::numeric_limits<std::int32_t>::max();

void PutLe16(std::uint8_t*& out, std::uint16_t value) {
  *out++ = static_cast<std::uint8_t>(value);
  *out++ = static_cast<std::uint8_t>(value >> 8);
}

void PutLe32(std::uint8_t*& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(value >> shift);
}

// File header and BITMAPINFOHEADER; a negative height makes the rows top-down.
void WriteBmpHeaders(std::uint8_t* out, std::uint32_t width, std::uint32_t rows,
                     std::uint32_t imageBytes) {
  PutLe16(out, kBmpSignature);
  PutLe32(out, kPixelDataOffset + imageBytes);
  PutLe32(out, 0);  // two reserved words
  PutLe32(out, kPixelDataOffset);

  PutLe32(out, kInfoHeaderSize);
  PutLe32(out, width);
  PutLe32(out, static_cast<std::uint32_t>(-static_cast<std::int64_t>(rows)));
  PutLe16(out, kPlanes);
  PutLe16(out, kBitsPerPixel);
  PutLe32(out, kCompressionRgb);
  PutLe32(out, imageBytes);
  PutLe32(out, static_cast<std::uint32_t>(kPixelsPerMetre));
  PutLe32(out, static_cast<std::uint32_t>(kPixelsPerMetre));
  PutLe32(out, 0);  // colours used: none, there is no colour table
  PutLe32(out, 0);  // important colours: all
}

int Fail(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "kvz2bmp: %s: %s\n", path.c_str(), reason.c_str());
  return 1;
}

// The permissions a newly created file would get; mkstemp makes its file
// private, which the finished BMP should not be.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The temporary file's path, where a signal handler can read it without
// allocating, and whether the file exists. A path the kernel accepts fits.
char tempPath[PATH_MAX];
volatile std::sig_atomic_t tempFileExists = 0;

void RemoveTempFileAndEnd(int signal) {
  if (tempFileExists != 0) ::unlink(tempPath);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // Blocked while this handler runs, it ends the process once it returns.
  ::raise(signal);
}

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

// While it lives, the ending signals remove the temporary file before they
// end the process by their default action. A signal that the caller set to
// be ignored stays ignored.
class SignalsRemoveTempFile {
 public:
  SignalsRemoveTempFile() {
    struct sigaction action {};
    action.sa_handler = &RemoveTempFileAndEnd;
    action.sa_mask = EndingSignals();
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      installed[i] = ::sigaction(kEndingSignals[i], nullptr, &previous[i]) == 0 &&
                     previous[i].sa_handler != SIG_IGN &&
                     ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
    }
  }
  ~SignalsRemoveTempFile() {
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (installed[i]) ::sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
  }
  SignalsRemoveTempFile(const SignalsRemoveTempFile&) = delete;
  SignalsRemoveTempFile& operator=(const SignalsRemoveTempFile&) = delete;

 private:
  std::array<struct sigaction, kEndingSignals.size()> previous{};
  std::array<bool, kEndingSignals.size()> installed{};
};

// Holds the ending signals back while it lives, so that creating or
// renaming the temporary file and telling the handler so are one step.
class HeldSignals {
 public:
  HeldSignals() {
    const sigset_t set = EndingSignals();
    ::sigprocmask(SIG_BLOCK, &set, &previous);
  }
  ~HeldSignals() { ::sigprocmask(SIG_SETMASK, &previous, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t previous{};
};

// Writes all of `bytes` to `descriptor`. Empty on success, else the reason.
std::string WriteAll(int descriptor, const kvz::ByteBuffer& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t chunk = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (chunk < 0 && errno == EINTR) continue;
    if (chunk <= 0) {
      return std::string("cannot write: ") + (chunk < 0 ? std::strerror(errno) : "no progress");
    }
    written += static_cast<std::size_t>(chunk);
  }
  return std::string();
}

// The file a path names once its symbolic links are followed, as a path:
// the link itself is kept and its target replaced. A dangling link names the
// file it would lead to. A path that is no link comes back as it is.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < kMaxLinkHops; ++hops) {
    struct stat info {};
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

// Writes `bytes` to a temporary file beside `target` and renames it into
// place, so a failure or a signal never leaves a partial BMP. The temporary
// name is short and fixed in length, so it fits wherever the output's name
// does. An existing file keeps its permissions, owner and group. Empty on
// success, else the reason; `refused` tells that the directory allows no
// new file or no rename there.
std::string ReplaceAtomically(const std::string& target, const kvz::ByteBuffer& bytes,
                              bool& refused) {
  const std::size_t slash = target.rfind('/');
  const std::size_t prefix = slash == std::string::npos ? 0 : slash + 1;
  if (prefix + std::strlen(kTempName) >= sizeof tempPath) {
    return std::string("cannot create a file beside it: ") + std::strerror(ENAMETOOLONG);
  }
  std::memcpy(tempPath, target.data(), prefix);
  std::strcpy(tempPath + prefix, kTempName);

  const SignalsRemoveTempFile removal;
  int descriptor = -1;
  int error = 0;
  {
    const HeldSignals held;
    descriptor = ::mkstemp(tempPath);
    error = errno;
    tempFileExists = descriptor >= 0 ? 1 : 0;
  }
  if (descriptor < 0) {
    // A read-only file system is no refusal: the file cannot be written either.
    refused = error == EACCES || error == EPERM;
    return std::string("cannot create a file beside it: ") + std::strerror(error);
  }

  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  const mode_t mode = replacing ? static_cast<mode_t>(existing.st_mode & 07777) : NewFileMode();
  std::string reason = WriteAll(descriptor, bytes);
  // Before the mode, whose set-ID bits a change of owner would clear. Only
  // root may give a file away: others keep their own.
  if (reason.empty() && replacing && ::fchown(descriptor, existing.st_uid, existing.st_gid) != 0 &&
      errno != EPERM) {
    reason = std::string("cannot set the owner: ") + std::strerror(errno);
  }
  if (reason.empty() && ::fchmod(descriptor, mode) != 0) {
    reason = std::string("cannot set permissions: ") + std::strerror(errno);
  }
  if (::close(descriptor) != 0 && reason.empty()) {
    reason = std::string("cannot write: ") + std::strerror(errno);
  }
  const HeldSignals held;
  if (reason.empty() && std::rename(tempPath, target.c_str()) != 0) {
    refused = errno == EPERM || errno == EACCES;
    reason = std::string("cannot replace: ") + std::strerror(errno);
  }
  if (!reason.empty()) ::unlink(tempPath);
  tempFileExists = 0;
  return reason;
}

// Writes `bytes` over the regular file `target`, as any program that writes
// it would. False when it is no regular file that can be opened for
// writing; else `reason` is empty on success or tells why the write failed.
bool WriteInPlace(const std::string& target, const kvz::ByteBuffer& bytes, std::string& reason) {
  // Not waiting for a reader, should a FIFO have taken the file's place.
  kvz::UniqueFd file(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  reason = ::ftruncate(file.get(), 0) == 0 ? WriteAll(file.get(), bytes)
                                           : std::string("cannot write: ") + std::strerror(errno);
  if (::close(file.Release()) != 0 && reason.empty()) {
    reason = std::string("cannot write: ") + std::strerror(errno);
  }
  return true;
}

// Writes the BMP to what `outPath` names: a device, a FIFO or another file
// that is no regular file is written through, as the user named it; a
// regular file, or none yet, is replaced atomically, through its links. A
// file that its directory lets no one replace but that the user may write
// is written in place.
std::string WriteOutput(const std::string& outPath, const kvz::ByteBuffer& bytes) {
  struct stat info {};
  if (::stat(outPath.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    const int descriptor = ::open(outPath.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) return std::string("cannot open: ") + std::strerror(errno);
    std::string reason = WriteAll(descriptor, bytes);
    if (::close(descriptor) != 0 && reason.empty()) {
      reason = std::string("cannot write: ") + std::strerror(errno);
    }
    return reason;
  }
  const std::string target = FollowLinks(outPath);
  bool refused = false;
  const std::string reason = ReplaceAtomically(target, bytes, refused);
  std::string inPlace;
  if (refused && WriteInPlace(target, bytes, inPlace)) return inPlace;
  return reason;
}

// An input refused before it is read, in the words of every other load
// failure.
std::string Refusal(kvz::LoadStatus status, int error) {
  kvz::LoadResult refused;
  refused.status = status;
  refused.systemError = error;
  return kvz::ReasonMessage(refused);
}

// Opens the input without waiting (a FIFO) and without taking a terminal,
// and keeps it open for the load, so what is judged is what is read. An
// invalid descriptor and the reason when it is no regular file or cannot
// be opened.
kvz::UniqueFd OpenInput(const std::string& inPath, struct stat& info, std::string& reason) {
  kvz::UniqueFd input(kvz::OpenForLoad(AT_FDCWD, inPath.c_str()));
  if (!input.valid() || ::fstat(input.get(), &info) != 0) {
    const int error = errno;
    // A socket cannot be opened at all, yet it is of the kind never read.
    reason = kvz::NamesNonRegularFile(AT_FDCWD, inPath.c_str())
                 ? Refusal(kvz::LoadStatus::kNotRegular, 0)
                 : Refusal(kvz::LoadStatus::kUnreadable, error);
    return kvz::UniqueFd();
  }
  if (!S_ISREG(info.st_mode)) {
    reason = Refusal(kvz::LoadStatus::kNotRegular, 0);
    return kvz::UniqueFd();
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string inPath = argv[1];
  const std::string outPath = argv[2];

  struct stat inputInfo {};
  std::string inputProblem;
  const kvz::UniqueFd input = OpenInput(inPath, inputInfo, inputProblem);
  if (!input.valid()) return Fail(inPath, inputProblem);
  struct stat outputInfo {};
  if (::stat(outPath.c_str(), &outputInfo) == 0 && SameFile(inputInfo, outputInfo)) {
    return Fail(outPath, "is the input file itself");
  }

  kvz::KVZImage image(inPath);
  const kvz::LoadResult loaded = image.Load(input.get());
  if (loaded.status == kvz::LoadStatus::kOutOfMemory) {
    std::fputs("Error: Memory is not enough.\n", stderr);
    return 1;
  }
  if (!loaded.ok()) return Fail(inPath, kvz::ReasonMessage(loaded));

  const std::uint64_t width = image.GetWidth();
  if (width == 0) return Fail(inPath, "width is 0, so there is no row of pixels");
  const std::uint64_t pixelCount = image.GetPixelCount();
  const std::uint64_t rows = pixelCount / width;
  if (rows == 0) {
    return Fail(inPath, std::to_string(pixelCount) + " pixels make no complete row of width " +
                            std::to_string(width));
  }

  const std::uint64_t stride = image.GetDibStride();
  const std::uint64_t imageBytes = rows * stride;
  if (width > kMaxBmpDimension || rows > kMaxBmpDimension || stride < width * kvz::kPixelSize ||
      kPixelDataOffset + imageBytes > kMaxBmpFileSize) {
    return Fail(inPath, "too large for a BMP file");
  }

  kvz::ByteBuffer bmp;
  if (!bmp.Allocate(kPixelDataOffset + imageBytes)) return Fail(inPath, "not enough memory");
  WriteBmpHeaders(bmp.data(), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows),
                  static_cast<std::uint32_t>(imageBytes));
  // CopyToDib leaves the filler pixel of odd-width rows alone; give it zeros.
  std::memset(bmp.data() + kPixelDataOffset, 0, imageBytes);
  image.CopyToDib(bmp.data() + kPixelDataOffset);

  const std::string reason = WriteOutput(outPath, bmp);
  if (!reason.empty()) return Fail(outPath, reason);
  return 0;
}
