// SmmIsBufferOutsideSmmValid against an independent model of its rules, on
// fuzz-chosen state: the address limit, SMRAM ranges, the End-of-DXE
// snapshots, the ready-to-lock flag and the buffer. The state is written
// straight into the library's globals of a loaded module.
#include "Core/Efi.h"
#include "Machine/Machine.h"
#include "Model/BufferRules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Reader {
  const uint8_t *Data;
  size_t Size;
  uint64_t Take(size_t Bytes) {
    uint64_t V = 0;
    for (size_t I = 0; I < Bytes; ++I) {
      V |= uint64_t(I < Size ? Data[I] : 0) << (8 * I);
    }
    size_t Used = Bytes < Size ? Bytes : Size;
    Data += Used;
    Size -= Used;
    return V;
  }
  // Mostly small or boundary values, sometimes anything.
  uint64_t Address() {
    uint8_t Kind = uint8_t(Take(1));
    uint64_t Raw = Take(8);
    switch (Kind % 4) {
    case 0: return Raw;
    case 1: return Raw & 0xFFFF;
    case 2: return ~uint64_t(0) - (Raw & 0xFFFF);
    default: return (uint64_t(1) << (Raw % 64)) + (int8_t(Raw >> 8));
    }
  }
};

template <class T> T &Global(emu::Machine &M, const char *Name) { return *M.Symbol<T>(Name); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static std::unique_ptr<emu::Machine> M;
  if (!M) {
    emu::PlatformConfig Config;
    for (int I = 0; I < 4; ++I) {
      Config.Board.CmosCells[0x7A + I] = 0;  // no console output per call
    }
    M = std::make_unique<emu::Machine>(Config);
    if (M->Load() != EFI_SUCCESS) {
      std::abort();
    }
  }
  Reader In{Data, Size};
  emu::BufferRuleInput Rules;
  static std::vector<EFI_SMRAM_DESCRIPTOR> Smram;
  static std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Gcd;
  static std::vector<uint8_t> Table;

  Rules.MaximumAddress = (uint64_t(1) << (In.Take(1) % 49)) - 1;
  Rules.SmramMapKnown = In.Take(1) % 8 != 0;
  Smram.assign(In.Take(1) % 4, EFI_SMRAM_DESCRIPTOR{});
  for (EFI_SMRAM_DESCRIPTOR &D : Smram) {
    D.CpuStart = In.Address();
    D.PhysicalSize = In.Address();
    Rules.Smram.push_back({D.CpuStart, D.PhysicalSize});
  }
  Rules.ReadyToLock = In.Take(1) % 2 != 0;
  Gcd.assign(In.Take(1) % 4, EFI_GCD_MEMORY_SPACE_DESCRIPTOR{});
  for (EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D : Gcd) {
    D.BaseAddress = In.Address();
    D.Length = In.Address();
    Rules.Untested.push_back({D.BaseAddress, D.Length});
  }
  bool HasTable = In.Take(1) % 2 != 0;
  uint32_t Entries = uint32_t(In.Take(1) % 5);
  uint32_t Stride = uint32_t(sizeof(EFI_MEMORY_DESCRIPTOR) + In.Take(1) % 25);
  Table.assign(sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) + Entries * Stride, 0xA5);
  EFI_MEMORY_ATTRIBUTES_TABLE Header{EFI_MEMORY_ATTRIBUTES_TABLE_VERSION, Entries, Stride, 0};
  std::memcpy(Table.data(), &Header, sizeof Header);
  for (uint32_t I = 0; I < Entries; ++I) {
    EFI_MEMORY_DESCRIPTOR E{};
    E.Type = uint32_t(In.Take(1) % 8);
    E.PhysicalStart = In.Address();
    E.NumberOfPages = In.Address();
    E.Attribute = (In.Take(1) % 2) ? EFI_MEMORY_RO | EFI_MEMORY_RUNTIME : EFI_MEMORY_XP | EFI_MEMORY_RUNTIME;
    std::memcpy(Table.data() + sizeof Header + I * Stride, &E, sizeof E);
    if (HasTable && (E.Type == EfiRuntimeServicesCode || E.Type == EfiRuntimeServicesData) && (E.Attribute & EFI_MEMORY_RO) != 0) {
      Rules.ReadOnlyRuntime.push_back({E.PhysicalStart, static_cast<unsigned __int128>(E.NumberOfPages) * 4096});
    }
  }
  uint64_t Buffer = In.Address();
  uint64_t Length = In.Take(1) % 2 ? In.Address() : In.Take(1) % 64;

  Global<EFI_PHYSICAL_ADDRESS>(*M, "mSmmMemLibInternalMaximumSupportAddress") = Rules.MaximumAddress;
  Global<BOOLEAN>(*M, "mSmmMemLibInternalSmramMapValid") = Rules.SmramMapKnown;
  Global<EFI_SMRAM_DESCRIPTOR *>(*M, "mSmmMemLibInternalSmramRanges") = Smram.data();
  Global<UINTN>(*M, "mSmmMemLibInternalSmramRangeCount") = Smram.size();
  Global<BOOLEAN>(*M, "mSmmMemLibReadyToLockSignaled") = Rules.ReadyToLock;
  Global<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(*M, "mSmmMemLibGcdMemSpace") = Gcd.data();
  Global<UINTN>(*M, "mSmmMemLibGcdMemSpaceCount") = Gcd.size();
  Global<EFI_MEMORY_ATTRIBUTES_TABLE *>(*M, "mSmmMemLibMemoryAttributesTable") =
      HasTable ? reinterpret_cast<EFI_MEMORY_ATTRIBUTES_TABLE *>(Table.data()) : nullptr;

  auto *Check = M->Symbol<BOOLEAN EFIAPI(EFI_PHYSICAL_ADDRESS, UINT64)>("SmmIsBufferOutsideSmmValid");
  BOOLEAN Module = FALSE;
  if (!M->Call([&] { Module = Check(Buffer, Length); })) {
    std::fprintf(stderr, "the check faulted: %s\n", M->ModuleFault() ? M->ModuleFault()->c_str() : "?");
    std::abort();
  }
  emu::BufferRuling Model = emu::RuleOnBuffer(Rules, Buffer, Length);
  if ((Module != FALSE) != (Model.Verdict == emu::BufferVerdict::Accepted)) {
    std::fprintf(stderr, "buffer 0x%llx length 0x%llx: module %s, model %s\n", (unsigned long long)Buffer, (unsigned long long)Length,
                 Module ? "accepts" : "refuses", emu::BufferVerdictName(Model.Verdict));
    std::abort();
  }
  return 0;
}
