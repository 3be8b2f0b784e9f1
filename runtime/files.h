// Output files that are written under an unfinished name beside their target
// and take the target's place only when they are complete, so that a failed
// write never spoils a file that was there before.
#pragma once

#include "platform/dos.h"

namespace ku98 {

// Closes the complete file and renames it over the target. A close that
// fails may have lost data on its way to the disk, so it ends the run as a
// failed write; a target that cannot be made (a folder of that name) ends it
// as a failed create. Either way the unfinished file goes and the target
// stays as it was.
void commit_unfinished_file(pc98::DosHandle handle, const char* unfinished, const char* target);

// Closes and deletes the unfinished file. Failures change nothing here: the
// run is ending with its own message.
void discard_unfinished_file(pc98::DosHandle handle, const char* unfinished);

}  // namespace ku98
