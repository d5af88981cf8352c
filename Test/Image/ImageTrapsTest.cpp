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
  uint64_t RanOn = 0; // instructions carried out past a trap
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
  R.RanOn = Traps.RanOn();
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

// The code after a trap, carried out by the traps, ends as the processor
// would have left it: each row runs once behind a trapped out and once
// behind a nop the processor runs itself, from the same registers, and
// every general register, the status flags and the memory it wrote agree.
TEST(ImageTraps, CodeRunOnPastATrapEndsAsTheProcessorLeavesIt) {
  struct Row {
    const char *Form;
    Bytes Code;
  };
  const Row Rows[] = {
      {"add rax, rbx", {0x48, 0x01, 0xd8}},
      {"add eax, 0x7fffffff", {0x05, 0xff, 0xff, 0xff, 0x7f}},
      {"cmp rax, rbx; adc cx, dx", {0x48, 0x39, 0xd8, 0x66, 0x11, 0xd1}},
      {"sub r8b, r9b", {0x45, 0x28, 0xc8}},
      {"cmp rbx, rax; sbb r10d, r11d", {0x48, 0x39, 0xc3, 0x45, 0x19, 0xda}},
      {"and rax, -16; or r12, r13", {0x48, 0x83, 0xe0, 0xf0, 0x4d, 0x09, 0xec}},
      {"xor r13d, 0x55; test bh, ah", {0x41, 0x83, 0xf5, 0x55, 0x84, 0xe7}},
      {"cmp al, 0x80", {0x3c, 0x80}},
      {"shl rax, 5; shr ecx, cl", {0x48, 0xc1, 0xe0, 0x05, 0xd3, 0xe9}},
      {"sar dx, cl; rol r9b, 3", {0x66, 0xd3, 0xfa, 0x41, 0xc0, 0xc1, 0x03}},
      {"ror r10, cl", {0x49, 0xd3, 0xca}},
      {"shl r11d, cl", {0x41, 0xd3, 0xe3}},
      {"inc r11w", {0x66, 0x41, 0xff, 0xc3}},
      {"dec bl", {0xfe, 0xcb}},
      {"neg rax; not ecx", {0x48, 0xf7, 0xd8, 0xf7, 0xd1}},
      {"neg r12b", {0x41, 0xf6, 0xdc}},
      {"lea rax, [rbx+rcx*4+0x10]; lea edx, [rbx-1]", {0x48, 0x8d, 0x44, 0x8b, 0x10, 0x8d, 0x53, 0xff}},
      {"movzx eax, bh; movsx rcx, dl", {0x0f, 0xb6, 0xc7, 0x48, 0x0f, 0xbe, 0xca}},
      {"movsxd rdx, ecx; movzx r8d, r9w", {0x48, 0x63, 0xd1, 0x45, 0x0f, 0xb7, 0xc1}},
      {"mov ah, 0x12; mov r9d, ebx; mov r10, -2", {0xb4, 0x12, 0x41, 0x89, 0xd9, 0x49, 0xc7, 0xc2, 0xfe, 0xff, 0xff, 0xff}},
      {"cmp rax, rbx; cmovb rax, rbx; cmovge ecx, edx", {0x48, 0x39, 0xd8, 0x48, 0x0f, 0x42, 0xc3, 0x0f, 0x4d, 0xca}},
      {"cmp ecx, edx; setbe al; setl ah; setp r8b", {0x39, 0xd1, 0x0f, 0x96, 0xc0, 0x0f, 0x9c, 0xc4, 0x41, 0x0f, 0x9a, 0xc0}},
      {"cmp rax, rbx; jl 1f; mov ecx, 1; 1: inc rdx; cmp dl, 3; ja 2f; jmp 3f; 2: not rbx; 3: nop",
       {0x48, 0x39, 0xd8, 0x7c, 0x05, 0xb9, 0x01, 0x00, 0x00, 0x00, 0x48, 0xff, 0xc2, 0x80,
        0xfa, 0x03, 0x77, 0x02, 0xeb, 0x03, 0x48, 0xf7, 0xd3, 0x90}},
      {"push rbx; push 0x1234; pop rcx; pop rdx", {0x53, 0x68, 0x34, 0x12, 0x00, 0x00, 0x59, 0x5a}},
      {"call 1f; jmp 2f; 1: add rax, rbx; ret; 2: nop", {0xe8, 0x02, 0x00, 0x00, 0x00, 0xeb, 0x04, 0x48, 0x01, 0xd8, 0xc3, 0x90}},
      {"mov [rsi+200], rax; add qword ptr [rsi+200], rbx; mov rcx, [rsi+200]",
       {0x48, 0x89, 0x86, 0xc8, 0x00, 0x00, 0x00, 0x48, 0x01, 0x9e, 0xc8, 0x00, 0x00, 0x00, 0x48, 0x8b, 0x8e, 0xc8, 0x00, 0x00, 0x00}},
      {"mov dword ptr [rsi+208], -1; inc dword ptr [rsi+208]; cmp byte ptr [rsi+200], 5; setz byte ptr [rsi+216]",
       {0xc7, 0x86, 0xd0, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0x86, 0xd0, 0x00, 0x00,
        0x00, 0x80, 0xbe, 0xc8, 0x00, 0x00, 0x00, 0x05, 0x0f, 0x94, 0x86, 0xd8, 0x00, 0x00, 0x00}},
      {"mov word ptr [rsi+218], -3; sub word ptr [rsi+218], bx; movzx r14d, word ptr [rsi+218]; test qword ptr [rsi+200], rax",
       {0x66, 0xc7, 0x86, 0xda, 0x00, 0x00, 0x00, 0xfd, 0xff, 0x66, 0x29, 0x9e, 0xda, 0x00, 0x00, 0x00,
        0x44, 0x0f, 0xb7, 0xb6, 0xda, 0x00, 0x00, 0x00, 0x48, 0x85, 0x86, 0xc8, 0x00, 0x00, 0x00}},
  };
  // rax, rcx, rdx, rbx, rbp, rdi, r8-r15 (rsp and rsi, the buffer, kept).
  const int Set[] = {0, 1, 2, 3, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const uint64_t Seeds[][14] = {
      {0x8000000000000001, 0x7FFFFFFFFFFFFFFF, 0x00000000000000FF, 0x0123456789ABCDEF, 5, 9, 0x80, 0x7F, 0xFFFFFFFF00000001,
       0x1F, 0xFE, 0x8000000000000000, 0, 0x5555},
      {3, 3, 0xFFFFFFFFFFFFFF41, 0x00000000FFFF8000, 0xAAAA, 1, 0xFFFFFFFFFFFFFFFF, 0x100, 0x40, 0xFFFF, 0x7F, 0x1, 0x2, 0x3},
  };
  // push rbx, rbp, r12-r15; the trap (out 0x80, al) or a nop; the seeds;
  // cmp rdi, rbp for known flags; the row; each register to [rsi+8*n],
  // pushfq; pop rax; mov [rsi+128], rax; the pushes popped; ret.
  auto Build = [&](const Row &R, const uint64_t *Seed, bool Trap) {
    Bytes Code{0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57};
    Code.insert(Code.end(), {uint8_t(Trap ? 0xE6 : 0x66), uint8_t(Trap ? 0x80 : 0x90)});
    for (int N = 0; N < 14; ++N) {
      Code.insert(Code.end(), {uint8_t(0x48 | (Set[N] >= 8 ? 1 : 0)), uint8_t(0xB8 + (Set[N] & 7))});
      for (int B = 0; B < 8; ++B) {
        Code.push_back(uint8_t(Seed[N] >> (8 * B)));
      }
    }
    Code.insert(Code.end(), {0x48, 0x39, 0xEF});
    Code.insert(Code.end(), R.Code.begin(), R.Code.end());
    for (int N = 0; N < 16; ++N) {
      if (N == 4 || N == 6) {
        continue;
      }
      Code.insert(Code.end(), {uint8_t(0x48 | (N >= 8 ? 4 : 0)), 0x89, uint8_t(0x86 | ((N & 7) << 3)), uint8_t(8 * N), 0, 0, 0});
    }
    Code.insert(Code.end(), {0x9C, 0x58, 0x48, 0x89, 0x86, 0x80, 0, 0, 0});
    Code.insert(Code.end(), {0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5D, 0x5B, 0xC3});
    return Code;
  };
  constexpr uint64_t kStatus = 0x8D5;
  for (const Row &R : Rows) {
    for (const auto &Seed : Seeds) {
      uint64_t Native[32] = {};
      uint64_t Run[32] = {};
      Machine M;
      CodeRun Processor = RunCode(M, Build(R, Seed, false), reinterpret_cast<uint64_t>(Native));
      CodeRun Traps = RunCode(M, Build(R, Seed, true), reinterpret_cast<uint64_t>(Run));
      ASSERT_TRUE(Processor.Outcome.Returned()) << R.Form << ": " << Processor.Outcome.Description;
      ASSERT_TRUE(Traps.Outcome.Returned()) << R.Form << ": " << Traps.Outcome.Description;
      EXPECT_EQ(Processor.RanOn, 0u) << R.Form;
      EXPECT_GT(Traps.RanOn, 14u) << R.Form << ": the row ran as the processor's";
      for (int N = 0; N < 32; ++N) {
        const uint64_t Mask = N == 16 ? kStatus : ~uint64_t(0);
        EXPECT_EQ(Run[N] & Mask, Native[N] & Mask) << R.Form << ", slot " << N << " (16: the flags)";
      }
    }
  }
}

// What the run cannot carry out is the processor's, with the fault where
// the module's instruction is.
TEST(ImageTraps, CodeRunOnLeavesWhatItCannotReachToTheProcessor) {
  Machine M;
  // out 0x80, al; mov eax, [0x8]; ret
  CodeRun Got = RunCode(M, {0xE6, 0x80, 0x8B, 0x04, 0x25, 0x08, 0x00, 0x00, 0x00, 0xC3});
  EXPECT_EQ(Got.Outcome.What, GuardOutcome::Kind::Fault);
  EXPECT_NE(Got.Outcome.Description.find("SIGSEGV reading 0x8"), std::string::npos) << Got.Outcome.Description;
  EXPECT_EQ(Got.Outcome.Rip, Got.Code + 2);
}

} // namespace
} // namespace emu
