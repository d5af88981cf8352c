// A machine reset to a platform is the machine built on it: the module does
// the same there (statuses, service calls, console, pools, what it stores
// and reads), whichever platform and events came before.
#include "Machine/Machine.h"

#include <Protocol/MovraSmaConfigure.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace emu {
namespace {

struct Named {
  const char *Name;
  PlatformConfig Config;
};

std::vector<Named> Platforms() {
  std::vector<Named> All;
  All.push_back({"default", PlatformConfig()});
  PlatformConfig Narrow;
  Narrow.CpuHobMemorySpace = 46;
  Narrow.NumberOfCpus = 2;
  All.push_back({"two CPUs, 46 address bits", Narrow});
  PlatformConfig Silent;
  for (int I = 0; I < 4; ++I) {
    Silent.Board.CmosCells[0x7A + I] = 0; // no message level: the console says nothing
  }
  All.push_back({"a silent console", Silent});
  PlatformConfig Refusing;
  Refusing.Faults.Fail("gSmst->SmmAllocatePool", EFI_OUT_OF_RESOURCES, 2);
  All.push_back({"an SMM pool allocation fails at load", Refusing});
  PlatformConfig Quiet;
  Quiet.Board.Uarts[0].Presence = UartPresence::Absent;
  Quiet.Board.Uarts[1].Presence = UartPresence::Absent;
  All.push_back({"no UARTs", Quiet});
  return All;
}

// Everything the module did, as text.
std::string Play(Machine &M) {
  std::string Out;
  char Line[128];
  auto Add = [&](const char *What, EFI_STATUS S) {
    std::snprintf(Line, sizeof Line, "%s 0x%llx\n", What, static_cast<unsigned long long>(S));
    Out += Line;
  };
  Add("load", M.Load());
  Add("end of dxe", M.SignalEndOfDxe());
  Add("ready to lock", M.SignalReadyToLock());
  constexpr uint64_t kBlock = layout::kScratchBase + 0x40;
  MOVRA_SMA_CONFIGURE_REQUEST Block{};
  Block.Operation = MOVRA_SMA_CONFIGURE_OPERATION_STORE;
  Block.BarHmbxCtl = 0x12345678;
  M.Memory().Write(kBlock, &Block, sizeof Block);
  M.SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, kBlock);
  SmiResult Smi = M.RaiseSwSmi(MOVRA_SMA_CONFIGURE_SW_SMI_VALUE, 0);
  Out += "smi ran " + std::to_string(Smi.Ran) + " fault " + Smi.Fault + "\n";
  for (EFI_STATUS S : Smi.Statuses) {
    Add("  handler", S);
  }
  Out += "stores " + std::to_string(M.EventWrites().size()) + ", loads " + std::to_string(M.EventReads().size()) + ", buffer checks " +
         std::to_string(M.BufferChecks().size()) + "\n";
  ServiceCallResult Call = M.CallRequestOperation(false, false, 7);
  Add("request operation", Call.Status);
  Out += M.Services().FormatLog();
  for (const UartByte &B : M.Devices().Uart(0).Transcript()) {
    Out.push_back(char(B.Value));
  }
  Out += "\nSMM pool outstanding " + std::to_string(M.SmmPoolStats().Outstanding) + ", boot pool " +
         std::to_string(M.BootPoolStats().Outstanding) + ", problems " + std::to_string(M.PoolProblems().size()) + ", variables " +
         std::to_string(M.Variables().All().size()) + ", events " + std::to_string(M.Events()) + ", port and MMIO accesses " +
         std::to_string(M.Trace().Count()) + ", fault " + M.ModuleFault().value_or("") + "\n";
  return Out;
}

TEST(MachineReset, ResetToAPlatformDoesWhatAMachineBuiltOnItDoes) {
  const std::vector<Named> All = Platforms();
  std::vector<std::string> Fresh;
  for (const Named &P : All) {
    Machine M(P.Config);
    Fresh.push_back(Play(M));
  }
  // Each platform leaves its own mark, or the comparison below shows nothing.
  for (size_t I = 0; I < All.size(); ++I) {
    for (size_t J = I + 1; J < All.size(); ++J) {
      EXPECT_NE(Fresh[I], Fresh[J]) << All[I].Name << " and " << All[J].Name;
    }
  }
  // Each platform after another and after itself.
  std::vector<size_t> Order;
  for (size_t I = 0; I < All.size(); ++I) {
    Order.push_back(I);
  }
  for (size_t I = All.size(); I-- > 0;) {
    Order.push_back(I);
  }
  Machine M(All[Order[0]].Config);
  Play(M);
  for (size_t N = 1; N < Order.size(); ++N) {
    SCOPED_TRACE(std::string(All[Order[N]].Name) + " after " + All[Order[N - 1]].Name);
    M.Reset(All[Order[N]].Config);
    EXPECT_EQ(Play(M), Fresh[Order[N]]);
  }
}

} // namespace
} // namespace emu
