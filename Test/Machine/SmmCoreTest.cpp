// The SMM core and boot side as the module reaches them: through the tables.
#include "Core/Guids.h"
#include "Core/MemoryLayout.h"
#include "Machine/Machine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace emu {
namespace {

// Must differ from the protocols a Machine installs itself: the tests count on finding no instance
// of it on a fresh machine.
constexpr EFI_GUID kTestProtocol = {0x1c0ffee0, 0x1234, 0x4567, {0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67}};

// Protocol is kept as a pointer and not as a copy, so the GUID behind it must still exist when a
// test reads the record.
struct Notified {
  const EFI_GUID *Protocol;
  VOID *Interface;
  EFI_HANDLE Handle;
};
// Filled by RecordNotify, which has no other way to reach the test. The fixture empties it before
// each test.
std::vector<Notified> gNotified;

EFI_STATUS EFIAPI RecordNotify(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  gNotified.push_back(Notified{Protocol, Interface, Handle});
  return EFI_SUCCESS;
}

// Guid is a writable copy of the constant because the table functions are called with plain
// EFI_GUID pointers.
struct SmmCoreTest : ::testing::Test {
  void SetUp() override { gNotified.clear(); }
  EFI_GUID Guid = kTestProtocol;
};

TEST_F(SmmCoreTest, InstallCreatesAHandleAndLocateFindsTheFirstInterface) {
  Machine M;
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  // The made-up pointer shows that a failed lookup sets the output to null rather than leaving the
  // old value there.
  VOID *Interface = reinterpret_cast<VOID *>(0x1234);
  EXPECT_EQ(Smst->SmmLocateProtocol(&Guid, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Interface, nullptr);

  // The addresses of these locals serve as interfaces. They are only compared, so what they point
  // to has no meaning.
  int First = 1, Second = 2;
  // A null handle asks the install to create a new one and store it here. Passing an existing
  // handle adds the protocol to that handle.
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &First), EFI_SUCCESS);
  EXPECT_NE(Handle, nullptr);
  // The same protocol twice on one handle is refused; on a new handle it is not.
  EXPECT_EQ(Smst->SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Second), EFI_INVALID_PARAMETER);
  EFI_HANDLE Other = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Other, &Guid, EFI_NATIVE_INTERFACE, &Second), EFI_SUCCESS);
  EXPECT_NE(Other, Handle);

  // Without a registration, the lookup gives the instance installed first. SmmHandleProtocol
  // instead picks by handle and so reaches the second.
  ASSERT_EQ(Smst->SmmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &First);
  ASSERT_EQ(Smst->SmmHandleProtocol(Other, &Guid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Second);

  // Size 0 with no buffer is how a caller asks for the space needed. The answer is in bytes, not
  // in handles.
  UINTN Size = 0;
  EXPECT_EQ(Smst->SmmLocateHandle(ByProtocol, &Guid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));

  // The interface has to match the one on that handle: &Second belongs to Other, so nothing is
  // removed. Once &First is really gone, the plain lookup moves on to &Second.
  EXPECT_EQ(Smst->SmmUninstallProtocolInterface(Handle, &Guid, &Second), EFI_NOT_FOUND);
  ASSERT_EQ(Smst->SmmUninstallProtocolInterface(Handle, &Guid, &First), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Second);
}

// A lookup remembered is forgotten by the next install: an older handle
// that gains the protocol answers from then on.
TEST_F(SmmCoreTest, LocateAnswersTheOldestHandleEvenAfterALookupFoundANewerOne) {
  Machine M;
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  EFI_GUID Marker = Guid;
  Marker.Data1 ^= 1;
  int Old = 1, New = 2;
  EFI_HANDLE Older = nullptr, Newer = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Older, &Marker, EFI_NATIVE_INTERFACE, &Old), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Newer, &Guid, EFI_NATIVE_INTERFACE, &New), EFI_SUCCESS);
  VOID *Interface = nullptr;
  ASSERT_EQ(Smst->SmmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &New);
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Older, &Guid, EFI_NATIVE_INTERFACE, &Old), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &Old);
}

