// Which sanitizer a test binary was built with, for the checks a sanitizer
// changes (the address sanitizer keeps freed memory out of use for a while,
// so a program built with it grows however flat its own use is).
#pragma once

namespace pemvo::test_support {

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

}  // namespace pemvo::test_support
