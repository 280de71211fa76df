#pragma once
// Under ThreadSanitizer or AddressSanitizer every call into the engine costs
// many times what it costs in the standard build. Tests whose time there is
// spent on the size of their data use a smaller size in such a build; the
// standard build keeps the full size.

namespace tolvane::test {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace tolvane::test
