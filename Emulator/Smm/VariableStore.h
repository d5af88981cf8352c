// The SMM variable driver: EFI_SMM_VARIABLE_PROTOCOL over a store of
// variables (UTF-16 name, vendor GUID, attributes, data) that tests and the
// tool read directly. A hook may run inside SmmSetVariable just before it
// stores, so a test can change memory while the caller's SMI is running.
#pragma once

#include "Core/Efi.h"

#include "Core/FaultPlan.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
  std::vector<uint8_t> Data;
};

class VariableStore {
public:
  static constexpr size_t kMaxNameChars = 512;
  static constexpr uint64_t kMaxVariableSize = 0x8000;
  static constexpr uint64_t kStorageSize = 0x10000;

  explicit VariableStore(ServiceGate &Gate);
  ~VariableStore();
  VariableStore(const VariableStore &) = delete;
  VariableStore &operator=(const VariableStore &) = delete;

  EFI_SMM_VARIABLE_PROTOCOL *Protocol() const;

  const std::vector<Variable> &All() const { return mVariables; }
  const Variable *Find(std::u16string_view Name, const EFI_GUID &Guid) const;
  void Put(Variable V);
  void Clear() { mVariables.clear(); }
  void SetHook(std::function<void()> BeforeStore) { mBeforeStore = std::move(BeforeStore); }

private:
  static EFI_STATUS EFIAPI GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
  static EFI_STATUS EFIAPI SetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize, VOID *Data);
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize, UINT64 *RemainingVariableStorageSize,
                                             UINT64 *MaximumVariableSize);

  EFI_STATUS Set(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, const VOID *Data);
  // The checked request, stored; It is where the variable is now, if anywhere.
  EFI_STATUS Store(std::vector<Variable>::iterator It, std::u16string_view Name, const EFI_GUID &Guid, UINT32 Attributes, bool Delete,
                   const uint8_t *Data, size_t Size);
  uint64_t Used() const;
  std::vector<Variable>::iterator Locate(std::u16string_view Name, const EFI_GUID &Guid);

  ServiceGate &mGate;
  std::vector<Variable> mVariables; // in creation order
  std::function<void()> mBeforeStore;
};

// The name in place, without its terminator, or nothing when no terminator
// comes within Max chars.
std::optional<std::u16string_view> ReadName16(const CHAR16 *Name, size_t Max);

} // namespace emu
