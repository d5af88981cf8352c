#include "Core/ProtocolDatabase.h"

#include "Core/FaultPlan.h"

#include <algorithm>

namespace emu {

namespace {

// Data1 first: most entries differ there, and this skips the call.
bool Matches(const EFI_GUID &A, const EFI_GUID &B) { return A.Data1 == B.Data1 && SameGuid(A, B); }

} // namespace

// The result points into mHandles, so adding or erasing a handle can leave it dangling.
ProtocolDatabase::HandleRecord *ProtocolDatabase::FindHandle(EFI_HANDLE Handle) {
  for (HandleRecord &H : mHandles) {
    if (H.Handle == Handle) {
      return &H;
    }
  }
  return nullptr;
}

const ProtocolDatabase::HandleRecord *ProtocolDatabase::FindHandle(EFI_HANDLE Handle) const {
  return const_cast<ProtocolDatabase *>(this)->FindHandle(Handle);
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Forget();
  HandleRecord *Record = nullptr;
  if (*Handle != nullptr) {
    Record = FindHandle(*Handle);
    if (Record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const Entry &E : Record->Protocols) {
      if (Matches(E.Protocol, Protocol)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  } else {
    EFI_HANDLE New = reinterpret_cast<EFI_HANDLE>(mTokenBase + 16 * mNextHandle++);
    mHandles.push_back(HandleRecord{New, {}});
    Record = &mHandles.back();
    *Handle = New;
  }
  Record->Protocols.push_back(Entry{Protocol, Interface});
  EFI_HANDLE Installed = Record->Handle;

  for (auto &[Key, R] : mRegistrations) {
    if (Matches(R.Protocol, Protocol)) {
      R.Pending.emplace_back(Installed, Interface);
    }
  }
  // A notification may register, cancel or install in turn: look each key up
  // afresh, and leave out the registrations made meanwhile (keys only grow).
  uint64_t Limit = mTokenBase + 8 + 16 * mNextKey;
  for (auto It = mRegistrations.begin(); It != mRegistrations.end() && It->first < Limit;) {
    uint64_t Key = It->first;
    if (Matches(It->second.Protocol, Protocol) && It->second.Function != nullptr &&
        (mFence == nullptr || !mFence->Dropped() || mFence->Admit(reinterpret_cast<const void *>(It->second.Function),
                                            "the SMM core's notification of " + GuidName(Protocol)))) {
      mNotified.push_back(GuidName(Protocol));
      It->second.Function(&Protocol, Interface, Installed);
    }
    It = mRegistrations.upper_bound(Key);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface) {
  HandleRecord *Record = FindHandle(Handle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = std::find_if(Record->Protocols.begin(), Record->Protocols.end(),
                         [&](const Entry &E) { return Matches(E.Protocol, Protocol) && E.Interface == Interface; });
  if (It == Record->Protocols.end()) {
    return EFI_NOT_FOUND;
  }
  Record->Protocols.erase(It);
  Forget();
  for (auto &[Key, R] : mRegistrations) {
    auto &P = R.Pending;
    P.erase(std::remove_if(P.begin(), P.end(), [&](const auto &X) { return X.first == Handle && X.second == Interface; }), P.end());
  }
  if (Record->Protocols.empty()) {
    mHandles.erase(mHandles.begin() + (Record - mHandles.data()));
  }
  return EFI_SUCCESS;
}

// The output is cleared before the lookup, so a failed search leaves null rather than a stale
// pointer.
EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID **Interface) const {
  if (Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  const HandleRecord *Record = FindHandle(Handle);
  if (Record == nullptr) {
    return EFI_UNSUPPORTED;
  }
  for (const Entry &E : Record->Protocols) {
    if (Matches(E.Protocol, Protocol)) {
      *Interface = E.Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (Interface == nullptr || (Protocol == nullptr && Registration == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  if (Registration != nullptr) {
    auto It = mRegistrations.find(reinterpret_cast<uint64_t>(Registration));
    if (It == mRegistrations.end() || It->second.Pending.empty()) {
      return EFI_NOT_FOUND;
    }
    *Interface = It->second.Pending.front().second;
    It->second.Pending.pop_front();
    return EFI_SUCCESS;
  }
  for (size_t N = 0; N < mFoundCount; ++N) {
    if (SameGuid(mFound[N].Protocol, *Protocol)) {
      *Interface = mFound[N].Interface;
      return EFI_SUCCESS;
    }
  }
  for (const HandleRecord &H : mHandles) {
    for (const Entry &E : H.Protocols) {
      if (Matches(E.Protocol, *Protocol)) {
        *Interface = E.Interface;
        mFound[mFoundNext] = Found{*Protocol, E.Interface};
        mFoundNext = (mFoundNext + 1) % kFoundSlots;
        mFoundCount = std::max(mFoundCount, mFoundNext == 0 ? kFoundSlots : mFoundNext);
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

bool ProtocolDatabase::Carries(const HandleRecord &H, const EFI_GUID &Protocol) {
  for (const Entry &E : H.Protocols) {
    if (Matches(E.Protocol, Protocol)) {
      return true;
    }
  }
  return false;
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize,
                                          EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Counted first and copied only on success: a lookup allocates nothing.
  UINTN Count = 0;
  Listener *Notify = nullptr;
  switch (SearchType) {
  case AllHandles: Count = mHandles.size(); break;
  case ByProtocol:
    if (Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const HandleRecord &H : mHandles) {
      Count += Carries(H, *Protocol);
    }
    break;
  case ByRegisterNotify: {
    auto It = mRegistrations.find(reinterpret_cast<uint64_t>(SearchKey));
    if (It == mRegistrations.end()) {
      return EFI_INVALID_PARAMETER;
    }
    Notify = &It->second;
    // A registration yields one handle per call, however many are queued.
    Count = Notify->Pending.empty() ? 0 : 1;
    break;
  }
  default: return EFI_INVALID_PARAMETER;
  }
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  UINTN Needed = Count * sizeof(EFI_HANDLE);
  // Size is tested before Buffer, so a caller may pass a size of 0 with a null Buffer to learn the
  // size. Three handles of 8 bytes report 24.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *BufferSize = Needed;
  // The queue is popped only here, after the size checks, so a call that fails for want of space
  // loses nothing.
  if (Notify != nullptr) {
    *Buffer = Notify->Pending.front().first;
    Notify->Pending.pop_front();
    return EFI_SUCCESS;
  }
  for (const HandleRecord &H : mHandles) {
    if (SearchType == AllHandles || Carries(H, *Protocol)) {
      *Buffer++ = H.Handle;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterNotify(const EFI_GUID &Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration) {
  if (Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Function == nullptr) {
    auto It = mRegistrations.find(reinterpret_cast<uint64_t>(*Registration));
    // The key alone is not enough to cancel: the protocol must be the one it was registered for.
    if (It == mRegistrations.end() || !SameGuid(It->second.Protocol, Protocol)) {
      return EFI_NOT_FOUND;
    }
    mRegistrations.erase(It);
    return EFI_SUCCESS;
  }
  // The extra 8 keeps keys apart from handle tokens, which are whole multiples of 16 above the
  // base.
  uint64_t Key = mTokenBase + 8 + 16 * mNextKey++;
  // Pending starts empty, so interfaces installed earlier are not reported through this key.
  mRegistrations.emplace(Key, Listener{Protocol, Function, {}});
  *Registration = reinterpret_cast<VOID *>(Key);
  return EFI_SUCCESS;
}

std::vector<ProtocolDatabase::Notification> ProtocolDatabase::Notifications() const {
  std::vector<Notification> All;
  // Keys only grow, so the map's key order is also the order of registration.
  for (const auto &[Key, R] : mRegistrations) {
    All.push_back(Notification{R.Protocol, R.Function});
  }
  return All;
}

bool ProtocolDatabase::Registered(const EFI_GUID &Protocol) const {
  for (const auto &[Key, R] : mRegistrations) {
    if (Matches(R.Protocol, Protocol)) {
      return true;
    }
  }
  return false;
}

} // namespace emu
