#include "Smm/VariableStore.h"

#include "Core/MemoryLayout.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

VariableStore *sActive = nullptr;

// The attribute bits accepted; a request with any other bit set is refused.
constexpr UINT32 kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

} // namespace

std::optional<std::u16string_view> ReadName16(const CHAR16 *Name, size_t Max) {
  // Every variable call reads its name: fewer tests a character.
#pragma GCC unroll 4
  for (size_t N = 0; N < Max; ++N) {
    if (Name[N] == 0) {
      return std::u16string_view(Name, N);
    }
  }
  return std::nullopt;
}

// The live check precedes the writes, so a second store cannot take over the table of the first.
VariableStore::VariableStore(ServiceGate &Gate) : mGate(Gate) {
  if (sActive != nullptr) {
    throw std::logic_error("an SMM variable driver is already live");
  }
  sActive = this;
  EFI_SMM_VARIABLE_PROTOCOL *P = Protocol();
  P->SmmGetVariable = GetVariable;
  P->SmmGetNextVariableName = GetNextVariableName;
  P->SmmSetVariable = SetVariable;
  P->SmmQueryVariableInfo = QueryVariableInfo;
}

VariableStore::~VariableStore() {
  if (sActive == this) {
    sActive = nullptr;
  }
}

EFI_SMM_VARIABLE_PROTOCOL *VariableStore::Protocol() const { return reinterpret_cast<EFI_SMM_VARIABLE_PROTOCOL *>(layout::kSmmVariable); }

// A variable is identified by name and GUID together; the same name under another GUID is a
// different variable.
std::vector<Variable>::iterator VariableStore::Locate(std::u16string_view Name, const EFI_GUID &Guid) {
  for (auto It = mVariables.begin(); It != mVariables.end(); ++It) {
    // Equality needs no code-unit order: compare the bytes.
    if (It->Name.size() == Name.size() && std::memcmp(It->Name.data(), Name.data(), Name.size() * sizeof(char16_t)) == 0 &&
        SameGuid(It->Guid, Guid)) {
      return It;
    }
  }
  return mVariables.end();
}

// The const_cast only lets this share Locate, which changes nothing.
const Variable *VariableStore::Find(std::u16string_view Name, const EFI_GUID &Guid) const {
  auto It = const_cast<VariableStore *>(this)->Locate(Name, Guid);
  return It == mVariables.end() ? nullptr : &*It;
}

// Applies no attribute or size checks and does not run the hook. The caller must keep the total
// within kStorageSize, from which QueryVariableInfo subtracts Used(). A replaced variable keeps
// its place in the order.
void VariableStore::Put(Variable V) {
  auto It = Locate(V.Name, V.Guid);
  if (It != mVariables.end()) {
    *It = std::move(V);
  } else {
    mVariables.push_back(std::move(V));
  }
}

// Counts the name with its terminator at two bytes a character, plus the data: "Boot" with 10
// bytes of data costs 5 * 2 + 10 = 20. The GUID and attributes are not counted.
uint64_t VariableStore::Used() const {
  uint64_t Bytes = 0;
  for (const Variable &V : mVariables) {
    Bytes += (V.Name.size() + 1) * 2 + V.Data.size();
  }
  return Bytes;
}

