// The image's processor-facing instructions, run as machine code from SMRAM
// under the traps: each in/out form reaches the I/O bus with its width and
// value and leaves the rest of RAX as the processor would; loads and stores
// to the register window reach the device; cli/sti, int3 and cpuid reach the
// emulated processor; anything else faults into the guard.
#include "Image/ImageLoader.h"
#include "Image/ImageTraps.h"
#include "Machine/Machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <vector>

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;

// A page of SMRAM holding Code, executable while it lives.
class CodePage {
public:
  CodePage(Machine &M, const Bytes &Code) : mPool(M.Smm().SmmPool()), mBase(mPool.AllocatePages(1)) {
    std::memcpy(reinterpret_cast<void *>(mBase), Code.data(), Code.size());
    mprotect(reinterpret_cast<void *>(mBase), 0x1000, PROT_READ | PROT_EXEC);
  }
  ~CodePage() {
    mprotect(reinterpret_cast<void *>(mBase), 0x1000, PROT_READ | PROT_WRITE);
    mPool.FreePages(mBase);
  }
  uint64_t Base() const { return mBase; }

private:
  Pool &mPool;
  uint64_t mBase;
};

// Runs Code as void (uint64_t *Out, uint64_t Address) under the traps.
struct CodeRun {
  GuardOutcome Outcome;
  uint64_t Out = 0;
  uint64_t Code = 0;
};

CodeRun RunCode(Machine &M, const Bytes &Code, uint64_t Address = 0) {
  CodePage Page(M, Code);
  ImageTraps Traps(*M.Cpu().Port(), Page.Base(), Page.Base() + 0x1000);
  if (M.Devices().Window() != nullptr && M.Memory().ProtectForTraps(M.Devices().WindowBase(), RegisterWindow::kSize)) {
    Traps.AddMmio(M.Devices().WindowBase(), RegisterWindow::kSize);
  }
  CodeRun R;
  R.Code = Page.Base();
  auto *Fn = reinterpret_cast<void (*)(uint64_t *, uint64_t)>(Page.Base());
  R.Outcome = Guarded([&] { Fn(&R.Out, Address); });
  M.Memory().ReleaseTraps();
  return R;
}

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const Bytes &P : Parts) {
    All.insert(All.end(), P.begin(), P.end());
  }
  return All;
}

Bytes MovRax(uint64_t Value) {
  Bytes B{0x48, 0xB8};
  for (int I = 0; I < 8; ++I) {
    B.push_back(uint8_t(Value >> (8 * I)));
  }
  return B;
}

const Bytes kStoreRaxRet{0x48, 0x89, 0x07, 0xC3}; // mov [rdi], rax; ret
constexpr uint64_t kPreset = 0x1122334455667788ull;