// Past the few kept in place, the statuses move to the heap in their order.
TEST(HandlerStatuses, KeepTheirOrderPastThoseKeptInPlace) {
  HandlerStatuses Statuses;
  std::vector<EFI_STATUS> Expected;
  for (EFI_STATUS S = 1; S <= 6; ++S) {
    Statuses.push_back(S);
    Expected.push_back(S);
    ASSERT_EQ(Statuses, Expected);
  }
  EXPECT_EQ(Statuses.back(), 6u);
  Statuses.clear();
  Statuses.push_back(EFI_NOT_FOUND);
  EXPECT_EQ(Statuses, std::vector<EFI_STATUS>{EFI_NOT_FOUND});
}

TEST_F(SmmCoreTest, NotificationRunsOnInstallAndLocateByRegistrationGivesTheNewOne) {
  Machine M;
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  int Old = 1, New = 2;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Old), EFI_SUCCESS);

  VOID *Registration = nullptr;
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&Guid, RecordNotify, &Registration), EFI_SUCCESS);
  ASSERT_NE(Registration, nullptr);
  EXPECT_TRUE(gNotified.empty()); // an earlier instance does not notify

  VOID *Interface = nullptr;
  // The registration has nothing waiting, although the protocol itself is installed: an instance
  // older than the registration does not count.
  EXPECT_EQ(Smst->SmmLocateProtocol(&Guid, Registration, &Interface), EFI_NOT_FOUND);
  // Without this reset the install would go to the old handle, which already carries the protocol,
  // and be refused.
  Handle = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &New), EFI_SUCCESS);
  ASSERT_EQ(gNotified.size(), 1u);
  EXPECT_EQ(gNotified[0].Interface, &New);
  EXPECT_EQ(gNotified[0].Handle, Handle);
  ASSERT_EQ(Smst->SmmLocateProtocol(&Guid, Registration, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, &New);
  // A lookup by registration consumes what it returns, so each new instance is given out once and
  // a driver can loop until EFI_NOT_FOUND.
  EXPECT_EQ(Smst->SmmLocateProtocol(&Guid, Registration, &Interface), EFI_NOT_FOUND);
}

TEST_F(SmmCoreTest, NullFunctionCancelsTheRegistrationItNames) {
  Machine M;
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  VOID *Registration = nullptr;
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&Guid, RecordNotify, &Registration), EFI_SUCCESS);

  // A value that was never handed out as a registration. It must be refused without disturbing the
  // real one.
  VOID *Unknown = reinterpret_cast<VOID *>(0x42);
  EXPECT_EQ(Smst->SmmRegisterProtocolNotify(&Guid, nullptr, &Unknown), EFI_NOT_FOUND);
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&Guid, nullptr, &Registration), EFI_SUCCESS);
  // Cancelling uses the registration up, so naming it again finds nothing.
  EXPECT_EQ(Smst->SmmRegisterProtocolNotify(&Guid, nullptr, &Registration), EFI_NOT_FOUND);

  int Interface = 0;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  EXPECT_TRUE(gNotified.empty());
}

