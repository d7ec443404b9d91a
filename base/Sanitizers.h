#pragma once

// Whether this build runs under AddressSanitizer, which reserves terabytes of address space
// and reads its options from the environment.
#if defined(__SANITIZE_ADDRESS__)
#define KADREL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KADREL_UNDER_ASAN 1
#endif
#endif
#ifndef KADREL_UNDER_ASAN
#define KADREL_UNDER_ASAN 0
#endif
