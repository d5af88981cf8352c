#include "Scenario/ScenarioWriter.h"

#include "Scenario/ProtocolFlags.h"
#include "Core/StatusNames.h"
#include "Record/RunResult.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace emu::tool {

using nlohmann::ordered_json;

namespace {

const char *const kGcdTypes[] = {"nonExistent", "reserved", "systemMemory", "mmio", "persistent", "moreReliable", "unaccepted"};
const char *const kMemoryTypes[] = {"reservedMemoryType",  "loaderCode",
                                    "loaderData",          "bootServicesCode",
                                    "bootServicesData",    "runtimeServicesCode",
                                    "runtimeServicesData", "conventionalMemory",
                                    "unusableMemory",      "acpiReclaimMemory",
                                    "acpiMemoryNvs",       "mmio",
                                    "mmioPortSpace",       "palCode",
                                    "persistentMemory",    "unacceptedMemory"};

// A type the reader has no name for is written as its number, which it takes.
template <size_t N> ordered_json TypeName(const char *const (&Names)[N], uint32_t Type) {
  return Type < N ? ordered_json(Names[Type]) : ordered_json(Hex(Type));
}

} // namespace

ordered_json GcdTypeName(uint32_t Type) { return TypeName(kGcdTypes, Type); }

ordered_json MemoryTypeName(uint32_t Type) { return TypeName(kMemoryTypes, Type); }

ordered_json FaultsJson(const FaultPlan &Plan) {
  ordered_json Faults = ordered_json::array();
  for (const FaultRule &R : Plan.Rules()) {
    ordered_json F = {{"service", R.Service}};
    if (R.Protocol) {
      F["protocol"] = GuidName(*R.Protocol);
    }
    if (R.Call != 0) {
      F["call"] = R.Call;
    }
    if (R.SucceedWithNull) {
      F["returnNull"] = true;
    } else {
      F["status"] = StatusMacroName(R.Status);
    }
    Faults.push_back(F);
  }
  return Faults;
}

namespace {

ordered_json SmramJson(const PlatformConfig &P) {
  ordered_json L = ordered_json::array();
  for (const EFI_SMRAM_DESCRIPTOR &D : P.Smram) {
    L.push_back({{"cpuStart", Hex(D.CpuStart)},
                 {"physicalStart", Hex(D.PhysicalStart)},
                 {"size", Hex(D.PhysicalSize)},
                 {"state", Hex(D.RegionState)}});
  }
  return L;
}

ordered_json GcdJson(const PlatformConfig &P) {
  ordered_json L = ordered_json::array();
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D : P.Gcd) {
    L.push_back({{"base", Hex(D.BaseAddress)},
                 {"length", Hex(D.Length)},
                 {"type", GcdTypeName(uint32_t(D.GcdMemoryType))},
                 {"capabilities", Hex(D.Capabilities)},
                 {"attributes", Hex(D.Attributes)}});
  }
  return L;
}

ordered_json TableJson(const MemoryAttributesTableConfig &T) {
  if (T.Raw) {
    return {{"raw", HexBytes(*T.Raw, 0, T.Raw->size())}};
  }
  ordered_json Entries = ordered_json::array();
  for (const EFI_MEMORY_DESCRIPTOR &D : T.Entries) {
    Entries.push_back({{"type", MemoryTypeName(D.Type)},
                       {"physicalStart", Hex(D.PhysicalStart)},
                       {"virtualStart", Hex(D.VirtualStart)},
                       {"pages", Hex(D.NumberOfPages)},
                       {"attribute", Hex(D.Attribute)}});
  }
  ordered_json J = {{"version", T.Version}, {"descriptorSize", T.DescriptorSize}};
  if (T.Flags != 0) {
    J["reserved"] = Hex(T.Flags);
  }
  J["entries"] = Entries;
  return J;
}

bool SameUart(const UartConfig &A, const UartConfig &B) {
  return A.Presence == B.Presence && A.HasFifo == B.HasFifo && A.FifoEnabled == B.FifoEnabled && A.FifoUsable == B.FifoUsable &&
         A.InitialLcr == B.InitialLcr && A.InitialDivisor == B.InitialDivisor && A.AbsentReads == B.AbsentReads;
}