TEST_F(SmmCoreTest, LocateHandleCountsFirstAndFillsOnlyWhenTheBufferFits) {
  Machine M;
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  int First = 1, Second = 2;
  EFI_HANDLE A = nullptr, B = nullptr;
  // A is installed before the registration and B after it. A search by protocol therefore finds
  // both, while the registration has only B waiting.
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&A, &Guid, EFI_NATIVE_INTERFACE, &First), EFI_SUCCESS);
  VOID *Registration = nullptr;
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&Guid, RecordNotify, &Registration), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&B, &Guid, EFI_NATIVE_INTERFACE, &Second), EFI_SUCCESS);
  EFI_GUID Unknown = Guid;
  // Flipping one bit in the last byte gives a GUID no handle carries, and would expose a
  // comparison that stops short of the full 16 bytes.
  Unknown.Data4[7] ^= 1;

  // Protocol is used by the ByProtocol rows and Key by the ByRegisterNotify rows. Buffer says
  // whether a buffer is passed at all, and SizeAfter is what the call must leave in the size
  // argument.
  struct Row {
    const char *Name;
    EFI_LOCATE_SEARCH_TYPE Type;
    EFI_GUID *Protocol;
    VOID *Key;
    UINTN Size;
    bool Buffer;
    EFI_STATUS Status;
    UINTN SizeAfter;
    std::vector<EFI_HANDLE> Handles;
  };
  // Handles are 8 bytes, so two need 16 and one needs 8. A missing buffer is an invalid parameter
  // only when the stated size would be enough; otherwise the answer is EFI_BUFFER_TOO_SMALL. The
  // registration rows depend on their order: the first two must leave B waiting, the third takes
  // it, and the last finds none.
  const Row Rows[] = {
      {"by protocol, in creation order", ByProtocol, &Guid, nullptr, 16, true, EFI_SUCCESS, 16, {A, B}},
      {"by protocol, too small", ByProtocol, &Guid, nullptr, 8, true, EFI_BUFFER_TOO_SMALL, 16, {}},
      {"by protocol, no buffer", ByProtocol, &Guid, nullptr, 16, false, EFI_INVALID_PARAMETER, 16, {}},
      {"by protocol, none carry it", ByProtocol, &Unknown, nullptr, 16, true, EFI_NOT_FOUND, 16, {}},
      {"by protocol, no protocol", ByProtocol, nullptr, nullptr, 16, true, EFI_INVALID_PARAMETER, 16, {}},
      {"unknown registration", ByRegisterNotify, nullptr, &First, 16, true, EFI_INVALID_PARAMETER, 16, {}},
      // A notification's handle is handed out once, and only into a buffer that takes it.
      {"registration, too small", ByRegisterNotify, nullptr, Registration, 4, true, EFI_BUFFER_TOO_SMALL, 8, {}},
      {"registration, no buffer", ByRegisterNotify, nullptr, Registration, 8, false, EFI_INVALID_PARAMETER, 8, {}},
      {"registration", ByRegisterNotify, nullptr, Registration, 16, true, EFI_SUCCESS, 8, {B}},
      {"registration, drained", ByRegisterNotify, nullptr, Registration, 16, true, EFI_NOT_FOUND, 16, {}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    // One slot more than the largest expected result, so the entry after the last handle can be
    // checked in every row. For rows that fail, the list is empty and this checks that slot 0 was
    // not written.
    EFI_HANDLE Buffer[3] = {};
    UINTN Size = R.Size;
    EXPECT_EQ(Smst->SmmLocateHandle(R.Type, R.Protocol, R.Key, &Size, R.Buffer ? Buffer : nullptr), R.Status);
    EXPECT_EQ(Size, R.SizeAfter);
    EXPECT_EQ(std::vector<EFI_HANDLE>(Buffer, Buffer + R.Handles.size()), R.Handles);
    EXPECT_EQ(Buffer[R.Handles.size()], nullptr);
  }
  UINTN Size = 0;
  EXPECT_EQ(Smst->SmmLocateHandle(AllHandles, nullptr, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // A lower bound, since the machine may have handles of its own besides A and B.
  EXPECT_GE(Size, 2 * sizeof(EFI_HANDLE));
}

// A notification that cancels a later registration and registers a new one
// while an install is notifying.
VOID *gCancelled = nullptr;
// Receives the registration made inside Rearrange, so that the test can look up by it afterwards.
VOID *gAdded = nullptr;
EFI_STATUS EFIAPI Rearrange(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  RecordNotify(Protocol, Interface, Handle);
  // A notification is not passed the system table, so it is taken from its fixed address, which
  // needs a live Machine.
  EFI_SMM_SYSTEM_TABLE2 *Smst = reinterpret_cast<EFI_SMM_SYSTEM_TABLE2 *>(layout::kSmst);
  // gCancelled doubles as a run-once switch. It is cleared in here, so on later installs Rearrange
  // only records.
  if (gCancelled != nullptr) {
    Smst->SmmRegisterProtocolNotify(Protocol, nullptr, &gCancelled);
    gCancelled = nullptr;
    Smst->SmmRegisterProtocolNotify(Protocol, RecordNotify, &gAdded);
  }
  return EFI_SUCCESS;
}

TEST_F(SmmCoreTest, ANotificationCanCancelOrRegisterOthersWhileAnInstallNotifies) {
  Machine M;
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  VOID *First = nullptr;
  // Rearrange has to be registered first so that it runs before the registration it cancels.
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&Guid, Rearrange, &First), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&Guid, RecordNotify, &gCancelled), EFI_SUCCESS);
  int Interface = 0;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  EXPECT_EQ(gNotified.size(), 1u) << "the cancelled one must not run, the new one not for this install";
  VOID *Found = nullptr;
  // The registration added during the install has nothing waiting, because that install does not
  // count for it. Rearrange's own registration does have the instance.
  EXPECT_EQ(Smst->SmmLocateProtocol(nullptr, gAdded, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Smst->SmmLocateProtocol(nullptr, First, &Found), EFI_SUCCESS);

  Handle = nullptr;
  ASSERT_EQ(Smst->SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  // One record from the first install plus two from this one, by Rearrange and by the registration
  // it added.
  EXPECT_EQ(gNotified.size(), 3u);
  EXPECT_EQ(Smst->SmmLocateProtocol(nullptr, gAdded, &Found), EFI_SUCCESS);
}

TEST_F(SmmCoreTest, SignalsInstallTheirProtocolsAndRunNotifications) {
  Machine M;
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  EFI_GUID EndOfDxe = guids::kSmmEndOfDxe, ReadyToLock = guids::kSmmReadyToLock;
  VOID *R1 = nullptr, *R2 = nullptr;
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&EndOfDxe, RecordNotify, &R1), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmRegisterProtocolNotify(&ReadyToLock, RecordNotify, &R2), EFI_SUCCESS);
  EXPECT_EQ(M.SignalEndOfDxe(), EFI_SUCCESS);
  EXPECT_EQ(M.SignalReadyToLock(), EFI_SUCCESS);
  ASSERT_EQ(gNotified.size(), 2u);
  // The recorded pointers are compared by content, since nothing says the notification gets the
  // address of the GUID registered here. The order shows which signal caused which call.
  EXPECT_TRUE(SameGuid(*gNotified[0].Protocol, EndOfDxe));
  EXPECT_TRUE(SameGuid(*gNotified[1].Protocol, ReadyToLock));
}

