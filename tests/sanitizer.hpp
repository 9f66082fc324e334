// Whether the test program is built with AddressSanitizer, whose operator new reports a failed
// allocation and aborts instead of calling the new-handler, and whose reservations an address-space
// limit would starve.
#pragma once

namespace vek::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

} // namespace vek::test
