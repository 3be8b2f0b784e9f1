// SPDX-License-Identifier: MIT
// Output files that take the place of their target only when they are
// complete (platform/replace.h), so that a failed write never spoils a file
// that was there before.
#pragma once

#include "platform/dos.h"

namespace ku98 {

// Puts the complete file in its target's place. Null on success, else the
// message that ends the run: a failed write when the disk failed the data
// (a close may report it only now), a failed create when the file could not
// take the target's place. Either way the target stays as it was.
const char* commit_replacement(pc98::DosHandle handle);

}  // namespace ku98
