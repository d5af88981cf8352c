// SHA-256 (FIPS 180-4), to name the exact bytes of an image in a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

// Lower-case hex digest of the Length bytes at Data.
std::string Sha256Hex(const void *Data, size_t Length);

} // namespace emu
