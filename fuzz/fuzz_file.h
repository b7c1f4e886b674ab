#pragma once

// A scratch file that each run of a target rewrites, so the loader reads
// the input from disk as the checker does.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kvz::fuzz {

inline const std::string& WriteScratchFile(const std::uint8_t* bytes, std::size_t size) {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/kvz-fuzz-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(path.c_str()); });
    return pattern;
  }();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(bytes, size, 1, file) != 1) std::abort();
  std::fclose(file);
  return path;
}

}  // namespace kvz::fuzz
