// SPDX-License-Identifier: MIT
// Checks of what the engines assume of their callers. A check that fails is
// a fault in the program, not in a file: it ends the process at once. The
// sanitizer and fuzz builds define KU98_CHECKS and keep every check; the
// other builds keep only those outside the inner loops (KU_CHECK).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ku98 {

[[noreturn, gnu::cold]] inline void assumption_broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: assumption broken: %s\n", file, line, what);
    std::abort();
}

}  // namespace ku98

#define KU_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::ku98::assumption_broken(#condition, __FILE__, __LINE__))

#if defined(KU98_CHECKS)
#define KU_ASSUME(condition) KU_CHECK(condition)
#else
#define KU_ASSUME(condition) static_cast<void>(0)
#endif
