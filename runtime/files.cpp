// SPDX-License-Identifier: MIT
// Output files that replace their target only when complete, for the DOS program's saves.
#include "runtime/files.h"

#include "platform/replace.h"
#include "runtime/messages.h"

namespace ku98 {

const char* commit_replacement(pc98::DosHandle handle) {
    const uint16_t error = pc98::replace_commit(handle);
    if (error == pc98::dos_ok) return nullptr;
    if (error == pc98::dos_write_fault || error == pc98::dos_disk_full) return text::msg_cannot_write;
    return text::msg_cannot_create;
}

}  // namespace ku98