TEST_F(SmmCoreTest, SmmPoolAccountsForEveryBlockAndReportsCorruption) {
  Machine M;
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
  VOID *A = nullptr, *B = nullptr, *Empty1 = nullptr, *Empty2 = nullptr;
  // The four blocks ask for 36, 100, 0 and 0 bytes. The statistics count requested bytes only, so
  // 136 are outstanding in 4 blocks.
  ASSERT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 36, &A), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 100, &B), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 0, &Empty1), EFI_SUCCESS);
  ASSERT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesCode, 0, &Empty2), EFI_SUCCESS);
  // Even blocks of size 0 get addresses of their own, so each can be freed separately.
  EXPECT_NE(Empty1, Empty2);
  for (VOID *P : {A, B, Empty1}) {
    EXPECT_TRUE(PhysicalMemory::IsSmram(reinterpret_cast<uint64_t>(P), 1));
    EXPECT_EQ(reinterpret_cast<uint64_t>(P) % 8, 0u);
  }
  EXPECT_EQ(M.SmmPoolStats().Outstanding, 4u);
  EXPECT_EQ(M.SmmPoolStats().OutstandingBytes, 136u);
  // Memory for boot services cannot come from the SMM pool. The refused call must also leave A as
  // it was, since A is used below as the 36-byte block.
  EXPECT_EQ(Smst->SmmAllocatePool(EfiBootServicesData, 8, &A), EFI_INVALID_PARAMETER);

  // One byte past the end of a 36-byte block.
  static_cast<uint8_t *>(A)[36] = 0;
  // Freeing a damaged block still succeeds and releases it. The damage shows up only in
  // PoolProblems, so a test that checks just the status would miss it.
  EXPECT_EQ(Smst->SmmFreePool(A), EFI_SUCCESS);
  std::vector<std::string> Problems = M.PoolProblems();
  ASSERT_EQ(Problems.size(), 1u);
  EXPECT_NE(Problems[0].find("heap corruption"), std::string::npos) << Problems[0];

  EXPECT_EQ(Smst->SmmFreePool(A), EFI_INVALID_PARAMETER); // twice
  int Host = 0;
  // An address the pool never handed out is refused, not followed.
  EXPECT_EQ(Smst->SmmFreePool(&Host), EFI_INVALID_PARAMETER);
  for (VOID *P : {B, Empty1, Empty2}) {
    EXPECT_EQ(Smst->SmmFreePool(P), EFI_SUCCESS);
  }
  const PoolStats &S = M.SmmPoolStats();
  EXPECT_EQ(S.Outstanding, 0u);
  EXPECT_EQ(S.OutstandingBytes, 0u);
  EXPECT_EQ(S.TotalAllocations, 4u);
  EXPECT_EQ(S.PeakBytes, 136u);
  // The corruption report, plus one entry for each of the two refused frees.
  EXPECT_EQ(M.PoolProblems().size(), 3u);
  EXPECT_EQ(M.BootPoolStats().TotalAllocations, 0u);
}

