// read_floor: the least work a batch check of a tree must do per file.
// Reads paths from standard input, one per line (as `find TREE -name
// '*.kvz'` prints them), and for each opens the file, reads every byte of it
// once, in pieces of 256 KiB into one buffer per thread, and closes it.
// Prints the number of files and bytes read, so the work cannot be skipped
// and the figure can be checked.
//
//   read_floor [--threads N]   N threads take the files from one shared
//                              index, each reading into its own buffer
//                              (default 1: one file after the other)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// No check needs more of a file at once than this; a file read whole into
// one block would cost the floor the faults of a block as large as the file.
constexpr std::size_t kPieceSize = 256 * 1024;

// Reads every byte of the file at `path` through `buffer`; the number of
// bytes read, or -1 when the file cannot be opened or read.
long long ReadWhole(const char* path, std::vector<unsigned char>& buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  long long total = -1;
  if (::fstat(fd, &info) == 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    if (buffer.size() < std::min(size, kPieceSize)) buffer.resize(std::min(size, kPieceSize));
    total = 0;
    while (static_cast<std::size_t>(total) < size) {
      const std::size_t want = std::min(size - static_cast<std::size_t>(total), kPieceSize);
      const ssize_t got = ::read(fd, buffer.data(), want);
      if (got <= 0) break;
      total += got;
    }
  }
  ::close(fd);
  return total;
}

struct Totals {
  std::atomic<long long> bytes{0};
  std::atomic<long long> failed{0};
};

void ReadShare(const std::vector<std::string>& paths, std::atomic<std::size_t>& next,
               Totals& totals) {
  std::vector<unsigned char> buffer;
  long long bytes = 0;
  long long failed = 0;
  for (std::size_t index = next++; index < paths.size(); index = next++) {
    const long long got = ReadWhole(paths[index].c_str(), buffer);
    if (got < 0) {
      ++failed;
    } else {
      bytes += got;
    }
  }
  totals.bytes += bytes;
  totals.failed += failed;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  if (argc == 3 && std::strcmp(argv[1], "--threads") == 0) {
    threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  } else if (argc != 1) {
    std::fputs("usage: read_floor [--threads N] < list\n", stderr);
    return 2;
  }
  if (threads == 0) threads = 1;

  // The whole list first, as the checker has its walk done before it reads.
  std::vector<std::string> paths;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length = 0;
  while ((length = ::getline(&line, &capacity, stdin)) > 0) {
    if (line[length - 1] == '\n') --length;
    paths.emplace_back(line, static_cast<std::size_t>(length));
  }
  std::free(line);

  std::atomic<std::size_t> next{0};
  Totals totals;
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads; ++i) {
      workers.emplace_back([&] { ReadShare(paths, next, totals); });
    }
    ReadShare(paths, next, totals);
  }
  std::fprintf(stderr, "read_floor: %zu files, %lld bytes, %lld unreadable, %u threads\n",
               paths.size(), totals.bytes.load(), totals.failed.load(), threads);
  return 0;
}
