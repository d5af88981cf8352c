#include "FromFuzz.h"

#include "RunResult.h"

#include "PlatformTablesCase.h"
#include "SwSmiCase.h"

#include "Core/MemoryLayout.h"

#include <nlohmann/json.hpp>

#include <cstring>

namespace emu::tool {

namespace {

using nlohmann::ordered_json;

// Indexed by the numeric GcdMemoryType, so the order has to follow the PI enumeration: 2 is
// systemMemory, 3 is mmio.
const char *const kGcdTypeNames[] = {"nonExistent", "reserved", "systemMemory", "mmio", "persistent", "moreReliable", "unaccepted"};
// Indexed by the numeric UEFI memory type, so a name can't be moved or left out: 7 is
// conventionalMemory, 11 is mmio.
const char *const kMemoryTypeNames[] = {"reservedMemoryType",  "loaderCode",
                                        "loaderData",          "bootServicesCode",
                                        "bootServicesData",    "runtimeServicesCode",
                                        "runtimeServicesData", "conventionalMemory",
                                        "unusableMemory",      "acpiReclaimMemory",
                                        "acpiMemoryNvs",       "mmio",
                                        "mmioPortSpace",       "palCode",
                                        "persistentMemory",    "unacceptedMemory"};

// N is deduced from the table passed in, which keeps the bound right for either one. A fuzz input
// may carry a type with no name; it's written as a hex number instead, as GCD type 7 is, the table
// ending at 6.
template <size_t N> ordered_json TypeName(const char *const (&Names)[N], uint32_t Type) {
  return Type < N ? ordered_json(Names[Type]) : ordered_json(Hex(Type));
}

std::string Bytes(const uint8_t *Data, size_t Size) { return HexBytes(std::vector<uint8_t>(Data, Data + Size), 0, Size); }

// Puts the 32-bit level together from four CMOS cells, lowest byte at 0x7A. The loop runs from the
// top cell down, so each shift makes room for the next lower byte: cells 0x42, 0x01, 0x00, 0x80 at
// 0x7A to 0x7D give 0x80, 0x8000, 0x800001 and at last 0x80000142.
uint32_t MessageLevel(const PlatformConfig &P) {
  uint32_t Level = 0;
  for (int I = 3; I >= 0; --I) {
    Level = Level << 8 | P.Board.CmosCells[0x7A + I];
  }
  return Level;
}

// The fields a fuzz platform sets; everything else is the scenario default.
ordered_json PlatformJson(const PlatformConfig &P) {
  const PlatformConfig Default;
  ordered_json J = ordered_json::object();
  J["smram"] = ordered_json::array();
  for (const EFI_SMRAM_DESCRIPTOR &D : P.Smram) {
    J["smram"].push_back({{"cpuStart", Hex(D.CpuStart)},
                          {"physicalStart", Hex(D.PhysicalStart)},
                          {"size", Hex(D.PhysicalSize)},
                          {"state", Hex(D.RegionState)}});
  }
  J["cpuHob"] = P.CpuHobMemorySpace ? ordered_json{{"sizeOfMemorySpace", *P.CpuHobMemorySpace}} : ordered_json(nullptr);
  bool DefaultGcd = P.Gcd.size() == Default.Gcd.size() &&
                    std::memcmp(P.Gcd.data(), Default.Gcd.data(), P.Gcd.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR)) == 0;
  if (!DefaultGcd) {
    J["gcd"] = ordered_json::array();
    for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &D : P.Gcd) {
      J["gcd"].push_back({{"base", Hex(D.BaseAddress)},
                          {"length", Hex(D.Length)},
                          {"type", TypeName(kGcdTypeNames, D.GcdMemoryType)},
                          {"capabilities", Hex(D.Capabilities)},
                          {"attributes", Hex(D.Attributes)}});
    }
  }
  if (const auto &T = P.MemoryAttributesTable) {
    if (T->Raw) {
      // Past the bytes given the table's memory reads zero, as one zero byte leaves it.
      std::vector<uint8_t> Raw = T->Raw->empty() ? std::vector<uint8_t>{0} : *T->Raw;
      J["memoryAttributesTable"] = {{"raw", HexBytes(Raw, 0, Raw.size())}};
    } else {
      ordered_json Entries = ordered_json::array();
      for (const EFI_MEMORY_DESCRIPTOR &D : T->Entries) {
        Entries.push_back({{"type", TypeName(kMemoryTypeNames, D.Type)},
                           {"physicalStart", Hex(D.PhysicalStart)},
                           {"pages", Hex(D.NumberOfPages)},
                           {"attribute", Hex(D.Attribute)}});
      }
      J["memoryAttributesTable"] = {{"version", T->Version}, {"descriptorSize", T->DescriptorSize}, {"entries", Entries}};
    }
  }
  J["console"] = {{"level", Hex(MessageLevel(P), 8)}};
  for (unsigned I = 0; I < 2; ++I) {
    if (P.Board.Uarts[I].Presence == UartPresence::Absent) {
      J["uarts"][I == 0 ? "0x3F8" : "0x2F8"] = {{"state", "absent"}};
    }
  }
  return J;
}

// The boot sequence that the SW SMI and platform tables converters put before their SMIs, which
// therefore run after ready-to-lock. The buffer check has SMIs between these events and builds its
// own list.
ordered_json Boot() { return ordered_json::array({{{"event", "load"}}, {{"event", "endOfDxe"}}, {{"event", "readyToLock"}}}); }

