// The compiler's hooks in the host module, through the module's own SetMem
// and CopyMem run as an event: each access to normal RAM or the open bus is
// logged with its bytes, unchanged values included, and nothing in SMRAM; a
// store's value is the module's even when the emulator writes the same bytes
// before the module's next access. Only for a module built with the hooks.
#include "Core/Guids.h"
#include "Core/MemoryLayout.h"
#include "Machine/Machine.h"
#include "Memory/AccessHooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace emu {
namespace {

using SetMemFn = VOID *EFIAPI(VOID *, UINTN, UINT8);
using CopyMemFn = VOID *EFIAPI(VOID *, const VOID *, UINTN);
// Byte by byte, what the records of one kind say was loaded or stored.
using Bytes = std::map<uint64_t, uint8_t>;

constexpr uint64_t kRam = layout::kScratchBase + 0x3000;
constexpr uint64_t kOpenBus = 0x30005000;
constexpr uint64_t kSmram = layout::kSmmCaller;

Bytes Logged(uint8_t Kind) {
  Bytes Out;
  for (const hooks::AccessRecord &R : hooks::Records()) {
    for (uint8_t I = 0; R.Kind == Kind && I < R.Width; ++I) {
      Out[R.Address + I] = uint8_t(R.Value >> (8 * I));
    }
  }
  return Out;
}

Bytes Filled(uint64_t Address, uint8_t Value, size_t Length) {
  Bytes Out;
  for (size_t I = 0; I < Length; ++I) {
    Out[Address + I] = Value;
  }
  return Out;
}

struct AccessHooks : ::testing::Test {
  Machine M;
  SetMemFn *SetMem = nullptr;
  CopyMemFn *CopyMem = nullptr;
  hooks::Kinds ChosenBefore = hooks::Chosen();

  void SetUp() override {
    hooks::Choose(hooks::kLoads | hooks::kStores);
    M.Open();
    if ((hooks::Compiled() & hooks::kStores) == 0) {
      GTEST_SKIP() << "this module was built without the store hooks";
    }
    SetMem = M.Symbol<SetMemFn>("SetMem");
    CopyMem = M.Symbol<CopyMemFn>("CopyMem");
    ASSERT_TRUE(SetMem != nullptr && CopyMem != nullptr);
  }
  void TearDown() override { hooks::Choose(ChosenBefore); }
};

TEST_F(AccessHooks, StoresOutsideSmramAreLoggedWithTheirBytes) {
  struct Row {
    const char *Name;
    uint64_t Address;
    size_t Length;
    bool AlreadyThere; // the bytes hold the value before the store
    Bytes Expected;
  };
  const Row Rows[] = {
      {"normal RAM", kRam, 5, false, Filled(kRam, 0xA5, 5)},
      {"normal RAM, unchanged", kRam, 5, true, Filled(kRam, 0xA5, 5)},
      {"open bus, first touch", kOpenBus, 3, false, Filled(kOpenBus, 0xA5, 3)},
      {"from RAM's end into the open bus", layout::kRamEnd - 2, 4, false, Filled(layout::kRamEnd - 2, 0xA5, 4)},
      {"SMRAM", kSmram, 5, false, {}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    std::vector<uint8_t> Initial(R.Length, R.AlreadyThere ? 0xA5 : 0x00);
    M.Memory().Write(R.Address, Initial.data(), Initial.size());
    ASSERT_TRUE(M.Call([&] { SetMem(reinterpret_cast<VOID *>(R.Address), R.Length, 0xA5); }));
    EXPECT_EQ(Logged(HOST_ACCESS_STORE), R.Expected);
    Bytes FromMachine;
    for (const writewatch::WriteRecord &W : M.EventWrites()) {
      for (uint8_t I = 0; I < W.Width; ++I) {
        FromMachine[W.Address + I] = uint8_t(W.Value >> (8 * I));
      }
    }
    EXPECT_EQ(FromMachine, R.Expected) << "the machine's store log is the hooks'";
  }
}

TEST_F(AccessHooks, AStoreKeepsTheModulesValueWhenTheEmulatorWritesTheBytesNext) {
  const uint64_t Overwrite = 0x2222222222222222;
  // A service's out-parameter over the module's last store, and the back door.
  ASSERT_TRUE(M.Call([&] {
    SetMem(reinterpret_cast<VOID *>(kRam), 8, 0x11);
    M.SystemTable()->BootServices->LocateProtocol(const_cast<EFI_GUID *>(&guids::kSmmBase2), nullptr, reinterpret_cast<VOID **>(kRam));
  }));
  EXPECT_EQ(Logged(HOST_ACCESS_STORE), Filled(kRam, 0x11, 8));
  EXPECT_NE(*reinterpret_cast<const uint8_t *>(kRam), 0x11) << "the service wrote its out-parameter";

  ASSERT_TRUE(M.Call([&] {
    SetMem(reinterpret_cast<VOID *>(kRam), 8, 0x11);
    M.Memory().Write(kRam, &Overwrite, sizeof Overwrite);
  }));
  EXPECT_EQ(Logged(HOST_ACCESS_STORE), Filled(kRam, 0x11, 8));
}

TEST_F(AccessHooks, LoadsAreLoggedWhenChosen) {
  if ((hooks::Compiled() & hooks::kLoads) == 0) {
    GTEST_SKIP() << "this module was built without the load hooks";
  }
  const uint8_t Source[4] = {1, 2, 3, 4};
  M.Memory().Write(kRam, Source, sizeof Source);
  auto CopyToSmram = [&] { CopyMem(reinterpret_cast<VOID *>(kSmram), reinterpret_cast<const VOID *>(kRam), sizeof Source); };

  ASSERT_TRUE(M.Call(CopyToSmram));
  EXPECT_EQ(Logged(HOST_ACCESS_LOAD), (Bytes{{kRam, 1}, {kRam + 1, 2}, {kRam + 2, 3}, {kRam + 3, 4}}));
  EXPECT_TRUE(Logged(HOST_ACCESS_STORE).empty());

  hooks::Choose(hooks::kStores);
  ASSERT_TRUE(M.Call(CopyToSmram));
  EXPECT_TRUE(hooks::Records().empty());
}

} // namespace
} // namespace emu
