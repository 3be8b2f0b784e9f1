// SPDX-License-Identifier: MIT
// The sizes that every layer of the DOS program checks against: the run's
// file buffer and the host's limits on names. The records of the run are
// each defined in the layer they belong to (display/, palette/, format/,
// encode/) and composed into the run's record in driver/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/result.h"

namespace ku98 {

inline constexpr uint16_t file_buffer_size = 16384;
// The host's path limit: a full name (directory, name and extension) of up to
// 4,095 bytes fits, with its terminator. Longer names are refused by the name
// split with a message rather than cut.
inline constexpr size_t path_capacity = 4096;
inline constexpr size_t name_capacity = 256;  // one host file name component

}  // namespace ku98