ordered_json PlatformJson(const PlatformConfig &P) {
  const PlatformConfig D;
  ordered_json J = ordered_json::object();
  if (P.NumberOfCpus != D.NumberOfCpus) {
    J["cpus"] = P.NumberOfCpus;
  }
  auto SameSmram = [](const EFI_SMRAM_DESCRIPTOR &A, const EFI_SMRAM_DESCRIPTOR &B) { return std::memcmp(&A, &B, sizeof A) == 0; };
  if (!std::equal(P.Smram.begin(), P.Smram.end(), D.Smram.begin(), D.Smram.end(), SameSmram)) {
    J["smram"] = SmramJson(P);
  }
  if (!P.CpuHobMemorySpace) {
    J["cpuHob"] = nullptr;
  } else if (*P.CpuHobMemorySpace != *D.CpuHobMemorySpace || P.CpuHobIoSpace != D.CpuHobIoSpace) {
    J["cpuHob"] = {{"sizeOfMemorySpace", *P.CpuHobMemorySpace}, {"sizeOfIoSpace", P.CpuHobIoSpace}};
  }
  const uint32_t Highest = P.Cpuid.Get(0x80000000).Eax;
  const uint8_t Bits = uint8_t(P.Cpuid.Get(0x80000008).Eax);
  if (Highest != D.Cpuid.Get(0x80000000).Eax || Bits != uint8_t(D.Cpuid.Get(0x80000008).Eax)) {
    J["cpuid"] = {{"maxExtendedLeaf", Hex(Highest, 8)}, {"physicalAddressBits", Bits}};
  }
  auto SameGcd = [](const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &A, const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &B) {
    return A.BaseAddress == B.BaseAddress && A.Length == B.Length && A.GcdMemoryType == B.GcdMemoryType &&
           A.Capabilities == B.Capabilities && A.Attributes == B.Attributes;
  };
  if (!std::equal(P.Gcd.begin(), P.Gcd.end(), D.Gcd.begin(), D.Gcd.end(), SameGcd)) {
    J["gcd"] = GcdJson(P);
  }
  if (P.MemoryAttributesTable) {
    J["memoryAttributesTable"] = TableJson(*P.MemoryAttributesTable);
  }
  ordered_json Cmos = ordered_json::object();
  for (size_t I = 0; I < P.Board.CmosCells.size(); ++I) {
    if (P.Board.CmosCells[I] != D.Board.CmosCells[I]) {
      Cmos[Hex(I, 2)] = Hex(P.Board.CmosCells[I], 2);
    }
  }
  if (!Cmos.empty()) {
    J["cmos"] = Cmos;
  }
  const BoardConfig &B = P.Board;
  const BoardConfig &DB = D.Board;
  if (B.FifoSelector != DB.FifoSelector) {
    J["fifoSelector"] = Hex(B.FifoSelector, 2);
  }
  if (B.DecodePair != DB.DecodePair) {
    J["decodePair"] = Hex(B.DecodePair, 8);
  }
  for (unsigned I = 0; I < 2; ++I) {
    const UartConfig &U = B.Uarts[I];
    if (!SameUart(U, DB.Uarts[I])) {
      J["uarts"][I == 0 ? "0x3F8" : "0x2F8"] = {{"state", UartPresenceName(U.Presence)}, {"fifo", U.HasFifo},
                                                {"fifoEnabled", U.FifoEnabled},          {"fifoUsable", U.FifoUsable},
                                                {"lcr", Hex(U.InitialLcr, 2)},           {"divisor", Hex(U.InitialDivisor, 4)},
                                                {"absentReads", Hex(U.AbsentReads, 2)}};
    }
  }
  ordered_json SuperIo = ordered_json::object();
  if (B.SuperIoPresent != DB.SuperIoPresent) {
    SuperIo["present"] = B.SuperIoPresent;
  }
  if (B.SuperIoConfigMode != DB.SuperIoConfigMode) {
    SuperIo["configMode"] = B.SuperIoConfigMode;
  }
  for (unsigned Ldn : {3u, 2u}) {
    const std::string Name = "ldn" + std::to_string(Ldn);
    if (B.SuperIoActivate[Ldn] != DB.SuperIoActivate[Ldn]) {
      SuperIo[Name + "Activate"] = Hex(B.SuperIoActivate[Ldn], 2);
    }
    if (B.SuperIoIoBase[Ldn] != DB.SuperIoIoBase[Ldn]) {
      SuperIo[Name + "Base"] = Hex(B.SuperIoIoBase[Ldn], 4);
    }
  }
  if (!SuperIo.empty()) {
    J["superIo"] = SuperIo;
  }
  if (B.NmiMasked != DB.NmiMasked) {
    J["nmiMasked"] = B.NmiMasked;
  }
  ordered_json Window = ordered_json::object();
  if (B.WindowFunctionPresent != DB.WindowFunctionPresent) {
    Window["present"] = B.WindowFunctionPresent;
  }
  if (B.WindowBaseRegister != DB.WindowBaseRegister) {
    Window["base"] = Hex(B.WindowBaseRegister, 8);
  }
  if (B.RangeMirror != DB.RangeMirror) {
    Window["rangeMirror"] = Hex(B.RangeMirror, 8);
  }
  if (B.EnableMirror != DB.EnableMirror) {
    Window["enableMirror"] = Hex(B.EnableMirror, 8);
  }
  if (!Window.empty()) {
    J["registerWindow"] = Window;
  }
  ordered_json Protocols = ordered_json::object();
  for (const auto &[Key, Member] : kProtocolFlags) {
    if (P.Protocols.*Member != D.Protocols.*Member) {
      Protocols[Key] = P.Protocols.*Member;
    }
  }
  if (P.Protocols.Operation != D.Protocols.Operation || P.Protocols.OperationStatus != D.Protocols.OperationStatus) {
    Protocols["operation"] = {{"present", P.Protocols.Operation}, {"returns", StatusMacroName(P.Protocols.OperationStatus)}};
  }
  if (P.Protocols.SmmVariable != D.Protocols.SmmVariable) {
    Protocols["variable"] = {{"present", P.Protocols.SmmVariable}};
  }
  if (!Protocols.empty()) {
    J["protocols"] = Protocols;
  }
  if (!P.Faults.Empty()) {
    J["faults"] = FaultsJson(P.Faults);
  }
  return J;
}

