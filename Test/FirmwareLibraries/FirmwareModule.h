// The module's exported library functions, reached as the emulator reaches
// them: the shared object opened privately, every symbol typed from the
// firmware header's own declaration so the Microsoft x64 convention is kept.
// Nothing here binds a service table: only functions that need none are
// called through it.
#pragma once

namespace emu::test {

// Opens the module once per process (RTLD_LOCAL). Returns NULL when the
// module or the symbol is missing; the reason is in FirmwareModuleError().
void *FirmwareSymbol(const char *Name);
const char *FirmwareModuleError();

template <typename Function> Function *FirmwareFunction(const char *Name) {
  return reinterpret_cast<Function *>(FirmwareSymbol(Name));
}

template <typename Data> Data *FirmwareData(const char *Name) { return static_cast<Data *>(FirmwareSymbol(Name)); }

} // namespace emu::test

// FIRMWARE_FUNCTION (AsciiSPrint) has the exact type of the header's
// AsciiSPrint, calling convention included.
#define FIRMWARE_FUNCTION(Name) ::emu::test::FirmwareFunction<decltype(Name)>(#Name)