EFI_STATUS VariableStore::Set(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (Name == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::optional<std::u16string_view> Text = ReadName16(Name, kMaxNameChars);
  if (!Text || Text->empty()) {
    return EFI_INVALID_PARAMETER;
  }
  mGate.Hand("VariableName", Name, (Text->size() + 1) * sizeof(CHAR16), true);
  mGate.Hand("VendorGuid", Guid, sizeof(EFI_GUID), true);
  if ((Attributes & ~kKnownAttributes) != 0 ||
      ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  bool Delete = DataSize == 0 || Attributes == 0;
  if (!Delete && Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Delete && DataSize > kMaxVariableSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto It = Locate(*Text, *Guid);
  if (Delete && It == mVariables.end()) {
    return EFI_NOT_FOUND;
  }
  if (!Delete && It != mVariables.end() && It->Attributes != Attributes) {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t *Bytes = Delete ? nullptr : static_cast<const uint8_t *>(Data);
  size_t Size = Delete ? 0 : DataSize;
  if (!Delete) {
    mGate.Hand("Data", Data, Size, true);
  }
  if (!mBeforeStore) {
    return Store(It, *Text, *Guid, Attributes, Delete, Bytes, Size);
  }
  // The hook may change the caller's memory and the store: keep what was
  // given, and look the variable up again afterwards.
  std::u16string Kept(*Text);
  EFI_GUID Vendor = *Guid;
  std::vector<uint8_t> Copy(Bytes, Bytes + Size);
  mBeforeStore();
  return Store(Locate(Kept, Vendor), Kept, Vendor, Attributes, Delete, Copy.data(), Copy.size());
}

EFI_STATUS VariableStore::Store(std::vector<Variable>::iterator It, std::u16string_view Name, const EFI_GUID &Guid, UINT32 Attributes,
                                bool Delete, const uint8_t *Data, size_t Size) {
  if (Delete) {
    // The hook may already have removed the variable, in which case the delete still succeeds.
    if (It != mVariables.end()) {
      mVariables.erase(It);
    }
    return EFI_SUCCESS;
  }
  // The space of the version being replaced is given back first. With 0xFF00 bytes used, replacing
  // a variable that costs 0x200 by one that costs 0x300 comes to exactly 0x10000 and fits.
  uint64_t Old = It != mVariables.end() ? (It->Name.size() + 1) * 2 + It->Data.size() : 0;
  if (Used() - Old + (Name.size() + 1) * 2 + Size > kStorageSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (It != mVariables.end()) {
    // In place: the name stays and the data keeps its capacity.
    It->Attributes = Attributes;
    It->Data.assign(Data, Data + Size);
  } else {
    // New variables go at the end, which gives GetNextVariableName its order.
    mVariables.push_back(Variable{std::u16string(Name), Guid, Attributes, std::vector<uint8_t>(Data, Data + Size)});
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VariableStore::SetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize, VOID *Data) {
  if (sActive == nullptr) {
    return EFI_NOT_READY;
  }
  return Gated(sActive->mGate, "SmmVariable->SmmSetVariable", nullptr,
               [&]() { return sActive->Set(VariableName, VendorGuid, Attributes, DataSize, Data); });
}

EFI_STATUS EFIAPI VariableStore::GetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (sActive == nullptr) {
    return EFI_NOT_READY;
  }
  return Gated(sActive->mGate, "SmmVariable->SmmGetVariable", nullptr, [&]() -> EFI_STATUS {
    if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::optional<std::u16string_view> Text = ReadName16(VariableName, kMaxNameChars);
    if (!Text || Text->empty()) {
      return EFI_INVALID_PARAMETER;
    }
    ServiceGate &Gate = sActive->mGate;
    Gate.Hand("VariableName", VariableName, (Text->size() + 1) * sizeof(CHAR16), true);
    Gate.Hand("VendorGuid", VendorGuid, sizeof(EFI_GUID), true);
    Gate.Hand("DataSize", DataSize, sizeof(UINTN), true);
    if (Attributes != nullptr) {
      Gate.Hand("Attributes", Attributes, sizeof(UINT32), false);
    }
    if (Data != nullptr) {
      Gate.Hand("Data", Data, *DataSize, false);
    }
    const Variable *V = sActive->Find(*Text, *VendorGuid);
    if (V == nullptr) {
      return EFI_NOT_FOUND;
    }
    if (*DataSize < V->Data.size()) {
      *DataSize = V->Data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Data == nullptr && !V->Data.empty()) {
      return EFI_INVALID_PARAMETER;
    }
    if (Attributes != nullptr) {
      *Attributes = V->Attributes;
    }
    *DataSize = V->Data.size();
    if (!V->Data.empty()) {
      std::memcpy(Data, V->Data.data(), V->Data.size());
    }
    return EFI_SUCCESS;
  });
}

// Keeps no position between calls: the name and GUID passed in mark the place, and the variable
// after them is returned.
EFI_STATUS EFIAPI VariableStore::GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (sActive == nullptr) {
    return EFI_NOT_READY;
  }
  return Gated(sActive->mGate, "SmmVariable->SmmGetNextVariableName", nullptr, [&]() -> EFI_STATUS {
    if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The buffer size is in bytes, so half of it bounds the scan; a buffer of 0 or 1 bytes has no
    // room for a terminator and is refused.
    std::optional<std::u16string_view> Text = ReadName16(VariableName, std::min<size_t>(*VariableNameSize / 2, kMaxNameChars));
    if (!Text) {
      return EFI_INVALID_PARAMETER;
    }
    const std::vector<Variable> &All = sActive->mVariables;
    size_t Next = 0;
    // An empty name starts from the first variable, and *VendorGuid is not read.
    if (!Text->empty()) {
      const Variable *Current = sActive->Find(*Text, *VendorGuid);
      // Also reached when the variable was deleted since the previous call; the caller then has to
      // start again.
      if (Current == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // Find returns a pointer into this same vector, so the subtraction gives its index.
      Next = size_t(Current - All.data()) + 1;
    }
    if (Next >= All.size()) {
      return EFI_NOT_FOUND;
    }
    const Variable &V = All[Next];
    UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
    // Name and GUID are left alone, so the caller can retry from the same place with a larger
    // buffer.
    if (*VariableNameSize < Needed) {
      *VariableNameSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    // Needed includes the terminator, which c_str() guarantees to be there.
    std::memcpy(VariableName, V.Name.c_str(), Needed);
    *VendorGuid = V.Guid;
    *VariableNameSize = Needed;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI VariableStore::QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                   UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if (sActive == nullptr) {
    return EFI_NOT_READY;
  }
  return Gated(sActive->mGate, "SmmVariable->SmmQueryVariableInfo", nullptr, [&]() -> EFI_STATUS {
    // Attributes are only validated; the figures returned are the same for each accepted
    // combination.
    if (Attributes == 0 || (Attributes & ~kKnownAttributes) != 0 || MaximumVariableStorageSize == nullptr ||
        RemainingVariableStorageSize == nullptr || MaximumVariableSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *MaximumVariableStorageSize = kStorageSize;
    *RemainingVariableStorageSize = kStorageSize - sActive->Used();
    *MaximumVariableSize = kMaxVariableSize;
    return EFI_SUCCESS;
  });
}

} // namespace emu