TEST(ImageTraps, EveryPortFormReachesTheBusWithItsWidthAndKeepsTheRestOfRax) {
  struct Row {
    const char *Form;
    Bytes Instruction;
    AccessKind Kind;
    uint8_t Width;
    uint16_t Port;
    uint32_t Value; // on the bus
    uint64_t Rax;   // afterwards
  };
  // Ports 0x80 and 0x600 are unclaimed: reads float high, writes are dropped.
  const Row Rows[] = {
      {"in al, imm8", {0xE4, 0x80}, AccessKind::IoRead, 1, 0x80, 0xFF, 0x11223344556677FFull},
      {"in ax, imm8", {0x66, 0xE5, 0x80}, AccessKind::IoRead, 2, 0x80, 0xFFFF, 0x112233445566FFFFull},
      {"in eax, imm8", {0xE5, 0x80}, AccessKind::IoRead, 4, 0x80, 0xFFFFFFFF, 0xFFFFFFFFull},
      {"in al, dx", {0xEC}, AccessKind::IoRead, 1, 0x600, 0xFF, 0x11223344556677FFull},
      {"in ax, dx", {0x66, 0xED}, AccessKind::IoRead, 2, 0x600, 0xFFFF, 0x112233445566FFFFull},
      {"in eax, dx", {0xED}, AccessKind::IoRead, 4, 0x600, 0xFFFFFFFF, 0xFFFFFFFFull},
      {"out imm8, al", {0xE6, 0x80}, AccessKind::IoWrite, 1, 0x80, 0x88, kPreset},
      {"out imm8, ax", {0x66, 0xE7, 0x80}, AccessKind::IoWrite, 2, 0x80, 0x7788, kPreset},
      {"out imm8, eax", {0xE7, 0x80}, AccessKind::IoWrite, 4, 0x80, 0x55667788, kPreset},
      {"out dx, al", {0xEE}, AccessKind::IoWrite, 1, 0x600, 0x88, kPreset},
      {"out dx, ax", {0x66, 0xEF}, AccessKind::IoWrite, 2, 0x600, 0x7788, kPreset},
      {"out dx, eax", {0xEF}, AccessKind::IoWrite, 4, 0x600, 0x55667788, kPreset},
      {"in eax, imm8 with 66 and REX.W", {0x66, 0x48, 0xE5, 0x80}, AccessKind::IoRead, 4, 0x80, 0xFFFFFFFF, 0xFFFFFFFFull},
      {"out dx, eax with 66 and REX.W", {0x66, 0x48, 0xEF}, AccessKind::IoWrite, 4, 0x600, 0x55667788, kPreset},
  };
  for (const Row &R : Rows) {
    Machine M;
    M.Trace().Enable(true);
    Bytes Code = Concat({MovRax(kPreset), {0x66, 0xBA, 0x00, 0x06}, R.Instruction, kStoreRaxRet});
    CodeRun Got = RunCode(M, Code);
    ASSERT_TRUE(Got.Outcome.Returned()) << R.Form << ": " << Got.Outcome.Description;
    EXPECT_EQ(Got.Out, R.Rax) << R.Form;
    ASSERT_EQ(M.Trace().Records().size(), 1u) << R.Form;
    const AccessRecord &A = M.Trace().Records()[0];
    EXPECT_EQ(A.Kind, R.Kind) << R.Form;
    EXPECT_EQ(A.Width, R.Width) << R.Form;
    EXPECT_EQ(A.Address, R.Port) << R.Form;
    EXPECT_EQ(A.Value, R.Value) << R.Form;
  }
}

TEST(ImageTraps, TrappedPortsReachTheDeviceModels) {
  PlatformConfig Config;
  Config.Board.CmosCells[0x6F] = 0x04;
  Machine M(Config);
  // mov al, 0x6F; out 0x70, al; in al, 0x71; movzx eax, al
  Bytes Code = Concat({{0xB0, 0x6F, 0xE6, 0x70, 0xE4, 0x71, 0x0F, 0xB6, 0xC0}, kStoreRaxRet});
  CodeRun Got = RunCode(M, Code);
  ASSERT_TRUE(Got.Outcome.Returned()) << Got.Outcome.Description;
  EXPECT_EQ(Got.Out, 0x04u);
}

