// The machine as a build without the x86 decoder makes it (the fuzzing
// engine's): the image is refused with the reason, and the host build of the
// module runs as ever, its stores logged without a decoder and the register
// window open bus to it, since nothing could carry a trapped access out.
#include "Driver/DriverFixture.h"
#include "Image/ImageLoader.h"

#include <Protocol/MovraSmaConfigure.h>

namespace emu::drivertest {
namespace {

constexpr uint64_t kBlockAddress = layout::kScratchBase + 0x3000;

TEST(NoDecoder, TheImageIsRefusedWithTheReason) {
  for (const char *Path : {"/nonexistent/ZuldMovraSmm.efi", ""}) {
    SCOPED_TRACE(*Path != '\0' ? "a named image" : "the build's own image");
    Machine M(PlatformConfig(), ModuleChoice::ShippedImage(Path));
    try {
      M.Load();
      ADD_FAILURE() << "the image loaded";
    } catch (const ImageRefused &E) {
      EXPECT_STREQ(E.what(), "this build has no x86 decoder: the image cannot be run");
    }
    EXPECT_FALSE(M.Loaded());
  }
}

TEST(NoDecoder, TheHostModuleStoresTheVariableAndItsStoresAreLogged) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  const Block Sent = MakeBlock(0, 0x11223344, 0xA5A5A5A5);
  SmiResult Result = RaiseWithBlock(M, kBlockAddress, Sent);
  ASSERT_TRUE(Result.Fault.empty()) << Result.Fault;
  EXPECT_EQ(Result.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(Hex(ReadBlock(M, kBlockAddress)), Hex(WithStatus(Sent, MOVRA_SMA_CONFIGURE_STATUS_SUCCESS)));
  const Variable *Stored = M.Variables().Find(kVariableName, kVariableVendor);
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Stored->Data, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));

  // Every logged store lies in the block, and the changed Status is among them.
  Block Logged = Sent;
  for (const writewatch::WriteRecord &W : M.EventWrites()) {
    ASSERT_GE(W.Address, kBlockAddress);
    ASSERT_LE(W.Address + W.Width, kBlockAddress + kBlockSize);
    std::memcpy(Logged.data() + (W.Address - kBlockAddress), &W.Value, W.Width);
  }
  EXPECT_EQ(Hex(Logged), Hex(WithStatus(Sent, MOVRA_SMA_CONFIGURE_STATUS_SUCCESS)));
}

TEST(NoDecoder, ABlockInTheRegisterWindowReadsAsOpenBus) {
  Machine M;
  ASSERT_EQ(M.Load(), EFI_SUCCESS);
  const uint64_t Window = M.Devices().WindowBase();
  ASSERT_NE(M.Devices().Window(), nullptr);
  if (!PhysicalMemory::IsEmulated(Window, kBlockSize)) {
    GTEST_SKIP() << "the window's addresses are the sanitizer's in this build";
  }
  ASSERT_TRUE(M.SetSavedRegister(1, EFI_SMM_SAVE_STATE_REGISTER_RBX, Window));
  SmiResult Result = M.RaiseSwSmi(kSwSmi, 1);
  ASSERT_TRUE(Result.Fault.empty()) << Result.Fault;
  // All ones: an operation other than 0, so nothing is stored and the block
  // goes back as it was read.
  EXPECT_EQ(Result.Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_EQ(M.Variables().Find(kVariableName, kVariableVendor), nullptr);
  Block Seen{};
  ASSERT_TRUE(M.ReadAsSeen(Window, Seen.data(), kBlockSize));
  Block Ones;
  Ones.fill(0xFF);
  EXPECT_EQ(Hex(Seen), Hex(Ones));
}

} // namespace
} // namespace emu::drivertest
