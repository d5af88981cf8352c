// The library constructors' statuses the module keeps at load. Its start-up
// code records each constructor's address and status in order; the address
// is named from the module's own symbols, so the record needs no list of
// the start-up order beside it.
#include "Image/ImageLoader.h"
#include "Machine/Machine.h"
#include "Machine/ModuleImage.h"

#include <cstdio>
#include <cstring>

namespace emu {

void Machine::ReadConstructorStatuses() {
  mConstructorStatuses.clear();
  const UINTN *Count = Symbol<UINTN>("mLibraryConstructorStatusCount");
  const UINTN *Functions = Symbol<UINTN>("mLibraryConstructor");
  const EFI_STATUS *Statuses = Symbol<EFI_STATUS>("mLibraryConstructorStatus");
  if (Count == nullptr || Functions == nullptr || Statuses == nullptr) {
    return;
  }
  // The module bounds its own count; one that would reach past its image is
  // not believed.
  auto InModule = [&](const void *Entry) {
    const uint64_t Last = reinterpret_cast<uintptr_t>(Entry) + sizeof(UINT64) - 1;
    return mImage ? mImage->Contains(Last) : HostModule().Contains(Last);
  };
  for (size_t I = 0; I < *Count && InModule(Functions + I) && InModule(Statuses + I); ++I) {
    UINTN Address;
    EFI_STATUS Status;
    std::memcpy(&Address, Functions + I, sizeof Address);
    std::memcpy(&Status, Statuses + I, sizeof Status);
    std::string Name = mImage ? mImage->SymbolAt(Address) : HostModule().SymbolAt(Address);
    if (Name.empty()) {
      char Text[32];
      std::snprintf(Text, sizeof Text, "(unnamed, at 0x%llX)", static_cast<unsigned long long>(Address));
      Name = Text;
    }
    mConstructorStatuses.push_back({Name, Status});
  }
}

} // namespace emu
