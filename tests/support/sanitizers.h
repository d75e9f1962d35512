#pragma once

// Whether the test program is built with AddressSanitizer, for the few checks
// whose outcome it changes (resident memory, failing allocations).

namespace quorvane_downloader::testing {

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

}  // namespace quorvane_downloader::testing