TEST(ImageTraps, WindowLoadsAndStoresReachTheDeviceWithWidthAndValue) {
  Machine M;
  M.Trace().Enable(true);
  const uint64_t Mirror = M.Devices().WindowBase() + RegisterWindow::kRangeMirrorOffset;
  // rsi = the mirror. mov ecx, 0xCAFE0042; mov [rsi], ecx; mov eax, [rsi];
  // mov [rdi], rax; mov dword [rsi], 0x00A1B2C3; movzx eax, byte [rsi]; ...
  Bytes Code = {0xB9, 0x42, 0x00, 0xFE, 0xCA, 0x89, 0x0E, 0x8B, 0x06, 0x48, 0x89,
                0x07, 0xC7, 0x06, 0xC3, 0xB2, 0xA1, 0x00, 0x0F, 0xB6, 0x06, 0xC3};
  CodeRun Got = RunCode(M, Code, Mirror);
  ASSERT_TRUE(Got.Outcome.Returned()) << Got.Outcome.Description;
  EXPECT_EQ(Got.Out, 0xCAFE0042u);
  EXPECT_EQ(M.Devices().Window()->RangeMirror(), 0x00A1B2C3u);
  const std::vector<AccessRecord> &T = M.Trace().Records();
  ASSERT_EQ(T.size(), 4u);
  const std::pair<AccessKind, uint32_t> Want[] = {{AccessKind::MmioWrite, 0xCAFE0042},
                                                  {AccessKind::MmioRead, 0xCAFE0042},
                                                  {AccessKind::MmioWrite, 0x00A1B2C3},
                                                  {AccessKind::MmioRead, 0xC3}};
  for (size_t I = 0; I < 4; ++I) {
    EXPECT_EQ(T[I].Kind, Want[I].first) << I;
    EXPECT_EQ(T[I].Address, Mirror) << I;
    EXPECT_EQ(T[I].Value, Want[I].second) << I;
    EXPECT_EQ(T[I].Width, I == 3 ? 1 : 4) << I;
  }

  // movsx widens what the device answered with its sign: mov word [rsi],
  // 0x8001; movsx rax, word [rsi]; mov [rdi], rax; ret
  CodeRun Signed = RunCode(M, {0x66, 0xC7, 0x06, 0x01, 0x80, 0x48, 0x0F, 0xBF, 0x06, 0x48, 0x89, 0x07, 0xC3}, Mirror);
  ASSERT_TRUE(Signed.Outcome.Returned()) << Signed.Outcome.Description;
  EXPECT_EQ(Signed.Out, 0xFFFFFFFFFFFF8001ull);
}

// The two mirrors preset to values a test can tell apart.
PlatformConfig WithMirrors() {
  PlatformConfig Config;
  Config.Board.RangeMirror = 0x11111111;
  Config.Board.EnableMirror = 0x22222222;
  return Config;
}

// A block copy's word loop: a quadword reaches the 32-bit registers as two
// dword accesses, the low half first, on load and on store.
TEST(ImageTraps, WindowQuadwordsAreTwoDwordAccessesLowFirst) {
  Machine M(WithMirrors());
  M.Trace().Enable(true);
  const uint64_t Mirror = M.Devices().WindowBase() + RegisterWindow::kRangeMirrorOffset;
  // mov rax, [rsi]; mov [rdi], rax; mov rcx, 0x4444444433333333; mov [rsi], rcx; ret
  Bytes Code = {0x48, 0x8B, 0x06, 0x48, 0x89, 0x07, 0x48, 0xB9, 0x33, 0x33, 0x33, 0x33, 0x44, 0x44, 0x44, 0x44, 0x48, 0x89, 0x0E, 0xC3};
  CodeRun Got = RunCode(M, Code, Mirror);
  ASSERT_TRUE(Got.Outcome.Returned()) << Got.Outcome.Description;
  EXPECT_EQ(Got.Out, 0x2222222211111111u);
  EXPECT_EQ(M.Devices().Window()->RangeMirror(), 0x33333333u);
  EXPECT_EQ(M.Devices().Window()->EnableMirror(), 0x44444444u);
  struct Access {
    AccessKind Kind;
    uint64_t Address;
    uint32_t Value;
  };
  const Access Want[] = {{AccessKind::MmioRead, Mirror, 0x11111111},
                         {AccessKind::MmioRead, Mirror + 4, 0x22222222},
                         {AccessKind::MmioWrite, Mirror, 0x33333333},
                         {AccessKind::MmioWrite, Mirror + 4, 0x44444444}};
  const std::vector<AccessRecord> &T = M.Trace().Records();
  ASSERT_EQ(T.size(), 4u);
  for (size_t I = 0; I < 4; ++I) {
    EXPECT_EQ(T[I].Kind, Want[I].Kind) << I;
    EXPECT_EQ(T[I].Address, Want[I].Address) << I;
    EXPECT_EQ(T[I].Value, Want[I].Value) << I;
    EXPECT_EQ(T[I].Width, 4) << I;
  }
  EXPECT_TRUE(M.Devices().Window()->Notes().Empty());
}

