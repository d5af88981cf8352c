// The GUIDs the platform side names, as its own constants: the module
// defines the firmware-side variables of the same GUIDs, and the two must
// never be confused at link time.
#pragma once

#include "Core/Efi.h"

#include "Core/Efi.h"

namespace emu::guids {

inline constexpr EFI_GUID kSmmBase2 = EFI_SMM_BASE2_PROTOCOL_GUID;
inline constexpr EFI_GUID kSmmAccess2 = EFI_SMM_ACCESS2_PROTOCOL_GUID;
inline constexpr EFI_GUID kSmmSwDispatch2 = EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID;
inline constexpr EFI_GUID kSmmCpu = EFI_SMM_CPU_PROTOCOL_GUID;
inline constexpr EFI_GUID kSmmVariable = EFI_SMM_VARIABLE_PROTOCOL_GUID;
inline constexpr EFI_GUID kSmmEndOfDxe = EFI_SMM_END_OF_DXE_PROTOCOL_GUID;
inline constexpr EFI_GUID kSmmReadyToLock = EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID;
inline constexpr EFI_GUID kMovraSmmService = MOVRA_SMM_SERVICE_PROTOCOL_GUID;
inline constexpr EFI_GUID kMovraSmmOperation = MOVRA_SMM_OPERATION_PROTOCOL_GUID;
inline constexpr EFI_GUID kPointerChecker = ZULD_SMM_EXTERNAL_POINTER_CHECKER_PROTOCOL_GUID;
inline constexpr EFI_GUID kHobList = HOB_LIST_GUID;
inline constexpr EFI_GUID kDxeServicesTable = DXE_SERVICES_TABLE_GUID;
inline constexpr EFI_GUID kMemoryAttributesTable = EFI_MEMORY_ATTRIBUTES_TABLE_GUID;

} // namespace emu::guids
