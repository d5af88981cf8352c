// EFI_STATUS values by name, both ways: the macro names a scenario may write
// ("EFI_OUT_OF_RESOURCES") and the text %r prints ("Out of Resources").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace emu::tool {

constexpr uint64_t kErrorBit = 0x8000000000000000ull;

inline bool IsError(uint64_t Status) { return (Status & kErrorBit) != 0; }

// The status by name; codes without a name give all 64 bits in hex.
std::string StatusText(uint64_t Status);
// What %r prints: the name, or for a code without one the low 32 bits in
// eight hex digits, as "%08X" takes them.
std::string StatusPrinted(uint64_t Status);
// "EFI_OUT_OF_RESOURCES"; codes without a name give hex.
std::string StatusMacroName(uint64_t Status);
// Accepts a macro name, with or without the EFI_ prefix, or the %r text.
bool StatusFromName(std::string_view Name, uint64_t &Status);

} // namespace emu::tool
