#include "runtime/files.h"

#include "runtime/console.h"
#include "runtime/messages.h"

namespace ku98 {

namespace {

void delete_unfinished(const char* unfinished) {
    // A file that cannot be deleted keeps its unfinished name; the target is whole.
    static_cast<void>(pc98::dos_delete(unfinished));
}

}  // namespace

void commit_unfinished_file(pc98::DosHandle handle, const char* unfinished, const char* target) {
    if (pc98::dos_close(handle) != pc98::dos_ok) {
        delete_unfinished(unfinished);
        fatal_exit(text::msg_cannot_write);
    }
    if (pc98::dos_rename(unfinished, target) != pc98::dos_ok) {
        delete_unfinished(unfinished);
        fatal_exit(text::msg_cannot_create);
    }
}

void discard_unfinished_file(pc98::DosHandle handle, const char* unfinished) {
    static_cast<void>(pc98::dos_close(handle));
    delete_unfinished(unfinished);
}

}  // namespace ku98
