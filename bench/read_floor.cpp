// read_floor: the least work a batch check of a tree must do per file.
// Reads paths from standard input, one per line (as `find TREE -name
// '*.kvz'` prints them), and for each opens the file, reads it whole once
// into memory and closes it. Prints the number of files and bytes read, so
// the work cannot be skipped and the figure can be checked.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Reads the whole file at `path` into `buffer`; the number of bytes read,
// or -1 when the file cannot be opened or read.
long long ReadWhole(const char* path, std::vector<unsigned char>& buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  long long total = -1;
  if (::fstat(fd, &info) == 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    if (buffer.size() < size) buffer.resize(size);
    total = 0;
    while (static_cast<std::size_t>(total) < size) {
      const ssize_t got = ::read(fd, buffer.data() + total, size - static_cast<std::size_t>(total));
      if (got <= 0) break;
      total += got;
    }
  }
  ::close(fd);
  return total;
}

}  // namespace

int main() {
  std::vector<unsigned char> buffer;
  char* line = nullptr;
  std::size_t capacity = 0;
  long long files = 0;
  long long failed = 0;
  long long bytes = 0;
  ssize_t length = 0;
  while ((length = ::getline(&line, &capacity, stdin)) > 0) {
    if (line[length - 1] == '\n') line[length - 1] = '\0';
    const long long got = ReadWhole(line, buffer);
    ++files;
    if (got < 0) {
      ++failed;
    } else {
      bytes += got;
    }
  }
  std::free(line);
  std::fprintf(stderr, "read_floor: %lld files, %lld bytes, %lld unreadable\n", files, bytes,
               failed);
  return 0;
}
