// SPDX-License-Identifier: MIT
// The processor's features as the C library found them when the process
// started (CPU_FEATURE_ACTIVE(NAME)), where it tells them: reading its
// record costs a few loads, while asking the processor again traps into the
// hypervisor on a virtual machine, several microseconds a question.
// KU98_CPU_FEATURES is 1 when the record is there.
#pragma once

#if defined(__x86_64__) && defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
#define KU98_CPU_FEATURES 1
#if defined(__clang__) && defined(__cplusplus)
// The header names C's boolean type, which clang's C++ does not know.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif
