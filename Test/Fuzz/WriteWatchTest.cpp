// The fuzz targets' write watch, input after input on one machine: a store
// anywhere outside what the input may write is caught (the module's into
// RAM or the open bus from the store log; any into SMRAM's tables or the
// image's pages from the pages written since Begin), and a store made before
// Begin, or put back since, is not held against the next input.
#include "SwSmiCase.h"
#include "WriteWatch.h"

#include "Core/MemoryLayout.h"
#include "Machine/Machine.h"

#include <Protocol/MovraSmaConfigure.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace {

using namespace emu;
using fuzz::Span;

constexpr uint64_t kScratchBlock = layout::kScratchBase + 0x100;
constexpr uint64_t kBusBlock = 0x00100000; // no RAM there: open bus, in every build

class WriteWatchTest : public ::testing::Test {
protected:
  void SetUp() override {
    M = std::make_unique<Machine>(fuzz::SwSmiPlatform(false));
    ASSERT_EQ(M->Load(), EFI_SUCCESS);
    ASSERT_EQ(M->SignalEndOfDxe(), EFI_SUCCESS);
    ASSERT_EQ(M->SignalReadyToLock(), EFI_SUCCESS);
    Watch = std::make_unique<fuzz::WriteWatch>(*M);
  }

  // One quiet software SMI naming Ebx (0: nothing), after Plant, which runs
  // between Begin and the SMI.
  template <class Fn> EFI_STATUS Input(uint32_t Ebx, Fn &&Plant) {
    Watch->Begin();
    Plant();
    M->SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, Ebx);
    SmiResult R = M->RaiseSwSmi(MOVRA_SMA_CONFIGURE_SW_SMI_VALUE, 0);
    EXPECT_TRUE(R.Ran);
    EXPECT_EQ(R.Statuses.size(), 1u);
    return R.Statuses.empty() ? EFI_ABORTED : R.Statuses[0];
  }

  static bool Names(const std::vector<MemoryChange> &Changes, uint64_t Address) {
    for (const MemoryChange &C : Changes) {
      if (Address >= C.Address && Address - C.Address < C.After.size()) {
        return true;
      }
    }
    return false;
  }

  std::unique_ptr<Machine> M;
  std::unique_ptr<fuzz::WriteWatch> Watch;
};

TEST_F(WriteWatchTest, EveryStoreIntoTheTablesOrTheImagePagesIsCaughtOnceAndOnlyThere) {
  const struct {
    const char *Where;
    uint64_t Address;
  } kPlants[] = {
      {"the SMST", layout::kSmst + 0x10},
      {"the save-state arrays", layout::kSaveStateArrays + 8},
      {"a peer protocol", layout::kSmmVariable + 4},
      {"the software-SMI contexts", layout::kSwRegisterContexts + 0x20},
      {"another driver's data", layout::kSmmCaller},
      {"the tokens", layout::kSmmTokens + 0xFFF},
      {"the image's first page", layout::kSmmImage},
      {"the image's middle", layout::kSmmImage + 0x41234},
      {"the image's last byte", layout::kSmmImageEnd - 1},
  };
  // Quiet inputs first: the SMM core's own writes are no one's stray store.
  for (int Round = 0; Round < 3; ++Round) {
    EXPECT_EQ(Input(0, [] {}), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Watch->WrittenOutside({}).empty()) << fuzz::FormatChanges(Watch->WrittenOutside({}));
    Watch->Release({0, 0});
  }
  for (const auto &P : kPlants) {
    SCOPED_TRACE(P.Where);
    auto *Byte = reinterpret_cast<volatile uint8_t *>(P.Address);
    const uint8_t Was = *Byte;
    Input(0, [&] { *Byte = uint8_t(Was ^ 0x5A); });
    std::vector<MemoryChange> Caught = Watch->WrittenOutside({});
    ASSERT_EQ(Caught.size(), 1u) << fuzz::FormatChanges(Caught);
    EXPECT_EQ(Caught[0].Address, P.Address);
    ASSERT_EQ(Caught[0].Before.size(), 1u);
    EXPECT_EQ(Caught[0].Before[0], Was);
    EXPECT_TRUE(Watch->WrittenOutside({{P.Address, 1}}).empty());
    Watch->Release({0, 0});
    // Left in place, it is the next input's starting point; put back, too.
    Input(0, [] {});
    EXPECT_TRUE(Watch->WrittenOutside({}).empty()) << fuzz::FormatChanges(Watch->WrittenOutside({}));
    Watch->Release({0, 0});
    *Byte = Was;
    Input(0, [] {});
    EXPECT_TRUE(Watch->WrittenOutside({}).empty()) << fuzz::FormatChanges(Watch->WrittenOutside({}));
    Watch->Release({0, 0});
  }
}

TEST_F(WriteWatchTest, TheModulesStoresIntoRamAndTheOpenBusAreCaughtOutsideTheBlock) {
  for (uint64_t Block : {kScratchBlock, kBusBlock}) {
    SCOPED_TRACE(Block);
    uint8_t Request[sizeof(MOVRA_SMA_CONFIGURE_REQUEST)] = {};
    Request[20] = 0xEE; // the Status the handler overwrites
    EFI_STATUS Status = Input(uint32_t(Block), [&] { ASSERT_TRUE(M->Memory().Write(Block, Request, sizeof Request)); });
    ASSERT_EQ(Status, EFI_SUCCESS);
    std::vector<MemoryChange> Caught = Watch->WrittenOutside({});
    EXPECT_TRUE(Names(Caught, Block + offsetof(MOVRA_SMA_CONFIGURE_REQUEST, Status))) << fuzz::FormatChanges(Caught);
    EXPECT_TRUE(Watch->WrittenOutside({{Block, sizeof Request}}).empty());
    Watch->Release({Block, sizeof Request});
  }
}

} // namespace