// The names stand in the order of the SwSmiAim values. The mask keeps the index within the 16
// entries whatever value is passed.
const char *AimName(fuzz::SwSmiAim Aim) {
  static const char *const Names[] = {"anywhere",
                                      "the base of SMRAM",
                                      "the end of SMRAM",
                                      "inside SMRAM",
                                      "the base of the second SMRAM range",
                                      "the end of the second SMRAM range",
                                      "scratch RAM",
                                      "the start of untested memory",
                                      "the end of untested memory and RAM",
                                      "the start of read-only runtime code",
                                      "the end of read-only runtime code",
                                      "an edge of read-only runtime data",
                                      "writable runtime data",
                                      "the register window",
                                      "the 4 GiB edge",
                                      "0 or the bottom of emulated memory"};
  return Names[uint8_t(Aim) & 0x0F];
}

// Fails when the decoder rejects the input, and then leaves Doc untouched. The message quotes
// C.Ebx even so, which means the decoder's output is read after a rejection as well.
bool FromSwSmi(const std::vector<uint8_t> &Input, const std::string &Name, ordered_json &Doc, std::string &Error) {
  fuzz::SwSmiCase C;
  fuzz::SwSmiReject Why = fuzz::DecodeSwSmi(Input.data(), Input.size(), C);
  if (Why != fuzz::SwSmiReject::None) {
    Error = std::string("the input never reaches the handler: it ") + fuzz::SwSmiRejectName(Why) + " (EBX " + Hex(C.Ebx, 8) + ")";
    return false;
  }
  Doc["name"] = "FuzzSwSmi " + Name;
  Doc["description"] = std::string("FuzzSwSmi input ") + Name + ": EBX " + Hex(C.Ebx, 8) + " aims at " + AimName(C.Aim) +
                       ", raised on CPU " + std::to_string(C.Cpu) + " with the console " +
                       (C.DebugInfo ? "at DEBUG_ERROR|DEBUG_INFO" : "silent") +
                       (C.PlaceBlock ? "; the block is placed at EBX." : "; nothing is placed, since EBX lies in SMRAM or the register window, or is 0.");
  // The platform depends on the input only through the console choice; the rest of the case goes
  // into the SMI event.
  Doc["platform"] = PlatformJson(fuzz::SwSmiPlatform(C.DebugInfo));
  ordered_json Events = Boot();
  // The full 64-bit RBX is written, not just the EBX that the description quotes.
  ordered_json Smi = {{"event", "smi"}, {"label", "the fuzz input"}, {"cpu", C.Cpu}, {"rbx", Hex(C.Rbx, 16)}};
  // Without a placed block the event has no "block" key at all.
  if (C.PlaceBlock) {
    Smi["block"] = {{"raw", Bytes(C.Block.data(), C.Block.size())}};
  }
  Events.push_back(Smi);
  Doc["events"] = Events;
  return true;
}

bool FromPlatformTables(const std::vector<uint8_t> &Input, const std::string &Name, ordered_json &Doc, std::string &Error) {
  fuzz::PlatformTablesCase C;
  if (fuzz::DecodePlatformTables(Input.data(), Input.size(), C) != fuzz::TablesReject::None) {
    Error = "the input is too short for the GCD descriptors its first byte asks for";
    return false;
  }
  Doc["name"] = "FuzzPlatformTables " + Name;
  // The description reads the size of the raw attributes table without testing for one, so each
  // input the decoder accepts must come with the table and its Raw bytes set.
  Doc["description"] = "FuzzPlatformTables input " + Name + ": " + std::to_string(C.Platform.Gcd.size()) +
                       " GCD descriptors and a memory attributes table of " +
                       std::to_string(C.Platform.MemoryAttributesTable->Raw->size()) +
                       " bytes, then an SMI naming SMRAM and one naming a probe block that asks for no store.";
  Doc["platform"] = PlatformJson(C.Platform);
  ordered_json Events = Boot();
  // The first SMI points at the base of SMRAM and brings no block; the second points at the probe
  // address and brings the block to be placed there.
  Events.push_back({{"event", "smi"}, {"label", "SMRAM"}, {"rbx", Hex(layout::kSmramBase, 16)}});
  Events.push_back({{"event", "smi"},
                    {"label", "the probe"},
                    {"rbx", Hex(C.Probe, 16)},
                    {"block", {{"raw", Bytes(C.ProbeBlock.data(), C.ProbeBlock.size())}}}});
  Doc["events"] = Events;
  return true;
}

} // namespace

std::vector<std::string> ConvertibleFuzzTargets() { return {"FuzzSwSmi", "FuzzPlatformTables"}; }

bool ScenarioFromFuzzInput(const std::string &Target, const std::vector<uint8_t> &Input, const std::string &InputName, std::string &Json,
                           std::string &Error) {
  ordered_json Doc;
  bool Made = false;
  if (Target == "FuzzSwSmi") {
    Made = FromSwSmi(Input, InputName, Doc, Error);
  } else if (Target == "FuzzPlatformTables") {
    Made = FromPlatformTables(Input, InputName, Doc, Error);
  } else {
    Error = "no converter for " + Target + "; one of FuzzSwSmi, FuzzPlatformTables";
  }
  if (Made) {
    Json = Doc.dump(2) + "\n";
  }
  return Made;
}

} // namespace emu::tool
