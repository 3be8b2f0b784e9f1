// SPDX-License-Identifier: MIT
// Replacing a file on the host without ever losing it: the file the user
// named is either the old one or the whole new one, never a mix, never gone.
//
// The new content goes to a temporary with a unique short name, created
// exclusively (never through a link) in the directory of the file that
// changes, and is renamed over it once complete. A name that is a symbolic
// link changes the file the link points to; the link stays. The new file
// keeps the old one's mode and, where the user may set them, its owner and
// group. A file with several hard links, or one in a directory where no
// temporary can be made, is written over in place, but only once the whole
// content is complete in memory, so that a run that stops before the end
// still loses nothing. Only regular files are replaced: a FIFO, a device or
// a folder at the name is refused, without waiting on it.
//
// One replacement at a time. A signal that ends the program removes the
// temporary (remove_unfinished_replacement).
#pragma once

#include <cstdint>

#include "platform/dos.h"

namespace pc98 {

// Starts a replacement of the file that the DOS name path gives (resolved as
// dos_create resolves it). Writes go to *handle with dos_write. 0, or
// dos_access_denied for a target that is not a regular file or cannot be
// written, dos_path_not_found for a name that leads nowhere, another DOS
// error otherwise.
[[nodiscard]] uint16_t replace_begin(const char* path, DosHandle* handle);
// Puts the written content in the file's place and closes the handle. On
// failure the old file is kept (except when writing in place itself fails,
// which only a failing disk does) and the temporary is gone.
[[nodiscard]] uint16_t replace_commit(DosHandle handle);
// Drops the written content and closes the handle; the file stays as it was.
void replace_abandon(DosHandle handle);

// For a signal handler: removes the temporary of an unfinished replacement.
// Async-signal-safe.
void remove_unfinished_replacement();

}  // namespace pc98
