#pragma once

// Running out of memory on purpose, in a death test's child: a limit on the
// address space a little above what the process maps already.

#include <cstddef>

namespace kvz::test {

// AddressSanitizer's allocator cannot run under such a limit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

// Limits the process's address space to what it maps now and `headroom`
// bytes more.
void LimitAddressSpace(std::size_t headroom);

}  // namespace kvz::test
