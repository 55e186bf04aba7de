#pragma once
// Whether the tests (and the engine programs built beside them) run under AddressSanitizer,
// whose shadow memory makes an address-space cap fail at start and peak-memory figures
// meaningless.

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

}  // namespace testsupport
