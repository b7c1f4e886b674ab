#include "image/kvz_check.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "codec/decode_stream.h"
#include "codec/verify_stream.h"
#include "image/kvz_verdict.h"
#include "image/partial_picture.h"
#include "image/unique_fd.h"

namespace kvz {
namespace {

// A rest this long is read without copying it out of the kernel; a shorter
// one costs less to copy than to open the sink for.
constexpr std::size_t kSkimAtLeast = std::size_t{1} << 20;
// Bytes per call, so that no call runs long.
constexpr std::size_t kSkimPiece = std::size_t{8} << 20;

// The null device, checked to be that device: the kernel reads every page
// sent to it, as it does for read(), and drops the bytes without a copy.
UniqueFd OpenSink() {
  UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (sink.valid() && (::fstat(sink.get(), &info) != 0 || !S_ISCHR(info.st_mode) ||
                       major(info.st_rdev) != 1 || minor(info.st_rdev) != 3)) {
    sink.Reset();
  }
  return sink;
}

// Sends the bytes of `fd` from `from` up to `end` to the null device: read
// as read() reads them, into the system's cache, and copied nowhere. Where
// it stops: `end`, or the first byte it could not send (read() tells why).
std::size_t SendToSink(int fd, std::size_t from, std::size_t end) {
  const UniqueFd sink = OpenSink();
  if (!sink.valid()) return from;
  while (from < end) {
    auto at = static_cast<off_t>(from);
    const ssize_t sent = ::sendfile(sink.get(), fd, &at, std::min(end - from, kSkimPiece));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    from += static_cast<std::size_t>(sent);
  }
  return from;
}

// The file's bytes, in pieces, as a stream of its measured size: from its
// start in order, or at any offset from several threads at once. The first
// failure ends it.
class FilePieces final : public StreamReader, public RangeReader {
 public:
  FilePieces(int fd, std::size_t size) : fd_(fd), size_(size) {}

  std::size_t Read(std::uint8_t* to, std::size_t size) override {
    const std::size_t taken = ReadAt(to, size, offset_);
    for (std::size_t i = 0; offset_ + i < kStreamHeaderSize && i < taken; ++i) {
      headerWord_[offset_ + i] = to[i];
    }
    offset_ += taken;
    return taken;
  }

  std::size_t ReadAt(std::uint8_t* to, std::size_t size, std::size_t offset) override {
    if (failed_.load(std::memory_order_relaxed) || size == 0 || offset >= size_) return 0;
    if (size > size_ - offset) size = size_ - offset;
    for (;;) {
      const ssize_t got = ::pread(fd_, to, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // A file that ends before its measured size cannot be read whole
        // either. The first failure is the one told.
        const int error = got < 0 ? errno : 0;
        if (!failed_.exchange(true)) systemError_.store(error);
        return 0;
      }
      return static_cast<std::size_t>(got);
    }
  }

  // One thread reading in order reads a disk at its speed, where threads
  // reading ranges at once, each in pieces, do not: the bytes the ranges
  // will read are read ahead in order, when the last of them is not in the
  // system's cache yet. Failures are left to the reads that follow.
  void ReadAhead(std::size_t offset, std::size_t size) override {
    if (size == 0 || offset >= size_) return;
    const std::size_t end = std::min(size_, offset + size);
    std::uint8_t last = 0;
    iovec probe{&last, 1};
    if (::preadv2(fd_, &probe, 1, static_cast<off_t>(end - 1), RWF_NOWAIT) == 1) return;
    SendToSink(fd_, offset, end);
  }

  // Reads what is left, into `buffer` of `size` bytes, to find whether the
  // whole file can be read. A long rest is first sent to the null device,
  // which reads it as read() does but copies nothing; whatever that cannot
  // send is read into `buffer`, so the verdict on a failure is read()'s.
  void ReadRest(std::uint8_t* buffer, std::size_t size) {
    if (!failed() && offset_ >= kStreamHeaderSize && size_ - offset_ >= kSkimAtLeast) {
      offset_ = SendToSink(fd_, offset_, size_);
    }
    while (!failed() && offset_ < size_) Read(buffer, size);
  }

  bool failed() const { return failed_.load(); }
  int systemError() const { return systemError_.load(); }
  const std::uint8_t* headerWord() const { return headerWord_; }

 private:
  int fd_;
  std::size_t size_;
  std::size_t offset_ = 0;
  std::atomic<bool> failed_{false};
  std::atomic<int> systemError_{0};
  std::uint8_t headerWord_[kStreamHeaderSize] = {};
};

}  // namespace

CheckResult CheckKVZFile(int fd, const struct stat& info, CheckScratch& scratch) {
  CheckResult check;
  LoadResult& result = check.load;
  // The order of Load's verdicts: only regular files of the allowed size are read.
  if (!S_ISREG(info.st_mode)) {
    result.status = LoadStatus::kNotRegular;
    return check;
  }
  result.fileSize = info.st_size;
  if (info.st_size > kMaxKvzFileSize) {
    result.status = LoadStatus::kTooLarge;
    return check;
  }

  const auto size = static_cast<std::size_t>(info.st_size);
  FilePieces file(fd, size);
  KeptBytes kept{};
  RangeSplit split{.ranges = &file, .spare = scratch.spare(), .rangeSize = scratch.rangeSize()};
  const DecodeResult decode =
      VerifyStream(file, size, scratch.pieceSize(), scratch.buffer(), kept, split);
  if (decode.status == DecodeStatus::kOutOfMemory) {  // no window, so nothing read
    result.status = LoadStatus::kOutOfMemory;
    return check;
  }
  // Ranges read all of the file.
  if (!split.used) file.ReadRest(scratch.buffer().data(), scratch.pieceSize());
  if (file.failed()) {
    result.systemError = file.systemError();
    result.status = LoadStatus::kUnreadable;
    return check;
  }
  if (size >= kStreamHeaderSize) {
    result.hasStreamHeader = true;
    result.streamHeader = ParseStreamHeader(file.headerWord());
  }
  result.decode = decode;
  static_assert(kKvzHeaderSize <= kKeptSize);
  if (!decode.ok()) {
    result.status = FromDecode(decode.status);
    // The decoded part of a stream that stops early may hold the header.
    if (StopsEarly(result.status) && decode.outputOffset >= kKvzHeaderSize) {
      check.header = ParseKvzHeader(kept.data());
    }
    return check;
  }

  check.decodedSize = decode.count;
  const DecodedVerdict verdict = JudgeDecoded(kept.data(), decode.count);
  result.status = verdict.status;
  if (decode.count >= kKvzHeaderSize) check.header = verdict.header;
  if (verdict.status == LoadStatus::kOk || verdict.status == LoadStatus::kBadMagic) {
    check.paletteSize = static_cast<std::uint32_t>(verdict.paletteBytes);
    check.pixelBytes =
        static_cast<std::uint32_t>(decode.count - kKvzHeaderSize - verdict.paletteBytes);
  }
  return check;
}

CheckResult CheckKVZFile(int fd, const struct stat& info) {
  CheckScratch scratch;
  return CheckKVZFile(fd, info, scratch);
}

}  // namespace kvz
