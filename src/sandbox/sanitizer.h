// VESKER_ASAN is defined in the AddressSanitizer build, whose runtime needs a few system
// calls and files that the sandboxes otherwise refuse.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VESKER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESKER_ASAN 1
#endif
#endif
