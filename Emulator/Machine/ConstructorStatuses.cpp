// The library constructors' statuses the module keeps at load. Its start-up
// code records each status in order; the names are those of the functions
// it calls, in the order the start-up list gives.
#include "Machine/Machine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace emu {
namespace {

const char *const kConstructors[] = {
    "BaseDebugLibSerialPortConstructor", "UefiBootServicesTableLibConstructor",         "SmmServicesTableLibConstructor",
    "SmmMemoryAllocationLibConstructor", "UefiRuntimeServicesTableLibConstructor",      "HobLibConstructor",
    "DxeServicesTableLibConstructor",    "ZuldSmmExternalPointerCheckerLibConstructor", "SmmMemLibInternalInitialize",
};

} // namespace

void Machine::ReadConstructorStatuses() {
  mConstructorStatuses.clear();
  const UINTN *Count = Symbol<UINTN>("mLibraryConstructorStatusCount");
  const EFI_STATUS *Statuses = Symbol<EFI_STATUS>("mLibraryConstructorStatus");
  if (Count == nullptr || Statuses == nullptr) {
    return;
  }
  // The module bounds its own count; a larger one is not believed.
  const size_t N = std::min<size_t>(*Count, std::size(kConstructors));
  for (size_t I = 0; I < N; ++I) {
    EFI_STATUS Status;
    std::memcpy(&Status, Statuses + I, sizeof Status);
    mConstructorStatuses.push_back({kConstructors[I], Status});
  }
}

} // namespace emu
