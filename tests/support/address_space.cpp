/*
 * Caps the address space at the pages Linux reports as mapped plus the headroom.
 */
#include "tests/support/address_space.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace kvz::test {

void LimitAddressSpace(std::size_t headroom) {
  unsigned long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t bytes = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
  // With both limits equal, an unprivileged process cannot raise it again.
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_AS, &limit);
}

}  // namespace kvz::test