Bytes MovImm64(uint8_t Register, uint64_t Value) {
  Bytes B = MovRax(Value);
  B[1] = uint8_t(0xB8 + Register);
  return B;
}

// A block copy by string instruction: rep movsd out of the window into
// SMRAM, then rep stosd into it, one device access an element.
TEST(ImageTraps, WindowStringCopiesReachTheDeviceElementByElement) {
  Machine M(WithMirrors());
  M.Trace().Enable(true);
  const uint64_t Mirror = M.Devices().WindowBase() + RegisterWindow::kRangeMirrorOffset;
  const uint64_t Buffer = M.Smm().SmmPool().AllocatePages(1);
  ASSERT_NE(Buffer, 0u);
  const Bytes Code = Concat({MovImm64(7, Buffer),
                             {0xB9, 0x02, 0x00, 0x00, 0x00, 0xF3, 0xA5}, // mov ecx, 2; rep movsd
                             MovImm64(7, Mirror),
                             {0xB8, 0x33, 0x33, 0x33, 0x33, 0xB9, 0x02, 0x00, 0x00, 0x00, 0xF3, 0xAB, 0xC3}}); // ...; rep stosd; ret
  CodeRun Got = RunCode(M, Code, Mirror);
  ASSERT_TRUE(Got.Outcome.Returned()) << Got.Outcome.Description;
  uint32_t Copied[2];
  std::memcpy(Copied, reinterpret_cast<const void *>(Buffer), sizeof Copied);
  EXPECT_EQ(Copied[0], 0x11111111u);
  EXPECT_EQ(Copied[1], 0x22222222u);
  EXPECT_EQ(M.Devices().Window()->RangeMirror(), 0x33333333u);
  EXPECT_EQ(M.Devices().Window()->EnableMirror(), 0x33333333u);
  const std::vector<AccessRecord> &T = M.Trace().Records();
  ASSERT_EQ(T.size(), 4u);
  const AccessKind Kinds[] = {AccessKind::MmioRead, AccessKind::MmioRead, AccessKind::MmioWrite, AccessKind::MmioWrite};
  for (size_t I = 0; I < 4; ++I) {
    EXPECT_EQ(T[I].Kind, Kinds[I]) << I;
    EXPECT_EQ(T[I].Address, Mirror + 4 * (I % 2)) << I;
  }
  M.Smm().SmmPool().FreePages(Buffer);

  // Into watched RAM during an event: the elements land and are logged as
  // the module's stores.
  M.Memory().BeginEvent(1);
  const Bytes IntoRam = Concat({MovImm64(7, layout::kScratchBase), {0xB9, 0x02, 0x00, 0x00, 0x00, 0xF3, 0xA5, 0xC3}});
  Got = RunCode(M, IntoRam, Mirror);
  M.Memory().EndEvent();
  ASSERT_TRUE(Got.Outcome.Returned()) << Got.Outcome.Description;
  EXPECT_EQ(M.Memory().Read32(layout::kScratchBase + 4), 0x33333333u);
  if (PhysicalMemory::SeesUnchangedWrites()) {
    std::vector<writewatch::WriteRecord> Log = M.Memory().EventWrites();
    ASSERT_EQ(Log.size(), 2u);
    EXPECT_EQ(Log[1].Address, layout::kScratchBase + 4);
    EXPECT_EQ(Log[1].Width, 4);
    EXPECT_EQ(Log[1].Value, 0x33333333u);
  }
}

