// Whether this program, and the command built with it, run under AddressSanitizer or
// ThreadSanitizer: GCC says so with macros of its own, clang through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PALLAX_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PALLAX_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define PALLAX_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PALLAX_TEST_THREAD_SANITIZER 1
#endif
#endif
