// Whether this build runs under a sanitizer. Sanitizers slow the code several times over, so
// a test that bounds time or processor time scales its bound with kSanitizerSlowdown; the
// faults such tests look for cost far more than the scaled bound allows.
// g++ says which sanitizer it builds with by a macro, clang by __has_feature.
#ifndef TESTKIT_SANITIZED_H
#define TESTKIT_SANITIZED_H

#if defined(__SANITIZE_THREAD__)
#define TESTKIT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTKIT_THREAD_SANITIZER 1
#endif
#endif

#if defined(TESTKIT_THREAD_SANITIZER) || defined(__SANITIZE_ADDRESS__)
#define TESTKIT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTKIT_SANITIZED 1
#endif
#endif

namespace testkit {

#if defined(TESTKIT_SANITIZED)
constexpr double kSanitizerSlowdown = 3;
#else
constexpr double kSanitizerSlowdown = 1;
#endif

} // namespace testkit

#endif
