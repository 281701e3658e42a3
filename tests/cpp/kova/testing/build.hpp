// What kind of build the tests run in.
#pragma once

namespace kova::testing {

// Sanitizer builds run several times slower: expectations that hold only at full speed (a flood
// merged within its slack, a stream outpacing its consumer) are relaxed there, never dropped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace kova::testing
