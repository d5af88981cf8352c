// Each table the platform places at a fixed address fits the room the layout
// leaves it before the next one: a table that grows past its slot would
// overwrite its neighbour without a sound.
#include "Core/MemoryLayout.h"

#include "Core/Efi.h"
#include "Smm/SwDispatcher.h"

namespace emu::layout {
namespace {

template <class T> constexpr bool Fits(uint64_t Slot, uint64_t Next, uint64_t Count = 1) { return Count * sizeof(T) <= Next - Slot; }

// SMRAM.
static_assert(Fits<EFI_SMM_SYSTEM_TABLE2>(kSmst, kSmmVendor), "the SMST overruns its slot");
static_assert(Fits<EFI_SMM_SW_DISPATCH2_PROTOCOL>(kSwDispatch2, kSmmCpu), "the software-SMI dispatch protocol overruns its slot");
static_assert(Fits<EFI_SMM_CPU_PROTOCOL>(kSmmCpu, kSmmVariable), "the SMM CPU protocol overruns its slot");
static_assert(Fits<EFI_SMM_VARIABLE_PROTOCOL>(kSmmVariable, kPointerChecker), "the SMM variable protocol overruns its slot");
static_assert(Fits<MOVRA_SMM_OPERATION_PROTOCOL>(kOperation, kSwContext), "the operation protocol overruns its slot");
static_assert(Fits<EFI_SMM_SW_CONTEXT>(kSwContext, kSwContextSize), "the software-SMI context overruns its slot");
static_assert(Fits<UINTN>(kSwContextSize, kSwRegisterContexts), "the software-SMI context size overruns its slot");
// One register context for every value a software SMI can carry.
static_assert(Fits<EFI_SMM_SW_REGISTER_CONTEXT>(kSwRegisterContexts, kSmmCaller, SwDispatcher::kMaximumSwiValue + 1),
              "the register contexts overrun their slot");
static_assert(Fits<INT32>(kSmmCaller, kSmmTokens), "the other driver's data overruns its slot");

// Normal RAM.
static_assert(Fits<EFI_SYSTEM_TABLE>(kSystemTable, kBootServices), "the system table overruns its slot");
static_assert(Fits<EFI_BOOT_SERVICES>(kBootServices, kRuntimeServices), "the boot services table overruns its slot");
static_assert(Fits<EFI_RUNTIME_SERVICES>(kRuntimeServices, kDxeServices), "the runtime services table overruns its slot");
static_assert(Fits<DXE_SERVICES>(kDxeServices, kConfigurationTable), "the DXE services table overruns its slot");
static_assert(Fits<EFI_CONFIGURATION_TABLE>(kConfigurationTable, kFirmwareVendor, kConfigurationTableEntries),
              "the configuration table overruns its slot");
static_assert(Fits<EFI_SMM_BASE2_PROTOCOL>(kSmmBase2, kSmmAccess2), "the SMM base protocol overruns its slot");
static_assert(Fits<EFI_SMM_ACCESS2_PROTOCOL>(kSmmAccess2, kHobList), "the SMM access protocol overruns its slot");
// The HOB list the platform builds at most: the hand-off, the CPU HOB and the end.
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_CPU) + sizeof(EFI_HOB_GENERIC_HEADER) <= kHobListEnd - kHobList,
              "the HOB list overruns its slot");
static_assert(kHobListEnd <= kMemoryAttributesTable && kMemoryAttributesTableEnd <= kBootTokens,
              "the memory attributes table overlaps its neighbours");

} // namespace
} // namespace emu::layout
