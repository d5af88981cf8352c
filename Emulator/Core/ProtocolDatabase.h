// A protocol database with handles and install notifications: the SMM
// core's, and (without notifications) the boot-time one. Handles and
// registration keys are opaque tokens; nothing behind them is ever read.
#pragma once

#include "Core/CodeFence.h"
#include "Core/Efi.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace emu {

class ProtocolDatabase {
public:
  // Handles are TokenBase + 16 * n, registration keys TokenBase + 8 + 16 * n.
  explicit ProtocolDatabase(uint64_t TokenBase) : mTokenBase(TokenBase) {}

  // *Handle NULL creates a handle. The notifications registered for the
  // protocol run before this returns.
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID **Interface) const;
  // Registration NULL: the first interface installed for the protocol.
  // Otherwise the next one installed since the registration, ignoring Protocol.
  EFI_STATUS Locate(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize,
                          EFI_HANDLE *Buffer);
  // Function non-NULL registers, returning the key in *Registration;
  // Function NULL cancels the registration whose key is *Registration.
  EFI_STATUS RegisterNotify(const EFI_GUID &Protocol, EFI_SMM_NOTIFY_FN Function, VOID **Registration);

  struct Entry {
    EFI_GUID Protocol;
    VOID *Interface;
  };
  struct HandleRecord {
    EFI_HANDLE Handle;
    std::vector<Entry> Protocols;
  };
  const std::vector<HandleRecord> &Handles() const { return mHandles; }
  size_t NotificationCount() const { return mRegistrations.size(); }
  struct Notification {
    EFI_GUID Protocol;
    EFI_SMM_NOTIFY_FN Function;
  };
  // The registered notifications, in registration order.
  std::vector<Notification> Notifications() const;
  // Asked before each notification runs; none: every one runs.
  void SetFence(CodeFence *Fence) { mFence = Fence; }
  bool Registered(const EFI_GUID &Protocol) const;
  // Notifications run so far: protocol name per call, in order.
  const std::vector<std::string> &NotificationsRun() const { return mNotified; }

private:
  struct Listener {
    EFI_GUID Protocol;
    EFI_SMM_NOTIFY_FN Function;
    std::deque<std::pair<EFI_HANDLE, VOID *>> Pending;
  };
  static bool Carries(const HandleRecord &H, const EFI_GUID &Protocol);
  HandleRecord *FindHandle(EFI_HANDLE Handle);
  const HandleRecord *FindHandle(EFI_HANDLE Handle) const;

  // The last interfaces Locate found by protocol: a handler locates the
  // same few on every SMI. Forgotten whenever a protocol is installed or
  // uninstalled, so an answer is always the first handle's in creation order.
  struct Found {
    EFI_GUID Protocol;
    VOID *Interface;
  };
  static constexpr size_t kFoundSlots = 4;
  Found mFound[kFoundSlots] = {};
  size_t mFoundCount = 0;
  size_t mFoundNext = 0;
  void Forget() { mFoundCount = mFoundNext = 0; }

  uint64_t mTokenBase;
  uint64_t mNextHandle = 0;
  uint64_t mNextKey = 0;
  std::vector<HandleRecord> mHandles;          // in creation order
  std::map<uint64_t, Listener> mRegistrations; // key -> registration, in key order
  std::vector<std::string> mNotified;
  CodeFence *mFence = nullptr;
};

} // namespace emu
