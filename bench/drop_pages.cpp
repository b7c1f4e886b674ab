// drop_pages: gives back the cached pages of every regular file below each
// DIR (posix_fadvise POSIX_FADV_DONTNEED), so that the next run reads them
// from the disk: the cold-cache runs of the batch benchmark. Pages still
// dirty are not dropped; run `sync` first after writing a tree.
//
//   drop_pages DIR...

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Descriptors nftw may hold for the directories on its way.
constexpr int kWalkDescriptors = 64;

long long dropped = 0;
long long failed = 0;

int Drop(const char* path, const struct stat* info, int type, FTW*) {
  if (type != FTW_F || !S_ISREG(info->st_mode)) return 0;
  const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
    ++failed;
  } else {
    ++dropped;
  }
  if (fd >= 0) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: drop_pages DIR...\n", stderr);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (::nftw(argv[i], Drop, kWalkDescriptors, FTW_PHYS) != 0) {
      std::fprintf(stderr, "drop_pages: cannot walk %s\n", argv[i]);
      return 1;
    }
  }
  if (failed != 0) {
    std::fprintf(stderr, "drop_pages: %lld files dropped, %lld could not be\n", dropped, failed);
    return 1;
  }
  return 0;
}
