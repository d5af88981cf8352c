// The module itself on a default machine: it loads, serves, and every
// machine starts it with the globals it was built with.
#include "Core/Guids.h"
#include "Machine/Machine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace emu {
namespace {

using SmmIsBufferOutsideSmmValidFn = BOOLEAN EFIAPI(EFI_PHYSICAL_ADDRESS, UINT64);

TEST(Module, LoadsOnADefaultMachineAndPublishesItsService) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS) << M.ModuleFault().value_or("") << "\n" << M.Services().FormatLog();
  EXPECT_FALSE(M.ModuleFault());
  EXPECT_TRUE(M.Breakpoints().empty());
  EXPECT_TRUE(M.SwSmi().Registered(0xE0));
  EXPECT_EQ(M.Load(), EFI_ALREADY_STARTED);

  VOID *Interface = nullptr;
  ASSERT_EQ(M.Smm().Database().Locate(&guids::kMovraSmmService, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(static_cast<MOVRA_SMM_SERVICE_PROTOCOL *>(Interface)->Revision, 1u);
  const uint8_t Expected[16] = {'M', 'V', 'R', '8', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(static_cast<uint8_t *>(Interface) - 16, Expected, 16), 0);

  ServiceCallResult R = M.CallRequestOperation(false, false, 0x7A7A7A7A);
  EXPECT_TRUE(R.Found);
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Result, 0);

  // Start-up takes the SMRAM map copies from the SMM pool and gives nothing back to boot services.
  EXPECT_EQ(M.BootPoolStats().Outstanding, 0u);
  EXPECT_TRUE(M.PoolProblems().empty());
}

TEST(Module, EachMachineStartsTheModuleWithFreshGlobals) {
  {
    Machine First;
    ASSERT_EQ(First.Load(), EFI_SUCCESS);
    ASSERT_EQ(First.SignalReadyToLock(), EFI_SUCCESS);
    EXPECT_NE(*First.Symbol<BOOLEAN>("mSmmMemLibReadyToLockSignaled"), 0);
    // A second machine while this one lives is refused.
    EXPECT_THROW(Machine Second, std::logic_error);
  }
  PlatformConfig Config;
  Config.CpuHobMemorySpace = 46;
  Machine Next(Config);
  EXPECT_EQ(*Next.Symbol<BOOLEAN>("mSmmMemLibReadyToLockSignaled"), 0);
  EXPECT_EQ(*Next.Symbol<UINT64>("mSmmMemLibInternalMaximumSupportAddress"), 0u);
  ASSERT_EQ(Next.Load(), EFI_SUCCESS);
  EXPECT_EQ(*Next.Symbol<UINT64>("mSmmMemLibInternalMaximumSupportAddress"), (1ull << 46) - 1);
}

TEST(Module, SoftwareSmiStoresTheBlocksValue) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  MOVRA_SMA_CONFIGURE_REQUEST Block{};
  Block.Operation = 0;
  Block.BarHmbxCtl = 0xA1B2C3D4u;
  Block.Status = 0x5555;
  const uint64_t Address = layout::kScratchBase + 0x100;
  ASSERT_TRUE(M.Memory().Write(Address, &Block, sizeof Block));
  ASSERT_TRUE(M.SetSavedRegister(2, EFI_SMM_SAVE_STATE_REGISTER_RBX, 0xFFFFFFFF00000000ull | Address));

  SmiResult R = M.RaiseSwSmi(0xE0, 2);
  ASSERT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS}) << R.Fault;
  const Variable *V = M.Variables().Find(u"MovraBarHMBXCTL", guids::kSmmVariable);
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(V->Attributes, 6u);
  EXPECT_EQ(V->Data, (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(M.Memory().Read32(Address + 20), 0u);
  EXPECT_EQ(M.SmmPoolStats().Outstanding, 2u); // the two SMRAM map copies only

  // Scenarios name faults by these names: every service the module reached
  // must be one of them, and one that passes a protocol must be known to, or
  // a fault aimed at that protocol would be refused.
  M.SignalEndOfDxe();
  M.CallRequestOperation(false, false, 0);
  for (const ServiceCall &C : M.ServiceCalls()) {
    EXPECT_TRUE(IsKnownService(C.Service)) << C.Service;
    EXPECT_TRUE(C.Protocol.empty() || ServiceNamesProtocol(C.Service)) << C.Service << " " << C.Protocol;
  }
}

TEST(Module, RefusedBlockChangesNoMemory) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  // The block's last bytes overlap SMRAM.
  const uint64_t Address = PhysicalMemory::kSmramBase - 20;
  ASSERT_TRUE(M.SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, Address));
  MemorySnapshot Before = M.Memory().Snapshot();
  SmiResult R = M.RaiseSwSmi(0xE0, 0);
  EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER});
  EXPECT_TRUE(M.Memory().Diff(Before).empty()) << PhysicalMemory::Format(M.Memory().Diff(Before));
  EXPECT_TRUE(M.Variables().All().empty());
}

TEST(Module, ABlockOnTheOpenBusThatNothingWroteReadsAllOnes) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  // Outside RAM and SMRAM, and passed to the module untouched by the emulator.
  const uint64_t Address = PhysicalMemory::kRamEnd + 0x5000;
  ASSERT_TRUE(M.SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, Address));
  MemorySnapshot Before = M.Memory().Snapshot();
  SmiResult R = M.RaiseSwSmi(0xE0, 0);
  ASSERT_TRUE(R.Fault.empty()) << R.Fault;
  // Operation 0xFFFFFFFF stores nothing and hands the block back as it came.
  EXPECT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_TRUE(M.Variables().All().empty());
  EXPECT_TRUE(M.Memory().Diff(Before).empty()) << PhysicalMemory::Format(M.Memory().Diff(Before));
  EXPECT_EQ(M.Memory().Read32(Address + 20), 0xFFFFFFFFu);
}

TEST(Module, ADispatchProtocolWithoutInterfaceEndsInAContainedFault) {
  // A peer driver installs the software SMI dispatch protocol with no
  // interface: the entry calls through it, the machine records the fault and
  // refuses what follows.
  PlatformConfig Config;
  Config.Protocols.SwDispatch2 = false;
  Machine M(Config);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(M.Smm().Database().Install(&Handle, guids::kSmmSwDispatch2, nullptr), EFI_SUCCESS);
  EXPECT_EQ(M.Load(), EFI_ABORTED);
  ASSERT_TRUE(M.ModuleFault());
  EXPECT_NE(M.ModuleFault()->find("module fault: SIGSEGV"), std::string::npos) << *M.ModuleFault();
  EXPECT_NE(M.ModuleFault()->find("ZuldMovraSmm.so+0x"), std::string::npos) << *M.ModuleFault();
  EXPECT_EQ(M.SignalEndOfDxe(), EFI_ABORTED);
  EXPECT_FALSE(M.RaiseSwSmi(0xE0, 0).Ran);
}

TEST(Module, BufferCheckIsCallableDirectly) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  auto *Check = M.Symbol<SmmIsBufferOutsideSmmValidFn>("SmmIsBufferOutsideSmmValid");
  ASSERT_NE(Check, nullptr);
  BOOLEAN Inside = TRUE, Outside = FALSE;
  ASSERT_TRUE(M.Call([&] {
    Inside = Check(PhysicalMemory::kSmramBase, 1);
    Outside = Check(layout::kScratchBase, 36);
  }));
  EXPECT_EQ(Inside, 0);
  EXPECT_NE(Outside, 0);
}

} // namespace
} // namespace emu
