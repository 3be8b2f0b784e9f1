// SPDX-License-Identifier: MIT
// SHA-256 (FIPS 180-4) for the manifests of archival batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kuconv {

// The digest of size bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(const uint8_t* data, size_t size);

}  // namespace kuconv