ordered_json EventJson(const Event &E) {
  ordered_json J = {{"event", EventKindName(E.Kind)}};
  if (!E.Label.empty()) {
    J["label"] = E.Label;
  }
  if (E.Kind == EventKind::Smi) {
    J["value"] = Hex(E.Value, 2);
    J["cpu"] = E.Cpu;
    if (E.ExecutingCpu) {
      J["executingCpu"] = *E.ExecutingCpu;
    }
    J["rbx"] = Hex(E.Rbx, 16);
    if (E.Block) {
      ordered_json Block = ordered_json::object();
      if (E.Block->Address != (E.Rbx & 0xFFFFFFFFull)) {
        Block["address"] = Hex(E.Block->Address);
      }
      Block["raw"] = HexBytes(E.Block->Bytes, 0, E.Block->Bytes.size());
      J["block"] = Block;
    }
  } else if (E.Kind == EventKind::ServiceCall) {
    if (E.NullThis) {
      J["this"] = nullptr;
    }
    if (E.NullResult) {
      J["result"] = nullptr;
    } else if (E.ResultBefore != Event().ResultBefore) {
      J["result"] = E.ResultBefore;
    }
  } else if (E.Kind == EventKind::BufferCheck) {
    J["address"] = Hex(E.Address, 16);
    J["length"] = Hex(E.Length, 16);
  }
  return J;
}

} // namespace

std::string ScenarioJsonText(const Scenario &S) {
  ordered_json Doc = ordered_json::object();
  Doc["name"] = S.Name;
  Doc["description"] = S.Description;
  Doc["platform"] = PlatformJson(S.Platform);
  ordered_json Events = ordered_json::array();
  for (const Event &E : S.Events) {
    Events.push_back(EventJson(E));
  }
  Doc["events"] = Events;
  return Doc.dump(2) + "\n";
}

} // namespace emu::tool