TEST(ImageTraps, InterruptFlagAndBreakpointReachTheProcessor) {
  Machine M;
  M.Trace().Enable(true);
  CodeRun On = RunCode(M, {0xFB, 0xC3});
  ASSERT_TRUE(On.Outcome.Returned()) << On.Outcome.Description;
  EXPECT_TRUE(M.Cpu().InterruptsEnabled());
  ASSERT_TRUE(RunCode(M, {0xFA, 0xC3}).Outcome.Returned());
  EXPECT_FALSE(M.Cpu().InterruptsEnabled());
  ASSERT_EQ(M.Trace().Records().size(), 2u);
  EXPECT_EQ(M.Trace().Records()[0].Kind, AccessKind::InterruptFlag);

  // int3, then execution goes on: the store after it still happens.
  CodeRun Break = RunCode(M, Concat({{0xCC}, MovRax(7), kStoreRaxRet}));
  ASSERT_TRUE(Break.Outcome.Returned()) << Break.Outcome.Description;
  EXPECT_EQ(Break.Out, 7u);
  ASSERT_EQ(M.Breakpoints().size(), 1u);
  EXPECT_EQ(M.Breakpoints()[0].ReturnAddress, Break.Code + 1);
}

TEST(ImageTraps, CpuidAnswersFromTheMachineWhereTheKernelMakesItFault) {
  if (!ImageTraps::CpuidFaulting()) {
    GTEST_SKIP() << "this kernel cannot make cpuid fault; the image would read the host's answers";
  }
  PlatformConfig Config;
  Config.Cpuid.SetPhysicalAddressBits(36);
  // push rbx; xor ecx, ecx; mov eax, 0x80000008; cpuid; pop rbx
  Bytes Code = Concat({{0x53, 0x31, 0xC9, 0xB8, 0x08, 0x00, 0x00, 0x80, 0x0F, 0xA2, 0x5B}, kStoreRaxRet});
  Machine M(Config);
  CodeRun Got = RunCode(M, Code);
  ASSERT_TRUE(Got.Outcome.Returned()) << Got.Outcome.Description;
  EXPECT_EQ(Got.Out & 0xFF, 36u);
}

TEST(ImageTraps, TheImageReadsTheEmulatedInterruptFlagNotTheHostOne) {
  if (LoadedImage::DefaultPath().empty()) {
    GTEST_SKIP() << "this build makes no image";
  }
  Machine M(PlatformConfig(), ModuleChoice::ShippedImage());
  auto *Get = M.Symbol<BOOLEAN EFIAPI()>("GetInterruptState");
  auto *Enable = M.Symbol<VOID EFIAPI()>("EnableInterrupts");
  ASSERT_NE(Get, nullptr);
  ASSERT_NE(Enable, nullptr);
  BOOLEAN Before = TRUE;
  BOOLEAN After = FALSE;
  ASSERT_TRUE(M.Call([&] {
    Before = Get();
    Enable();
    After = Get();
  }));
  // SMM is entered with interrupts off; a user-mode pushfq alone would say on.
  EXPECT_FALSE(Before);
  EXPECT_TRUE(After);
}

TEST(ImageTraps, OtherFaultsInImageCodeAreContainedAndReported) {
  struct Row {
    const char *What;
    Bytes Code;
    const char *Reported;
  };
  const Row Rows[] = {
      {"a bad pointer", {0x8B, 0x04, 0x25, 0x08, 0x00, 0x00, 0x00, 0xC3}, "SIGSEGV reading 0x8"},
      {"a privileged instruction (hlt)", {0xF4, 0xC3}, "SIGSEGV"},
      {"a 128-bit load from the window (movdqu xmm0, [rsi])", {0xF3, 0x0F, 0x6F, 0x06, 0xC3}, "SIGSEGV reading 0xfd"},
      {"an add into the window, which no plain access carries", {0x01, 0x06, 0xC3}, "SIGSEGV"},
      {"ud2", {0x0F, 0x0B, 0xC3}, "SIGILL"},
  };
  for (const Row &R : Rows) {
    Machine M;
    CodeRun Got = RunCode(M, R.Code, M.Devices().WindowBase());
    EXPECT_EQ(Got.Outcome.What, GuardOutcome::Kind::Fault) << R.What;
    EXPECT_NE(Got.Outcome.Description.find(R.Reported), std::string::npos) << R.What << ": " << Got.Outcome.Description;
  }
}

} // namespace
} // namespace emu
