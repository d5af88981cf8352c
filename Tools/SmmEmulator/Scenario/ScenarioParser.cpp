#include "Scenario/ScenarioParser.h"

#include "Scenario/ProtocolFlags.h"
#include "Core/MemoryLayout.h"
#include "Scenario/JsonNode.h"
#include "Machine/Board.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

namespace emu::tool {

std::string ScenarioError::ToString() const {
  if (Where.empty()) {
    return File + ": " + Message;
  }
  if (!Where.empty() && Where[0] == '/') {
    return File + ": at " + Where + ": " + Message;
  }
  return File + ":" + Where + ": " + Message;
}

namespace {

const std::map<std::string, uint64_t> kDebugLevels = {
    {"DEBUG_INIT", 0x1},     {"DEBUG_WARN", 0x2},       {"DEBUG_LOAD", 0x4},         {"DEBUG_FS", 0x8},           {"DEBUG_POOL", 0x10},
    {"DEBUG_PAGE", 0x20},    {"DEBUG_INFO", 0x40},      {"DEBUG_DISPATCH", 0x80},    {"DEBUG_VARIABLE", 0x100},   {"DEBUG_BM", 0x400},
    {"DEBUG_BLKIO", 0x1000}, {"DEBUG_NET", 0x4000},     {"DEBUG_UNDI", 0x10000},     {"DEBUG_LOADFILE", 0x20000}, {"DEBUG_EVENT", 0x80000},
    {"DEBUG_GCD", 0x100000}, {"DEBUG_CACHE", 0x200000}, {"DEBUG_VERBOSE", 0x400000}, {"DEBUG_ERROR", 0x80000000},
};

const std::map<std::string, uint64_t> kMemoryAttributes = {
    {"UC", 0x1},
    {"WC", 0x2},
    {"WT", 0x4},
    {"WB", 0x8},
    {"UCE", 0x10},
    {"WP", 0x1000},
    {"RP", 0x2000},
    {"XP", 0x4000},
    {"NV", 0x8000},
    {"MORE_RELIABLE", 0x10000},
    {"RO", 0x20000},
    {"SP", 0x40000},
    {"RUNTIME", 0x8000000000000000ull},
};

// The GCD's capabilities are the memory attributes and what the GCD adds.
const std::map<std::string, uint64_t> kGcdCapabilities = [] {
  std::map<std::string, uint64_t> Flags = kMemoryAttributes;
  Flags.insert({{"PRESENT", 0x0100000000000000ull}, {"INITIALIZED", 0x0200000000000000ull}, {"TESTED", 0x0400000000000000ull}});
  return Flags;
}();

const std::map<std::string, uint32_t> kGcdTypes = {
    {"nonExistent", 0}, {"reserved", 1}, {"systemMemory", 2}, {"mmio", 3}, {"persistent", 4}, {"moreReliable", 5}, {"unaccepted", 6},
};

const std::map<std::string, uint32_t> kMemoryTypes = {
    {"reservedMemoryType", 0},  {"loaderCode", 1},         {"loaderData", 2},
    {"bootServicesCode", 3},    {"bootServicesData", 4},   {"runtimeServicesCode", 5},
    {"runtimeServicesData", 6}, {"conventionalMemory", 7}, {"unusableMemory", 8},
    {"acpiReclaimMemory", 9},   {"acpiMemoryNvs", 10},     {"mmio", 11},
    {"mmioPortSpace", 12},      {"palCode", 13},           {"persistentMemory", 14},
    {"unacceptedMemory", 15},
};

// Caps on counts that the scenario controls.
constexpr size_t kMaxRanges = 256;
constexpr size_t kMaxEvents = 4096;
constexpr size_t kMaxRawBlock = 4096;
constexpr size_t kMaxRawTable = 4096;
constexpr uint32_t kMaxCpus = uint32_t(layout::kMaxCpus);

// The version a table written in a scenario has unless it says otherwise.
constexpr uint32_t kScenarioTableVersion = 1;

void ParseSmram(const JsonNode &N, PlatformConfig &P) {
  N.ExpectArray("the SMRAM map");
  P.Smram.clear();
  for (size_t I = 0; I < N.Size(); ++I) {
    JsonNode E = N.At(I);
    E.ExpectObject({"cpuStart", "physicalStart", "size", "state"}, "an SMRAM descriptor");
    if (!E.Has("cpuStart") || !E.Has("size")) {
      E.Fail("an SMRAM descriptor needs \"cpuStart\" and \"size\"");
    }
    EFI_SMRAM_DESCRIPTOR D{};
    D.CpuStart = E.At("cpuStart").Unsigned();
    D.PhysicalStart = E.Has("physicalStart") ? E.At("physicalStart").Unsigned() : D.CpuStart;
    D.PhysicalSize = E.At("size").Unsigned();
    D.RegionState = E.Has("state") ? E.At("state").Unsigned() : 0;
    P.Smram.push_back(D);
  }
}

void ParseGcd(const JsonNode &N, PlatformConfig &P) {
  N.ExpectArray("the GCD memory space map");
  P.Gcd.clear();
  for (size_t I = 0; I < N.Size(); ++I) {
    JsonNode E = N.At(I);
    E.ExpectObject({"base", "length", "type", "capabilities", "attributes"}, "a GCD descriptor");
    if (!E.Has("base") || !E.Has("length") || !E.Has("type")) {
      E.Fail("a GCD descriptor needs \"base\", \"length\" and \"type\"");
    }
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR D{};
    D.BaseAddress = E.At("base").Unsigned();
    D.Length = E.At("length").Unsigned();
    D.GcdMemoryType = EFI_GCD_MEMORY_TYPE(E.At("type").Enum(kGcdTypes, "GCD memory type"));
    D.Capabilities = E.Has("capabilities") ? E.At("capabilities").Flags(kGcdCapabilities, "capability") : 0;
    D.Attributes = E.Has("attributes") ? E.At("attributes").Flags(kGcdCapabilities, "attribute") : 0;
    P.Gcd.push_back(D);
  }
}

void ParseMat(const JsonNode &N, PlatformConfig &P) {
  if (N.IsNull()) {
    P.MemoryAttributesTable.reset();
    return;
  }
  N.ExpectObject({"version", "descriptorSize", "reserved", "entries", "raw"}, "the memory attributes table");
  MemoryAttributesTableConfig T;
  if (N.Has("raw")) {
    // A malformed table, byte for byte: its header says what it says.
    for (const char *Field : {"version", "descriptorSize", "reserved", "entries"}) {
      if (N.Has(Field)) {
        N.At(Field).Fail("\"raw\" gives the whole table; leave out \"" + std::string(Field) + "\"");
      }
    }
    T.Raw = N.At("raw").Bytes(kMaxRawTable);
    P.MemoryAttributesTable = T;
    return;
  }
  T.Version = kScenarioTableVersion;
  if (N.Has("version")) {
    T.Version = uint32_t(N.At("version").Unsigned(UINT32_MAX));
  }
  if (N.Has("descriptorSize")) {
    T.DescriptorSize = uint32_t(N.At("descriptorSize").Unsigned(4096));
    if (T.DescriptorSize < 40) {
      N.At("descriptorSize").Fail("a DescriptorSize below 40 cannot hold an EFI_MEMORY_DESCRIPTOR");
    }
  }
  // The header word a version 1 table reserves and later ones call Flags.
  if (N.Has("reserved")) {
    T.Flags = uint32_t(N.At("reserved").Unsigned(UINT32_MAX));
  }
  if (N.Has("entries")) {
    JsonNode L = N.At("entries");
    L.ExpectArray("the memory attributes table's entries");
    for (size_t I = 0; I < L.Size(); ++I) {
      JsonNode E = L.At(I);
      E.ExpectObject({"type", "physicalStart", "virtualStart", "pages", "attribute"}, "a memory descriptor");
      if (!E.Has("type") || !E.Has("physicalStart") || !E.Has("pages")) {
        E.Fail("a memory descriptor needs \"type\", \"physicalStart\" and \"pages\"");
      }
      EFI_MEMORY_DESCRIPTOR D{};
      D.Type = E.At("type").Enum(kMemoryTypes, "memory type");
      D.PhysicalStart = E.At("physicalStart").Unsigned();
      D.VirtualStart = E.Has("virtualStart") ? E.At("virtualStart").Unsigned() : 0;
      D.NumberOfPages = E.At("pages").Unsigned();
      D.Attribute = E.Has("attribute") ? E.At("attribute").Flags(kMemoryAttributes, "memory attribute") : 0;
      T.Entries.push_back(D);
    }
  }
  P.MemoryAttributesTable = T;
}

// Which setting wrote each CMOS cell, so that a cell is set once.
using CmosOwners = std::map<uint8_t, std::string>;

void SetCell(const JsonNode &N, CmosOwners &Owner, PlatformConfig &P, uint8_t Index, uint8_t Value) {
  auto It = Owner.find(Index);
  if (It != Owner.end()) {
    N.Fail("CMOS cell " + HexText(Index) + " is already set by " + It->second);
  }
  Owner[Index] = N.Pointer;
  P.Board.CmosCells[Index] = Value;
}

void ParseConsole(const JsonNode &N, CmosOwners &Owner, PlatformConfig &P) {
  N.ExpectObject({"baud", "level"}, "the console settings");
  if (N.Has("baud")) {
    JsonNode B = N.At("baud");
    uint64_t Baud = B.Unsigned();
    uint8_t Selector;
    switch (Baud) {
    case 115200: Selector = 0x00; break;
    case 57600: Selector = 0x02; break;
    case 19200: Selector = 0x04; break;
    case 9600: Selector = 0x06; break;
    default: B.Fail("expected a baud rate of 115200, 57600, 19200 or 9600, got " + std::to_string(Baud));
    }
    SetCell(B, Owner, P, Board::kBaudCell, Selector);
  }
  if (N.Has("level")) {
    JsonNode L = N.At("level");
    uint64_t Level = L.Flags(kDebugLevels, "message level");
    if (Level > UINT32_MAX) {
      L.Fail("the message-level mask is 32 bits");
    }
    for (uint8_t I = 0; I < 4; ++I) {
      SetCell(L, Owner, P, uint8_t(0x7A + I), uint8_t(Level >> (8 * I)));
    }
  }
}

void ParseCmosCells(const JsonNode &N, CmosOwners &Owner, PlatformConfig &P) {
  if (!N.IsObject()) {
    N.Fail("expected the CMOS cells (an object of \"index\": value), got " + N.Describe());
  }
  for (const std::string &Key : N.Keys()) {
    JsonNode C = N.At(Key);
    uint64_t Index = 0;
    if (!ParseUnsignedText(Key, Index) || Index > 0x7F) {
      C.Fail("expected a CMOS cell index from 0x00 to 0x7F as the key, got \"" + Key + "\"");
    }
    SetCell(C, Owner, P, uint8_t(Index), uint8_t(C.Unsigned(0xFF)));
  }
}

void ParseUarts(const JsonNode &N, PlatformConfig &P) {
  if (!N.IsObject()) {
    N.Fail("expected the UARTs (an object keyed \"0x3F8\" and \"0x2F8\"), got " + N.Describe());
  }
  for (const std::string &Key : N.Keys()) {
    JsonNode U = N.At(Key);
    uint64_t Base = 0;
    ParseUnsignedText(Key, Base);
    UartConfig *Uart = nullptr;
    for (size_t I = 0; I < Board::kUartBases.size(); ++I) {
      if (Board::kUartBases[I] == Base) {
        Uart = &P.Board.Uarts[I];
      }
    }
    if (Uart == nullptr) {
      U.Fail("unknown UART \"" + Key + "\"; expected \"0x3F8\" or \"0x2F8\"");
    }
    U.ExpectObject({"state", "fifo", "fifoEnabled", "lcr", "divisor", "fifoUsable", "absentReads"}, "a UART");
    if (U.Has("state")) {
      JsonNode S = U.At("state");
      std::string Name = S.String();
      bool Known = false;
      for (UartPresence Presence : {UartPresence::Present, UartPresence::Absent, UartPresence::Stuck}) {
        if (Name == UartPresenceName(Presence)) {
          Uart->Presence = Presence;
          Known = true;
        }
      }
      if (!Known) {
        S.Fail("expected \"present\", \"absent\" or \"stuck\", got \"" + Name + "\"");
      }
    }
    if (U.Has("fifo")) {
      Uart->HasFifo = U.At("fifo").Bool();
    }
    if (U.Has("fifoEnabled")) {
      Uart->FifoEnabled = U.At("fifoEnabled").Bool();
    }
    if (U.Has("lcr")) {
      Uart->InitialLcr = uint8_t(U.At("lcr").Unsigned(0xFF));
    }
    if (U.Has("divisor")) {
      Uart->InitialDivisor = uint16_t(U.At("divisor").Unsigned(0xFFFF));
    }
    if (U.Has("fifoUsable")) {
      Uart->FifoUsable = U.At("fifoUsable").Bool();
    }
    if (U.Has("absentReads")) {
      Uart->AbsentReads = uint8_t(U.At("absentReads").Unsigned(0xFF));
    }
  }
}

// The variable service's failing status is a fault rule too, but one that
// comes after the scenario's own, which it yields to.
void ParseProtocols(const JsonNode &N, PlatformConfig &P, std::optional<EFI_STATUS> &SetVariableStatus) {
  N.ExpectObject({"smmBase2", "smmAccess2", "swDispatch2", "smmCpu", "pointerChecker", "operation", "variable"},
                 "the protocols of other drivers");
  for (const auto &[Key, Member] : kProtocolFlags) {
    if (N.Has(Key)) {
      P.Protocols.*Member = N.At(Key).Bool();
    }
  }
  if (N.Has("operation")) {
    JsonNode O = N.At("operation");
    O.ExpectObject({"present", "returns"}, "the operation protocol");
    if (O.Has("present")) {
      P.Protocols.Operation = O.At("present").Bool();
    }
    if (O.Has("returns")) {
      P.Protocols.OperationStatus = O.At("returns").Status();
    }
  }
  if (N.Has("variable")) {
    JsonNode V = N.At("variable");
    V.ExpectObject({"present", "setVariableStatus"}, "the variable service");
    if (V.Has("present")) {
      P.Protocols.SmmVariable = V.At("present").Bool();
    }
    if (V.Has("setVariableStatus")) {
      SetVariableStatus = V.At("setVariableStatus").Status();
      // Every call answered Success without storing would be a service
      // claiming work it never did.
      if (*SetVariableStatus == EFI_SUCCESS) {
        V.At("setVariableStatus").Fail("Success is no failure; leave setVariableStatus out for a service that stores");
      }
    }
  }
}

// A rule the machine cannot take is refused once the whole file has been
// read, so that a file's reading errors come before what the machine refuses.
void ParseFaults(const JsonNode &N, PlatformConfig &P, std::optional<JsonFailure> &Refused) {
  N.ExpectArray("the fault list");
  for (size_t I = 0; I < N.Size(); ++I) {
    JsonNode F = N.At(I);
    F.ExpectObject({"service", "call", "status", "protocol", "returnNull"}, "a fault");
    if (!F.Has("service")) {
      F.Fail("a fault needs \"service\", such as \"gSmst->SmmLocateProtocol\"");
    }
    FaultRule Rule;
    Rule.Service = F.At("service").String();
    if (F.Has("returnNull")) {
      Rule.SucceedWithNull = F.At("returnNull").Bool();
    }
    if (!F.Has("status") && !Rule.SucceedWithNull) {
      F.Fail("a fault needs \"status\" (or \"returnNull\": true)");
    }
    Rule.Status = F.Has("status") ? F.At("status").Status() : EFI_SUCCESS;
    if (F.Has("call")) {
      Rule.Call = uint32_t(F.At("call").Unsigned(UINT32_MAX));
      if (Rule.Call == 0) {
        F.At("call").Fail("calls are counted from 1; leave \"call\" out to fail every call");
      }
    }
    std::string Protocol;
    if (F.Has("protocol")) {
      Protocol = F.At("protocol").String();
      Rule.Protocol = GuidByName(Protocol);
    }
    if (Refused.has_value()) {
      continue;
    }
    // An unknown service is the plan's to report, and comes first.
    if (!Protocol.empty() && !Rule.Protocol.has_value() && IsKnownService(Rule.Service)) {
      Refused = JsonFailure{F.Pointer + "/protocol", "unknown protocol \"" + Protocol +
                                                         "\"; expected one of: SmmBase2, SmmAccess2, SmmSwDispatch2, SmmCpu, SmmVariable, "
                                                         "SmmEndOfDxe, SmmReadyToLock, MovraSmmService, MovraSmmOperation, "
                                                         "ZuldSmmExternalPointerChecker"};
      continue;
    }
    try {
      P.Faults.Add(Rule);
    } catch (const FaultPlanError &E) {
      Refused = JsonFailure{F.Pointer + "/" + E.Field(), E.what()};
    }
  }
}

// A chipset decodes an address as memory or as its register window, never
// both: a window over RAM or SMRAM would answer on one build of the module
// and not on the other.
void CheckWindowPlace(const JsonNode &Base, const PlatformConfig &P) {
  uint64_t Low = P.Board.WindowBaseRegister & 0xFFFFFF00u;
  uint64_t High = Low + RegisterWindow::kSize;
  auto Over = [&](uint64_t From, uint64_t To) { return Low != 0 && Low < To && From < High; };
  auto Range = [](uint64_t From, uint64_t To) { return HexText(From) + "-" + HexText(To - 1); };
  if (Over(layout::kRamBase, layout::kRamEnd)) {
    Base.Fail("the register window " + Range(Low, High) + " would lie over the machine's RAM (" + Range(layout::kRamBase, layout::kRamEnd) +
              "); no board decodes both");
  }
  if (Over(layout::kSmramBase, layout::kSmramEnd)) {
    Base.Fail("the register window " + Range(Low, High) + " would lie over the machine's SMRAM (" +
              Range(layout::kSmramBase, layout::kSmramEnd) + "); no board decodes both");
  }
  for (const EFI_SMRAM_DESCRIPTOR &D : P.Smram) {
    if (Over(D.CpuStart, D.CpuStart + D.PhysicalSize)) {
      Base.Fail("the register window " + Range(Low, High) + " would lie over the SMRAM range " +
                Range(D.CpuStart, D.CpuStart + D.PhysicalSize) + " of the scenario's map; no board decodes both");
    }
  }
}

void ParsePlatform(const JsonNode &N, PlatformConfig &P, std::optional<JsonFailure> &FaultRefused) {
  N.ExpectObject({"cpus", "smram", "cpuHob", "cpuid", "gcd", "memoryAttributesTable", "console", "cmos", "fifoSelector", "uarts", "superIo",
                  "registerWindow", "protocols", "faults", "decodePair", "nmiMasked"},
                 "the platform");
  if (N.Has("cpus")) {
    P.NumberOfCpus = N.At("cpus").Unsigned(kMaxCpus);
    if (P.NumberOfCpus == 0) {
      N.At("cpus").Fail("a machine has at least one CPU");
    }
  }
  if (N.Has("smram")) {
    ParseSmram(N.At("smram"), P);
  }
  if (N.Has("cpuHob")) {
    JsonNode H = N.At("cpuHob");
    if (H.IsNull()) {
      P.CpuHobMemorySpace.reset();
    } else {
      H.ExpectObject({"sizeOfMemorySpace", "sizeOfIoSpace"}, "the CPU HOB");
      if (!H.Has("sizeOfMemorySpace")) {
        H.Fail("the CPU HOB needs \"sizeOfMemorySpace\"");
      }
      P.CpuHobMemorySpace = uint8_t(H.At("sizeOfMemorySpace").Unsigned(0xFF));
      if (H.Has("sizeOfIoSpace")) {
        P.CpuHobIoSpace = uint8_t(H.At("sizeOfIoSpace").Unsigned(0xFF));
      }
    }
  }
  if (N.Has("cpuid")) {
    JsonNode C = N.At("cpuid");
    C.ExpectObject({"maxExtendedLeaf", "physicalAddressBits"}, "the CPUID answers");
    if (C.Has("maxExtendedLeaf")) {
      P.Cpuid.SetHighestExtendedLeaf(uint32_t(C.At("maxExtendedLeaf").Unsigned(UINT32_MAX)));
    }
    if (C.Has("physicalAddressBits")) {
      P.Cpuid.SetPhysicalAddressBits(uint8_t(C.At("physicalAddressBits").Unsigned(0xFF)));
    }
  }
  if (N.Has("gcd")) {
    ParseGcd(N.At("gcd"), P);
  }
  if (N.Has("memoryAttributesTable")) {
    ParseMat(N.At("memoryAttributesTable"), P);
  }
  CmosOwners Owner;
  if (N.Has("console")) {
    ParseConsole(N.At("console"), Owner, P);
  }
  if (N.Has("cmos")) {
    ParseCmosCells(N.At("cmos"), Owner, P);
  }
  if (N.Has("fifoSelector")) {
    P.Board.FifoSelector = uint8_t(N.At("fifoSelector").Unsigned(0xFF));
  }
  if (N.Has("decodePair")) {
    P.Board.DecodePair = uint32_t(N.At("decodePair").Unsigned(UINT32_MAX));
  }
  if (N.Has("uarts")) {
    ParseUarts(N.At("uarts"), P);
  }
  if (N.Has("superIo")) {
    JsonNode S = N.At("superIo");
    S.ExpectObject({"present", "ldn3Activate", "ldn2Activate", "ldn3Base", "ldn2Base", "configMode"}, "the Super I/O");
    if (S.Has("present")) {
      P.Board.SuperIoPresent = S.At("present").Bool();
    }
    if (S.Has("configMode")) {
      P.Board.SuperIoConfigMode = S.At("configMode").Bool();
    }
    if (S.Has("ldn3Activate")) {
      P.Board.SuperIoActivate[3] = uint8_t(S.At("ldn3Activate").Unsigned(0xFF));
    }
    if (S.Has("ldn2Activate")) {
      P.Board.SuperIoActivate[2] = uint8_t(S.At("ldn2Activate").Unsigned(0xFF));
    }
    if (S.Has("ldn3Base")) {
      P.Board.SuperIoIoBase[3] = uint16_t(S.At("ldn3Base").Unsigned(0xFFFF));
    }
    if (S.Has("ldn2Base")) {
      P.Board.SuperIoIoBase[2] = uint16_t(S.At("ldn2Base").Unsigned(0xFFFF));
    }
  }
  if (N.Has("nmiMasked")) {
    P.Board.NmiMasked = N.At("nmiMasked").Bool();
  }
  if (N.Has("registerWindow")) {
    JsonNode W = N.At("registerWindow");
    W.ExpectObject({"present", "base", "rangeMirror", "enableMirror"}, "the register window");
    if (W.Has("present")) {
      P.Board.WindowFunctionPresent = W.At("present").Bool();
    }
    if (W.Has("base")) {
      P.Board.WindowBaseRegister = uint32_t(W.At("base").Unsigned(UINT32_MAX));
      if ((P.Board.WindowBaseRegister & 0xFF) != 0) {
        W.At("base").Fail("the window base is 256-byte aligned (its low 8 bits read as 0)");
      }
    }
    if (W.Has("rangeMirror")) {
      P.Board.RangeMirror = uint32_t(W.At("rangeMirror").Unsigned(UINT32_MAX));
    }
    if (W.Has("enableMirror")) {
      P.Board.EnableMirror = uint32_t(W.At("enableMirror").Unsigned(UINT32_MAX));
    }
    if (P.Board.WindowFunctionPresent && W.Has("base")) {
      CheckWindowPlace(W.At("base"), P);
    }
  }
  std::optional<EFI_STATUS> SetVariableStatus;
  if (N.Has("protocols")) {
    ParseProtocols(N.At("protocols"), P, SetVariableStatus);
  }
  if (N.Has("faults")) {
    ParseFaults(N.At("faults"), P, FaultRefused);
  }
  if (SetVariableStatus.has_value()) {
    P.Faults.Fail("SmmVariable->SmmSetVariable", *SetVariableStatus);
  }
}

void PutLe32(std::vector<uint8_t> &Bytes, size_t Offset, uint32_t Value) {
  for (size_t I = 0; I < 4; ++I) {
    Bytes[Offset + I] = uint8_t(Value >> (8 * I));
  }
}

BlockSetup ParseBlock(const JsonNode &N) {
  N.ExpectObject({"address", "operation", "barHmbxCtl", "status", "fill", "raw"}, "a request block");
  BlockSetup B;
  if (N.Has("address")) {
    B.Address = N.At("address").Unsigned();
  }
  if (N.Has("raw")) {
    for (const char *Field : {"operation", "barHmbxCtl", "status", "fill"}) {
      if (N.Has(Field)) {
        N.At(Field).Fail(std::string("a block is given either as \"raw\" bytes or by its fields, not both; drop \"") + Field +
                         "\" or \"raw\"");
      }
    }
    B.Raw = true;
    B.Bytes = N.At("raw").Bytes(kMaxRawBlock);
    return B;
  }
  uint8_t Fill = N.Has("fill") ? uint8_t(N.At("fill").Unsigned(0xFF)) : 0;
  B.Bytes.assign(36, Fill);
  PutLe32(B.Bytes, 4, N.Has("operation") ? uint32_t(N.At("operation").Unsigned(UINT32_MAX)) : 0);
  PutLe32(B.Bytes, 8, N.Has("barHmbxCtl") ? uint32_t(N.At("barHmbxCtl").Unsigned(UINT32_MAX)) : 0);
  PutLe32(B.Bytes, 20, N.Has("status") ? uint32_t(N.At("status").Unsigned(UINT32_MAX)) : 0);
  return B;
}

Event ParseEvent(const JsonNode &N, const PlatformConfig &P) {
  if (!N.IsObject()) {
    N.Fail("expected an event (an object with \"event\"), got " + N.Describe());
  }
  if (!N.Has("event")) {
    N.Fail("an event needs \"event\": one of load, endOfDxe, readyToLock, smi, serviceCall, bufferCheck");
  }
  Event E;
  E.Pointer = N.Pointer;
  std::string Kind = N.At("event").String();
  if (Kind == "load" || Kind == "endOfDxe" || Kind == "readyToLock") {
    N.ExpectObject({"event", "label"}, ("a " + Kind + " event").c_str());
    E.Kind = Kind == "load" ? EventKind::Load : Kind == "endOfDxe" ? EventKind::EndOfDxe : EventKind::ReadyToLock;
  } else if (Kind == "smi") {
    N.ExpectObject({"event", "label", "value", "cpu", "rbx", "block", "executingCpu"}, "an smi event");
    E.Kind = EventKind::Smi;
    if (N.Has("value")) {
      E.Value = uint8_t(N.At("value").Unsigned(0xFF));
    }
    if (N.Has("cpu")) {
      E.Cpu = uint32_t(N.At("cpu").Unsigned(UINT32_MAX));
      if (E.Cpu >= P.NumberOfCpus) {
        N.At("cpu").Fail("CPU " + std::to_string(E.Cpu) + " does not exist; the platform has " + std::to_string(P.NumberOfCpus) +
                         " (set platform.cpus)");
      }
    }
    if (N.Has("executingCpu")) {
      E.ExecutingCpu = uint32_t(N.At("executingCpu").Unsigned(UINT32_MAX));
      if (*E.ExecutingCpu >= P.NumberOfCpus) {
        N.At("executingCpu")
            .Fail("CPU " + std::to_string(*E.ExecutingCpu) + " does not exist; the platform has " + std::to_string(P.NumberOfCpus) +
                  " (set platform.cpus)");
      }
    }
    bool HasRbx = N.Has("rbx");
    if (HasRbx) {
      E.Rbx = N.At("rbx").Unsigned();
    }
    if (N.Has("block")) {
      JsonNode BlockNode = N.At("block");
      BlockSetup B = ParseBlock(BlockNode);
      if (!BlockNode.Has("address")) {
        if (!HasRbx) {
          N.Fail("an smi event needs \"rbx\" or a block with an \"address\"");
        }
        B.Address = E.Rbx & 0xFFFFFFFFull;
      } else if (!HasRbx) {
        if (B.Address > 0xFFFFFFFFull) {
          BlockNode.At("address").Fail("a block above 4 GiB cannot be named in EBX; give \"rbx\" explicitly");
        }
        E.Rbx = B.Address;
      }
      if (B.Address + B.Bytes.size() < B.Address) {
        BlockNode.Fail("the block wraps past the end of the address space");
      }
      E.Block = B;
    } else if (!HasRbx) {
      N.Fail("an smi event needs \"rbx\" or a block with an \"address\"");
    }
  } else if (Kind == "serviceCall") {
    N.ExpectObject({"event", "label", "this", "result"}, "a serviceCall event");
    E.Kind = EventKind::ServiceCall;
    if (N.Has("this")) {
      JsonNode T = N.At("this");
      if (T.IsNull()) {
        E.NullThis = true;
      } else if (T.String() != "protocol") {
        T.Fail("expected \"protocol\" (the located interface) or null");
      }
    }
    if (N.Has("result")) {
      JsonNode R = N.At("result");
      if (R.IsNull()) {
        E.NullResult = true;
      } else {
        E.ResultBefore = int32_t(R.Signed(INT32_MIN, INT32_MAX));
      }
    }
  } else if (Kind == "bufferCheck") {
    N.ExpectObject({"event", "label", "address", "length"}, "a bufferCheck event");
    E.Kind = EventKind::BufferCheck;
    if (!N.Has("address") || !N.Has("length")) {
      N.Fail("a bufferCheck event needs \"address\" and \"length\"");
    }
    E.Address = N.At("address").Unsigned();
    E.Length = N.At("length").Unsigned();
  } else {
    N.At("event").Fail("unknown event \"" + Kind + "\"; expected one of: load, endOfDxe, readyToLock, smi, serviceCall, bufferCheck");
  }
  if (N.Has("label")) {
    E.Label = N.At("label").String();
  }
  return E;
}

void ParseEvents(const JsonNode &N, Scenario &S) {
  N.ExpectArray("the event list");
  bool Loaded = false;
  for (size_t I = 0; I < N.Size(); ++I) {
    Event E = ParseEvent(N.At(I), S.Platform);
    if (E.Kind == EventKind::Load) {
      if (Loaded) {
        N.At(I).Fail("the module is loaded once; a second load event cannot run");
      }
      Loaded = true;
    } else if (!Loaded && (E.Kind == EventKind::Smi || E.Kind == EventKind::ServiceCall || E.Kind == EventKind::BufferCheck)) {
      N.At(I).Fail(std::string("a ") + EventKindName(E.Kind) + " event needs the module loaded: put a load event before it");
    }
    S.Events.push_back(std::move(E));
  }
}

// Bounds on the document itself, checked while it is read: a file past them
// is refused before it costs more than a scenario could.
constexpr size_t kMaxScenarioBytes = size_t(4) << 20;
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxEntries = 4096; // in any array or object not listed below

constexpr JsonListCap kListCaps[] = {
    {"/events", kMaxEvents, "the event list"},
    {"/platform/smram", kMaxRanges, "the SMRAM map"},
    {"/platform/gcd", kMaxRanges, "the GCD memory space map"},
    {"/platform/memoryAttributesTable/entries", kMaxRanges, "the memory attributes table's entries"},
    {"/platform/faults", kMaxRanges, "the fault list"},
};

constexpr JsonBounds kBounds{kMaxDepth, kMaxEntries, kListCaps};

} // namespace

bool ParseScenario(std::string_view Text, const std::string &Source, Scenario &Out, ScenarioError &Error, const PlatformConfig &Defaults) {
  Error = ScenarioError{Source, "", ""};
  if (Text.size() > kMaxScenarioBytes) {
    Error.Message = "too large: a scenario is at most " + std::to_string(kMaxScenarioBytes >> 20) + " MiB (" +
                    std::to_string(kMaxScenarioBytes) + " bytes)";
    return false;
  }
  try {
    nlohmann::json Document = ReadJsonDocument(Text, kBounds);

    Scenario S;
    S.Source = Source;
    S.Platform = Defaults;
    JsonNode Root{&Document, ""};
    Root.ExpectObject({"name", "description", "platform", "events"}, "a scenario");
    if (Root.Has("name")) {
      S.Name = Root.At("name").String();
    }
    if (Root.Has("description")) {
      S.Description = Root.At("description").String();
    }
    std::optional<JsonFailure> FaultRefused;
    if (Root.Has("platform")) {
      ParsePlatform(Root.At("platform"), S.Platform, FaultRefused);
    }
    if (!Root.Has("events")) {
      Root.Fail("a scenario needs \"events\", a list that starts with {\"event\": \"load\"}");
    }
    ParseEvents(Root.At("events"), S);
    if (FaultRefused.has_value()) {
      throw *FaultRefused;
    }
    Out = std::move(S);
    return true;
  } catch (const JsonFailure &F) {
    Error.Where = F.Where;
    Error.Message = F.Message;
    return false;
  } catch (const nlohmann::json::exception &E) {
    Error.Where = "/";
    Error.Message = JsonLibraryMessage(E);
    return false;
  }
}

bool LoadScenarioFile(const std::string &Path, Scenario &Out, ScenarioError &Error, const PlatformConfig &Defaults) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    Error = ScenarioError{Path, "", "cannot open the file"};
    return false;
  }
  // One byte past the bound is enough for ParseScenario to refuse the file,
  // and a device or pipe that never ends is read no further.
  std::string Text;
  char Chunk[1 << 16];
  while (Text.size() <= kMaxScenarioBytes && File.read(Chunk, sizeof(Chunk)).gcount() > 0) {
    Text.append(Chunk, size_t(File.gcount()));
  }
  if (File.bad()) {
    Error = ScenarioError{Path, "", "cannot read the file"};
    return false;
  }
  return ParseScenario(Text, Path, Out, Error, Defaults);
}

} // namespace emu::tool
