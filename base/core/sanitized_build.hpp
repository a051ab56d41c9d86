#pragma once

// Whether this program is built with the address sanitizer: 1 in the
// sanitized test builds, 0 in every build that is installed for a person.
// Code that behaves differently there (extra checks that only the sanitizer
// can report, room for the larger instrumented programs) asks this one place.

#if defined(__SANITIZE_ADDRESS__)
#define QM_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_SANITIZED_BUILD 1
#endif
#endif
#ifndef QM_SANITIZED_BUILD
#define QM_SANITIZED_BUILD 0
#endif