TEST_F(SmmCoreTest, SmmAccess2GetCapabilitiesTakesTwoCalls) {
  PlatformConfig Config;
  // An open region added behind the default one, so that the map has two entries.
  Config.Smram.push_back(EFI_SMRAM_DESCRIPTOR{0x7E000000, 0x7E000000, 0x100000, EFI_SMRAM_OPEN});
  Machine M(Config);
  EFI_GUID Guid2 = guids::kSmmAccess2;
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  ASSERT_EQ(M.SystemTable()->BootServices->LocateProtocol(&Guid2, nullptr, reinterpret_cast<VOID **>(&Access)), EFI_SUCCESS);

  UINTN Size = 0;
  EXPECT_EQ(Access->GetCapabilities(Access, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 64u);
  EFI_SMRAM_DESCRIPTOR Map[2] = {};
  // One byte short of the two 32-byte descriptors. The first would fit, but the call must not fill
  // the map partly. It sets Size back to 64, which the next call relies on.
  Size = 63;
  EXPECT_EQ(Access->GetCapabilities(Access, &Size, Map), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 64u);
  EXPECT_EQ(Map[0].PhysicalSize, 0u);
  ASSERT_EQ(Access->GetCapabilities(Access, &Size, Map), EFI_SUCCESS);
  EXPECT_EQ(Map[0].CpuStart, 0x7F000000u);
  EXPECT_EQ(Map[0].PhysicalSize, 0x800000u);
  EXPECT_EQ(Map[0].RegionState, uint64_t(EFI_SMRAM_CLOSED | EFI_CACHEABLE));
  EXPECT_EQ(Map[1].CpuStart, 0x7E000000u);
}

TEST_F(SmmCoreTest, MemorySpaceMapIsABootPoolCopyTheCallerFrees) {
  Machine M;
  DXE_SERVICES *Ds = nullptr;
  EFI_SYSTEM_TABLE *St = M.SystemTable();
  // The DXE services table is found by its GUID and not by a fixed position, as a driver would do
  // it.
  for (UINTN N = 0; N < St->NumberOfTableEntries; ++N) {
    if (SameGuid(St->ConfigurationTable[N].VendorGuid, guids::kDxeServicesTable)) {
      Ds = static_cast<DXE_SERVICES *>(St->ConfigurationTable[N].VendorTable);
    }
  }
  ASSERT_NE(Ds, nullptr);
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
  ASSERT_EQ(Ds->GetMemorySpaceMap(&Count, &Map), EFI_SUCCESS);
  ASSERT_EQ(Count, M.Config().Gcd.size());
  // The copy has to lie in ordinary RAM and not in SMRAM, because it comes from the boot services
  // pool.
  EXPECT_TRUE(PhysicalMemory::IsRam(reinterpret_cast<uint64_t>(Map), Count * sizeof *Map));
  // The boot side counts open maps while the pool counts bytes. Both must see this allocation, and
  // a plain FreePool has to bring the map count back down.
  EXPECT_EQ(M.Boot().MemorySpaceMapsOutstanding(), 1u);
  EXPECT_EQ(M.BootPoolStats().OutstandingBytes, Count * sizeof *Map);
  ASSERT_EQ(St->BootServices->FreePool(Map), EFI_SUCCESS);
  EXPECT_EQ(M.Boot().MemorySpaceMapsOutstanding(), 0u);
  EXPECT_EQ(M.SmmPoolStats().TotalAllocations, 0u);
}

TEST_F(SmmCoreTest, HasAtMostTheCpusItsSaveStateArraysHoldAndRefusesMore) {
  PlatformConfig Config;
  Config.NumberOfCpus = layout::kMaxCpus;
  {
    // The inner scope matters: a second Machine is refused while another one lives, so this one
    // has to be gone before the next is built.
    Machine M(Config);
    EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();
    EXPECT_EQ(Smst->NumberOfCpus, layout::kMaxCpus);
    // Reads the last entry of both arrays, the one that would lie outside them if they held fewer
    // than kMaxCpus.
    EXPECT_EQ(Smst->CpuSaveStateSize[layout::kMaxCpus - 1], 0u);
    EXPECT_EQ(Smst->CpuSaveState[layout::kMaxCpus - 1], nullptr);
  }
  Config.NumberOfCpus = layout::kMaxCpus + 1;
  EXPECT_THROW(Machine M(Config), std::invalid_argument);
  // The refusal leaves no half-built core behind.
  Machine After;
  // The default number of CPUs, so neither the refused configuration nor the large one before it
  // has left anything behind.
  EXPECT_EQ(After.Smst()->NumberOfCpus, 4u);
}

TEST_F(SmmCoreTest, FaultPlanFailsTheChosenCallsAndTheLogShowsThemAll) {
  PlatformConfig Config;
  // The number selects a call of that service, counted from 1: the second allocation fails, and
  // the third reports success but hands out null. The FailFor rule hits each lookup of the CPU
  // protocol made below and leaves lookups of other protocols alone.
  Config.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 2)
      .FailFor("gSmst->SmmLocateProtocol", guids::kSmmCpu, EFI_NOT_FOUND)
      .Fail("gBS->LocateProtocol", EFI_DEVICE_ERROR)
      .ReturnNull("gSmst->SmmAllocatePool", 3);
  Machine M(Config);
  EFI_SMM_SYSTEM_TABLE2 *Smst = M.Smst();

  VOID *Buffer = reinterpret_cast<VOID *>(0x5A5A);
  EXPECT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &Buffer), EFI_SUCCESS);
  VOID *First = Buffer;
  EXPECT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Buffer, First); // a faulted call leaves its outputs alone
  EXPECT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &Buffer), EFI_SUCCESS);
  // Success with a null result is a fault of its own kind, meant for callers that check only the
  // status.
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Smst->SmmAllocatePool(EfiRuntimeServicesData, 8, &Buffer), EFI_SUCCESS);
  EXPECT_NE(Buffer, nullptr);
  // Four calls but two real blocks, from the first and the fourth. The faulted calls took nothing
  // from the pool.
  EXPECT_EQ(M.SmmPoolStats().Outstanding, 2u);

  EFI_GUID Cpu = guids::kSmmCpu, Variable = guids::kSmmVariable, Base2 = guids::kSmmBase2;
  VOID *Interface = nullptr;
  EXPECT_EQ(Smst->SmmLocateProtocol(&Cpu, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Smst->SmmLocateProtocol(&Variable, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Smst->SmmLocateProtocol(&Cpu, nullptr, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(M.SystemTable()->BootServices->LocateProtocol(&Base2, nullptr, &Interface), EFI_DEVICE_ERROR);

  const std::vector<ServiceCall> &Log = M.ServiceCalls();
  // Four allocations, three SMM lookups and one boot services lookup. The module is not loaded
  // here, so it adds no calls, and the entry at index N is the call numbered N + 1.
  ASSERT_EQ(Log.size(), 8u) << M.Services().FormatLog();
  EXPECT_EQ(Log[1].Service, "gSmst->SmmAllocatePool");
  EXPECT_EQ(Log[1].Status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Log[1].Injected);
  EXPECT_EQ(Log[4].Protocol, "SmmCpu");
  EXPECT_EQ(Log[5].Protocol, "SmmVariable");
  EXPECT_FALSE(Log[5].Injected);
  EXPECT_EQ(Log[7].Service, "gBS->LocateProtocol");
  EXPECT_EQ(Log[7].Protocol, "SmmBase2");
  for (size_t N = 0; N < Log.size(); ++N) {
    EXPECT_EQ(Log[N].Sequence, N + 1);
  }
}

TEST_F(SmmCoreTest, HobListAndConfigurationTableFollowTheConfig) {
  // CpuHob is the memory space width in bits, or empty for a HOB list without a CPU entry. Mat
  // says whether a memory attributes table is published.
  struct Case {
    std::optional<uint8_t> CpuHob;
    bool Mat;
  };
  for (const Case &C : {Case{39, false}, Case{std::nullopt, true}}) {
    PlatformConfig Config;
    Config.CpuHobMemorySpace = C.CpuHob;
    if (C.Mat) {
      MemoryAttributesTableConfig Mat;
      Mat.Entries.push_back(EFI_MEMORY_DESCRIPTOR{EfiRuntimeServicesCode, 0x1000'0000, 0, 4, EFI_MEMORY_RO});
      Mat.Entries.push_back(EFI_MEMORY_DESCRIPTOR{EfiRuntimeServicesData, 0x1001'0000, 0, 2, EFI_MEMORY_XP});
      Config.MemoryAttributesTable = Mat;
    }
    Machine M(Config);
    EFI_SYSTEM_TABLE *St = M.SystemTable();
    // Two tables are there in both cases. The memory attributes table comes third, at index 2, and
    // only when it is configured.
    ASSERT_EQ(St->NumberOfTableEntries, C.Mat ? 3u : 2u);
    EXPECT_TRUE(SameGuid(St->ConfigurationTable[0].VendorGuid, guids::kHobList));

    auto *Hob = static_cast<EFI_HOB_GENERIC_HEADER *>(St->ConfigurationTable[0].VendorTable);
    EXPECT_EQ(Hob->HobType, EFI_HOB_TYPE_HANDOFF);
    // HOBs have different lengths, so the next one is found by adding the current one's own
    // length.
    Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<uint8_t *>(Hob) + Hob->HobLength);
    if (C.CpuHob) {
      ASSERT_EQ(Hob->HobType, EFI_HOB_TYPE_CPU);
      EXPECT_EQ(reinterpret_cast<EFI_HOB_CPU *>(Hob)->SizeOfMemorySpace, 39);
      Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<uint8_t *>(Hob) + Hob->HobLength);
    }
    // Without a CPU HOB the end marker directly follows the handoff HOB, so no gap or empty entry
    // is left in its place.
    EXPECT_EQ(Hob->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);

    if (C.Mat) {
      auto *Table = static_cast<uint8_t *>(St->ConfigurationTable[2].VendorTable);
      auto *Header = reinterpret_cast<EFI_MEMORY_ATTRIBUTES_TABLE *>(Table);
      EXPECT_EQ(Header->NumberOfEntries, 2u);
      // The step between entries is 48 bytes, larger than the 40-byte EFI_MEMORY_DESCRIPTOR. Code
      // that steps by sizeof instead of DescriptorSize would misread the second entry.
      EXPECT_EQ(Header->DescriptorSize, 48u);
      // The header takes 16 bytes and the first entry 48, so the second starts at offset 64.
      // Offset 56 is the first padding byte, filled with a recognisable pattern so that reading it
      // as data stands out.
      auto *Second = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 16 + 48);
      EXPECT_EQ(Second->PhysicalStart, 0x1001'0000u);
      EXPECT_EQ(Table[16 + 40], 0xA5); // the padding of the first entry
    }
  }
}

} // namespace
} // namespace emu
