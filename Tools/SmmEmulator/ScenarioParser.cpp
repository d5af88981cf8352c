#include "ScenarioParser.h"

#include "StatusNames.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>

namespace emu::tool {

using nlohmann::json;

// These are the words ParseEvent accepts, so the two must change together. The switch has no
// default label, which lets a compiler warn about a kind that was added and not named here.
const char *EventKindName(EventKind Kind) {
  switch (Kind) {
  case EventKind::Load: return "load";
  case EventKind::EndOfDxe: return "endOfDxe";
  case EventKind::ReadyToLock: return "readyToLock";
  case EventKind::Smi: return "smi";
  case EventKind::ServiceCall: return "serviceCall";
  }
  return "?";
}

// Where has three forms. Empty gives "a.json: message", a JSON pointer gives "a.json: at
// /events/0: message", and anything else is taken as a position in the text and joined with a
// colon, so "3:5" gives "a.json:3:5: message".
std::string ScenarioError::ToString() const {
  if (Where.empty()) {
    return File + ": " + Message;
  }
  if (!Where.empty() && Where[0] == '/') {
    return File + ": at " + Where + ": " + Message;
  }
  return File + ":" + Where + ": " + Message;
}

void OffsetToLineColumn(std::string_view Text, size_t Offset, size_t &Line, size_t &Column) {
  Offset = std::min(Offset, Text.size());
  Line = 1;
  size_t LineStart = 0;
  for (size_t I = 0; I < Offset; ++I) {
    if (Text[I] == '\n') {
      ++Line;
      LineStart = I + 1;
    }
  }
  Column = Offset - LineStart + 1;
}

bool ParseUnsignedText(std::string_view Text, uint64_t &Value) {
  unsigned Base = 10;
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Text.remove_prefix(2);
  }
  if (Text.empty() || Text.front() == '_' || Text.back() == '_') {
    return false;
  }
  uint64_t Result = 0;
  for (char C : Text) {
    if (C == '_') {
      continue;
    }
    unsigned Digit;
    if (C >= '0' && C <= '9') {
      Digit = unsigned(C - '0');
    } else if (Base == 16 && C >= 'a' && C <= 'f') {
      Digit = unsigned(C - 'a' + 10);
    } else if (Base == 16 && C >= 'A' && C <= 'F') {
      Digit = unsigned(C - 'A' + 10);
    } else {
      return false;
    }
    if (Result > (UINT64_MAX - Digit) / Base) {
      return false;
    }
    Result = Result * Base + Digit;
  }
  Value = Result;
  return true;
}

namespace {

// Thrown inside the parser only; ParseScenario turns it into a ScenarioError.
struct Failure {
  std::string Where;
  std::string Message;
};

std::string EscapePointerToken(const std::string &Token) {
  std::string Out;
  for (char C : Token) {
    if (C == '~') {
      Out += "~0";
    } else if (C == '/') {
      Out += "~1";
    } else {
      Out += C;
    }
  }
  return Out;
}

std::string Describe(const json &Value) {
  std::string Text = Value.dump();
  if (Text.size() > 40) {
    Text = Text.substr(0, 37) + "...";
  }
  switch (Value.type()) {
  case json::value_t::null: return "null";
  case json::value_t::boolean: return Text;
  case json::value_t::string: return "the string " + Text;
  case json::value_t::object: return "an object";
  case json::value_t::array: return "an array";
  default: return Text;
  }
}

std::string HexText(uint64_t Value) {
  char Buffer[24];
  std::snprintf(Buffer, sizeof(Buffer), "0x%llX", static_cast<unsigned long long>(Value));
  return Buffer;
}

// A value in the document and where it is.
struct Node {
  const json *Value;
  std::string Pointer;

  [[noreturn]] void Fail(const std::string &Message) const { throw Failure{Pointer.empty() ? "/" : Pointer, Message}; }

  Node At(const std::string &Key) const {
    auto It = Value->find(Key);
    if (It == Value->end()) {
      Fail("missing field \"" + Key + "\"");
    }
    return Node{&*It, Pointer + "/" + EscapePointerToken(Key)};
  }
  Node At(size_t Index) const { return Node{&(*Value)[Index], Pointer + "/" + std::to_string(Index)}; }
  bool Has(const std::string &Key) const { return Value->contains(Key); }
  bool IsNull() const { return Value->is_null(); }

  // An object whose keys all come from Known; an unknown one is an error.
  void ExpectObject(std::initializer_list<const char *> Known, const char *What) const {
    if (!Value->is_object()) {
      Fail(std::string("expected ") + What + " (an object), got " + Describe(*Value));
    }
    for (auto It = Value->begin(); It != Value->end(); ++It) {
      bool Found = false;
      for (const char *Key : Known) {
        Found = Found || It.key() == Key;
      }
      if (!Found) {
        std::string List;
        for (const char *Key : Known) {
          List += List.empty() ? "" : ", ";
          List += Key;
        }
        Node{nullptr, Pointer + "/" + EscapePointerToken(It.key())}
            .Fail("unknown field \"" + It.key() + "\" in " + What + "; expected one of: " + List);
      }
    }
  }

  void ExpectArray(const char *What) const {
    if (!Value->is_array()) {
      Fail(std::string("expected ") + What + " (an array), got " + Describe(*Value));
    }
  }

  uint64_t Unsigned(uint64_t Max = UINT64_MAX) const {
    uint64_t Result = 0;
    if (Value->is_number_unsigned()) {
      Result = Value->get<uint64_t>();
    } else if (Value->is_string()) {
      if (!ParseUnsignedText(Value->get_ref<const std::string &>(), Result)) {
        Fail("expected a number (decimal, or hex such as \"0x1F\"), got " + Describe(*Value));
      }
    } else {
      Fail("expected an unsigned number or a hex string such as \"0x1F\", got " + Describe(*Value));
    }
    if (Result > Max) {
      Fail("value " + HexText(Result) + " is out of range; at most " + HexText(Max));
    }
    return Result;
  }

  int64_t Signed(int64_t Min, int64_t Max) const {
    if (Value->is_number_integer() && !Value->is_number_unsigned()) {
      int64_t Result = Value->get<int64_t>();
      if (Result < Min || Result > Max) {
        Fail("value " + std::to_string(Result) + " is out of range [" + std::to_string(Min) + ", " + std::to_string(Max) + "]");
      }
      return Result;
    }
    uint64_t Result = Unsigned();
    // A hex string may give the two's-complement pattern of a negative value.
    if (Min < 0 && Result > uint64_t(Max) && Result <= 0xFFFFFFFFull) {
      return int64_t(int32_t(uint32_t(Result)));
    }
    if (Result > uint64_t(Max)) {
      Fail("value " + std::to_string(Result) + " is out of range [" + std::to_string(Min) + ", " + std::to_string(Max) + "]");
    }
    return int64_t(Result);
  }

  bool Bool() const {
    if (!Value->is_boolean()) {
      Fail("expected true or false, got " + Describe(*Value));
    }
    return Value->get<bool>();
  }

  std::string String() const {
    if (!Value->is_string()) {
      Fail("expected a string, got " + Describe(*Value));
    }
    return Value->get<std::string>();
  }

  uint64_t Status() const {
    if (Value->is_string()) {
      uint64_t Result = 0;
      const std::string &Text = Value->get_ref<const std::string &>();
      if (StatusFromName(Text, Result) || ParseUnsignedText(Text, Result)) {
        return Result;
      }
      Fail("expected a status such as \"EFI_SUCCESS\" or \"EFI_OUT_OF_RESOURCES\", or its value, got " + Describe(*Value));
    }
    return Unsigned();
  }

  // A number, or names from Table joined by '|' ("DEBUG_ERROR|DEBUG_INFO").
  uint64_t Flags(const std::map<std::string, uint64_t> &Table, const char *What) const {
    if (!Value->is_string()) {
      return Unsigned();
    }
    const std::string &Text = Value->get_ref<const std::string &>();
    uint64_t Number = 0;
    if (ParseUnsignedText(Text, Number)) {
      return Number;
    }
    uint64_t Result = 0;
    std::stringstream Stream(Text);
    std::string Part;
    while (std::getline(Stream, Part, '|')) {
      Part.erase(0, Part.find_first_not_of(" \t"));
      Part.erase(Part.find_last_not_of(" \t") + 1);
      auto It = Table.find(Part);
      if (It == Table.end()) {
        std::string List;
        for (const auto &Entry : Table) {
          List += List.empty() ? "" : ", ";
          List += Entry.first;
        }
        Fail("unknown " + std::string(What) + " \"" + Part + "\"; expected a number or names joined by '|' from: " + List);
      }
      Result |= It->second;
    }
    return Result;
  }

  // A name from Table or a plain number.
  uint32_t Enum(const std::map<std::string, uint32_t> &Table, const char *What) const {
    if (Value->is_string()) {
      auto It = Table.find(Value->get_ref<const std::string &>());
      if (It != Table.end()) {
        return It->second;
      }
      uint64_t Number = 0;
      if (ParseUnsignedText(Value->get_ref<const std::string &>(), Number) && Number <= UINT32_MAX) {
        return uint32_t(Number);
      }
      std::string List;
      for (const auto &Entry : Table) {
        List += List.empty() ? "" : ", ";
        List += Entry.first;
      }
      Fail("unknown " + std::string(What) + " " + Describe(*Value) + "; expected a number or one of: " + List);
    }
    return uint32_t(Unsigned(UINT32_MAX));
  }

  // Hex bytes, blanks allowed between them: "00 11 22" or "001122".
  std::vector<uint8_t> Bytes(size_t MaxCount) const {
    std::string Text = String();
    std::string Digits;
    for (char C : Text) {
      if (C == ' ' || C == '\t' || C == '\n' || C == ':' || C == '-') {
        continue;
      }
      if (!std::isxdigit(static_cast<unsigned char>(C))) {
        Fail("expected hex bytes such as \"00 11 22 33\", found '" + std::string(1, C) + "'");
      }
      Digits += C;
    }
    if (Digits.size() % 2 != 0) {
      Fail("expected hex bytes such as \"00 11 22 33\": an odd number of hex digits");
    }
    if (Digits.empty()) {
      Fail("expected at least one hex byte");
    }
    if (Digits.size() / 2 > MaxCount) {
      Fail("too many bytes: " + std::to_string(Digits.size() / 2) + ", at most " + std::to_string(MaxCount));
    }
    std::vector<uint8_t> Out;
    for (size_t I = 0; I < Digits.size(); I += 2) {
      Out.push_back(uint8_t(std::stoul(Digits.substr(I, 2), nullptr, 16)));
    }
    return Out;
  }
};

const std::map<std::string, uint64_t> kDebugLevels = {
    {"DEBUG_INIT", 0x1},          {"DEBUG_WARN", 0x2},         {"DEBUG_LOAD", 0x4},
    {"DEBUG_FS", 0x8},            {"DEBUG_POOL", 0x10},        {"DEBUG_PAGE", 0x20},
    {"DEBUG_INFO", 0x40},         {"DEBUG_DISPATCH", 0x80},    {"DEBUG_VARIABLE", 0x100},
    {"DEBUG_BM", 0x400},          {"DEBUG_BLKIO", 0x1000},     {"DEBUG_NET", 0x4000},
    {"DEBUG_UNDI", 0x10000},      {"DEBUG_LOADFILE", 0x20000}, {"DEBUG_EVENT", 0x80000},
    {"DEBUG_GCD", 0x100000},      {"DEBUG_CACHE", 0x200000},   {"DEBUG_VERBOSE", 0x400000},
    {"DEBUG_ERROR", 0x80000000},
};

const std::map<std::string, uint64_t> kGcdCapabilities = {
    {"UC", 0x1},         {"WC", 0x2},          {"WT", 0x4},           {"WB", 0x8},
    {"UCE", 0x10},       {"WP", 0x1000},       {"RP", 0x2000},        {"XP", 0x4000},
    {"NV", 0x8000},      {"MORE_RELIABLE", 0x10000}, {"RO", 0x20000}, {"SP", 0x40000},
    {"RUNTIME", 0x8000000000000000ull},
    {"PRESENT", 0x0100000000000000ull},
    {"INITIALIZED", 0x0200000000000000ull},
    {"TESTED", 0x0400000000000000ull},
};

const std::map<std::string, uint64_t> kMemoryAttributes = {
    {"UC", 0x1},     {"WC", 0x2},     {"WT", 0x4},     {"WB", 0x8},     {"UCE", 0x10},
    {"WP", 0x1000},  {"RP", 0x2000},  {"XP", 0x4000},  {"NV", 0x8000},  {"MORE_RELIABLE", 0x10000},
    {"RO", 0x20000}, {"SP", 0x40000}, {"RUNTIME", 0x8000000000000000ull},
};

const std::map<std::string, uint32_t> kGcdTypes = {
    {"nonExistent", 0}, {"reserved", 1},     {"systemMemory", 2}, {"mmio", 3},
    {"persistent", 4},  {"moreReliable", 5}, {"unaccepted", 6},
};

const std::map<std::string, uint32_t> kMemoryTypes = {
    {"reservedMemoryType", 0},  {"loaderCode", 1},          {"loaderData", 2},
    {"bootServicesCode", 3},    {"bootServicesData", 4},    {"runtimeServicesCode", 5},
    {"runtimeServicesData", 6}, {"conventionalMemory", 7},  {"unusableMemory", 8},
    {"acpiReclaimMemory", 9},   {"acpiMemoryNvs", 10},      {"mmio", 11},
    {"mmioPortSpace", 12},      {"palCode", 13},            {"persistentMemory", 14},
    {"unacceptedMemory", 15},
};

// Caps on counts that the scenario controls.
constexpr size_t kMaxRanges = 256;
constexpr size_t kMaxEvents = 4096;
constexpr size_t kMaxRawBlock = 4096;
constexpr uint32_t kMaxCpus = 64;

void ExpectCount(const Node &N, size_t Max, const char *What) {
  N.ExpectArray(What);
  if (N.Value->size() > Max) {
    N.Fail(std::string("too many entries in ") + What + ": " + std::to_string(N.Value->size()) + ", at most " + std::to_string(Max));
  }
}

void ParseSmram(const Node &N, PlatformSetup &P) {
  ExpectCount(N, kMaxRanges, "the SMRAM map");
  P.Smram.clear();
  for (size_t I = 0; I < N.Value->size(); ++I) {
    Node E = N.At(I);
    E.ExpectObject({"cpuStart", "physicalStart", "size", "state"}, "an SMRAM descriptor");
    if (!E.Has("cpuStart") || !E.Has("size")) {
      E.Fail("an SMRAM descriptor needs \"cpuStart\" and \"size\"");
    }
    SmramRange R;
    R.CpuStart = E.At("cpuStart").Unsigned();
    R.PhysicalStart = E.Has("physicalStart") ? E.At("physicalStart").Unsigned() : R.CpuStart;
    R.Size = E.At("size").Unsigned();
    R.State = E.Has("state") ? E.At("state").Unsigned() : 0;
    P.Smram.push_back(R);
  }
}

void ParseGcd(const Node &N, PlatformSetup &P) {
  ExpectCount(N, kMaxRanges, "the GCD memory space map");
  P.Gcd.clear();
  for (size_t I = 0; I < N.Value->size(); ++I) {
    Node E = N.At(I);
    E.ExpectObject({"base", "length", "type", "capabilities", "attributes"}, "a GCD descriptor");
    if (!E.Has("base") || !E.Has("length") || !E.Has("type")) {
      E.Fail("a GCD descriptor needs \"base\", \"length\" and \"type\"");
    }
    GcdEntry G;
    G.Base = E.At("base").Unsigned();
    G.Length = E.At("length").Unsigned();
    G.Type = E.At("type").Enum(kGcdTypes, "GCD memory type");
    G.Capabilities = E.Has("capabilities") ? E.At("capabilities").Flags(kGcdCapabilities, "capability") : 0;
    G.Attributes = E.Has("attributes") ? E.At("attributes").Flags(kGcdCapabilities, "attribute") : 0;
    P.Gcd.push_back(G);
  }
}

void ParseMat(const Node &N, PlatformSetup &P) {
  if (N.IsNull()) {
    P.MemoryAttributesTable.reset();
    return;
  }
  N.ExpectObject({"version", "descriptorSize", "reserved", "entries"}, "the memory attributes table");
  MemoryAttributesTableSetup T;
  if (N.Has("version")) {
    T.Version = uint32_t(N.At("version").Unsigned(UINT32_MAX));
  }
  if (N.Has("descriptorSize")) {
    T.DescriptorSize = uint32_t(N.At("descriptorSize").Unsigned(4096));
    if (T.DescriptorSize < 40) {
      N.At("descriptorSize").Fail("a DescriptorSize below 40 cannot hold an EFI_MEMORY_DESCRIPTOR");
    }
  }
  if (N.Has("reserved")) {
    T.Reserved = uint32_t(N.At("reserved").Unsigned(UINT32_MAX));
  }
  if (N.Has("entries")) {
    Node L = N.At("entries");
    ExpectCount(L, kMaxRanges, "the memory attributes table's entries");
    for (size_t I = 0; I < L.Value->size(); ++I) {
      Node E = L.At(I);
      E.ExpectObject({"type", "physicalStart", "virtualStart", "pages", "attribute"}, "a memory descriptor");
      if (!E.Has("type") || !E.Has("physicalStart") || !E.Has("pages")) {
        E.Fail("a memory descriptor needs \"type\", \"physicalStart\" and \"pages\"");
      }
      MatEntry M;
      M.Type = E.At("type").Enum(kMemoryTypes, "memory type");
      M.PhysicalStart = E.At("physicalStart").Unsigned();
      M.VirtualStart = E.Has("virtualStart") ? E.At("virtualStart").Unsigned() : 0;
      M.Pages = E.At("pages").Unsigned();
      M.Attribute = E.Has("attribute") ? E.At("attribute").Flags(kMemoryAttributes, "memory attribute") : 0;
      T.Entries.push_back(M);
    }
  }
  P.MemoryAttributesTable = T;
}

void SetCell(const Node &N, std::map<uint8_t, std::string> &Owner, PlatformSetup &P, uint8_t Index, uint8_t Value) {
  auto It = Owner.find(Index);
  if (It != Owner.end()) {
    N.Fail("CMOS cell " + HexText(Index) + " is already set by " + It->second);
  }
  Owner[Index] = N.Pointer;
  P.Cmos.emplace_back(Index, Value);
}

void ParseConsole(const Node &N, std::map<uint8_t, std::string> &Owner, PlatformSetup &P) {
  N.ExpectObject({"baud", "level"}, "the console settings");
  if (N.Has("baud")) {
    Node B = N.At("baud");
    uint64_t Baud = B.Unsigned();
    uint8_t Selector;
    switch (Baud) {
    case 115200: Selector = 0x00; break;
    case 57600: Selector = 0x02; break;
    case 19200: Selector = 0x04; break;
    case 9600: Selector = 0x06; break;
    default: B.Fail("expected a baud rate of 115200, 57600, 19200 or 9600, got " + std::to_string(Baud));
    }
    SetCell(B, Owner, P, 0x6F, Selector);
  }
  if (N.Has("level")) {
    Node L = N.At("level");
    uint64_t Level = L.Flags(kDebugLevels, "message level");
    if (Level > UINT32_MAX) {
      L.Fail("the message-level mask is 32 bits");
    }
    for (uint8_t I = 0; I < 4; ++I) {
      SetCell(L, Owner, P, uint8_t(0x7A + I), uint8_t(Level >> (8 * I)));
    }
  }
}

void ParseCmosCells(const Node &N, std::map<uint8_t, std::string> &Owner, PlatformSetup &P) {
  if (!N.Value->is_object()) {
    N.Fail("expected the CMOS cells (an object of \"index\": value), got " + Describe(*N.Value));
  }
  for (auto It = N.Value->begin(); It != N.Value->end(); ++It) {
    Node C = N.At(It.key());
    uint64_t Index = 0;
    if (!ParseUnsignedText(It.key(), Index) || Index > 0x7F) {
      C.Fail("expected a CMOS cell index from 0x00 to 0x7F as the key, got \"" + It.key() + "\"");
    }
    SetCell(C, Owner, P, uint8_t(Index), uint8_t(C.Unsigned(0xFF)));
  }
}

void ParseUarts(const Node &N, PlatformSetup &P) {
  if (!N.Value->is_object()) {
    N.Fail("expected the UARTs (an object keyed \"0x3F8\" and \"0x2F8\"), got " + Describe(*N.Value));
  }
  for (auto It = N.Value->begin(); It != N.Value->end(); ++It) {
    Node U = N.At(It.key());
    uint64_t Base = 0;
    ParseUnsignedText(It.key(), Base);
    UartSetup *Setup = nullptr;
    for (UartSetup &Candidate : P.Uarts) {
      if (Candidate.Base == Base) {
        Setup = &Candidate;
      }
    }
    if (Setup == nullptr) {
      U.Fail("unknown UART \"" + It.key() + "\"; expected \"0x3F8\" or \"0x2F8\"");
    }
    U.ExpectObject({"state", "fifo", "fifoEnabled", "lcr", "divisor", "fifoUsable", "absentReads"}, "a UART");
    if (U.Has("state")) {
      std::string State = U.At("state").String();
      if (State == "present") {
        Setup->State = UartState::Present;
      } else if (State == "absent") {
        Setup->State = UartState::Absent;
      } else if (State == "stuck") {
        Setup->State = UartState::Stuck;
      } else {
        U.At("state").Fail("expected \"present\", \"absent\" or \"stuck\", got \"" + State + "\"");
      }
    }
    if (U.Has("fifo")) {
      Setup->HasFifo = U.At("fifo").Bool();
    }
    if (U.Has("fifoEnabled")) {
      Setup->FifoEnabled = U.At("fifoEnabled").Bool();
    }
    if (U.Has("lcr")) {
      Setup->Lcr = uint8_t(U.At("lcr").Unsigned(0xFF));
    }
    if (U.Has("divisor")) {
      Setup->Divisor = uint16_t(U.At("divisor").Unsigned(0xFFFF));
    }
    if (U.Has("fifoUsable")) {
      Setup->FifoUsable = U.At("fifoUsable").Bool();
    }
    if (U.Has("absentReads")) {
      Setup->AbsentReads = uint8_t(U.At("absentReads").Unsigned(0xFF));
    }
  }
}

void ParseProtocols(const Node &N, PlatformSetup &P) {
  N.ExpectObject({"smmBase2", "smmAccess2", "swDispatch2", "smmCpu", "pointerChecker", "operation", "variable"},
                 "the protocols of other drivers");
  const std::pair<const char *, bool ProtocolsSetup::*> Flags[] = {
      {"smmBase2", &ProtocolsSetup::SmmBase2},       {"smmAccess2", &ProtocolsSetup::SmmAccess2},
      {"swDispatch2", &ProtocolsSetup::SwDispatch2}, {"smmCpu", &ProtocolsSetup::SmmCpu}};
  for (const auto &[Key, Member] : Flags) {
    if (N.Has(Key)) {
      P.Protocols.*Member = N.At(Key).Bool();
    }
  }
  if (N.Has("pointerChecker")) {
    P.Protocols.PointerChecker = N.At("pointerChecker").Bool();
  }
  if (N.Has("operation")) {
    Node O = N.At("operation");
    O.ExpectObject({"present", "returns"}, "the operation protocol");
    if (O.Has("present")) {
      P.Protocols.Operation.Present = O.At("present").Bool();
    }
    if (O.Has("returns")) {
      P.Protocols.Operation.Returns = O.At("returns").Status();
    }
  }
  if (N.Has("variable")) {
    Node V = N.At("variable");
    V.ExpectObject({"present", "setVariableStatus"}, "the variable service");
    if (V.Has("present")) {
      P.Protocols.Variable.Present = V.At("present").Bool();
    }
    if (V.Has("setVariableStatus")) {
      P.Protocols.Variable.SetVariableStatus = V.At("setVariableStatus").Status();
    }
  }
}

void ParseFaults(const Node &N, PlatformSetup &P) {
  ExpectCount(N, kMaxRanges, "the fault list");
  for (size_t I = 0; I < N.Value->size(); ++I) {
    Node F = N.At(I);
    F.ExpectObject({"service", "call", "status", "protocol", "returnNull"}, "a fault");
    if (!F.Has("service")) {
      F.Fail("a fault needs \"service\", such as \"gSmst->SmmLocateProtocol\"");
    }
    FaultSetup Fault;
    Fault.Service = F.At("service").String();
    if (F.Has("returnNull")) {
      Fault.ReturnNull = F.At("returnNull").Bool();
    }
    if (F.Has("status")) {
      Fault.Status = F.At("status").Status();
    } else if (!Fault.ReturnNull) {
      F.Fail("a fault needs \"status\" (or \"returnNull\": true)");
    }
    if (F.Has("call")) {
      Fault.Call = uint32_t(F.At("call").Unsigned(UINT32_MAX));
      if (Fault.Call == 0) {
        F.At("call").Fail("calls are counted from 1; leave \"call\" out to fail every call");
      }
    }
    if (F.Has("protocol")) {
      Fault.Protocol = F.At("protocol").String();
    }
    Fault.Pointer = F.Pointer;
    P.Faults.push_back(Fault);
  }
}

void ParsePlatform(const Node &N, PlatformSetup &P) {
  N.ExpectObject({"cpus", "smram", "cpuHob", "cpuid", "gcd", "memoryAttributesTable", "console", "cmos",
                  "fifoSelector", "uarts", "superIo", "registerWindow", "protocols", "faults", "decodePair"},
                 "the platform");
  if (N.Has("cpus")) {
    P.Cpus = uint32_t(N.At("cpus").Unsigned(kMaxCpus));
    if (P.Cpus == 0) {
      N.At("cpus").Fail("a machine has at least one CPU");
    }
  }
  if (N.Has("smram")) {
    ParseSmram(N.At("smram"), P);
  }
  if (N.Has("cpuHob")) {
    Node H = N.At("cpuHob");
    if (H.IsNull()) {
      P.CpuHob.reset();
    } else {
      H.ExpectObject({"sizeOfMemorySpace", "sizeOfIoSpace"}, "the CPU HOB");
      if (!H.Has("sizeOfMemorySpace")) {
        H.Fail("the CPU HOB needs \"sizeOfMemorySpace\"");
      }
      CpuHobSetup Hob;
      Hob.SizeOfMemorySpace = uint8_t(H.At("sizeOfMemorySpace").Unsigned(0xFF));
      if (H.Has("sizeOfIoSpace")) {
        Hob.SizeOfIoSpace = uint8_t(H.At("sizeOfIoSpace").Unsigned(0xFF));
      }
      P.CpuHob = Hob;
    }
  }
  if (N.Has("cpuid")) {
    Node C = N.At("cpuid");
    C.ExpectObject({"maxExtendedLeaf", "physicalAddressBits"}, "the CPUID answers");
    if (C.Has("maxExtendedLeaf")) {
      P.Cpuid.MaxExtendedLeaf = uint32_t(C.At("maxExtendedLeaf").Unsigned(UINT32_MAX));
    }
    if (C.Has("physicalAddressBits")) {
      P.Cpuid.PhysicalAddressBits = uint8_t(C.At("physicalAddressBits").Unsigned(0xFF));
    }
  }
  if (N.Has("gcd")) {
    ParseGcd(N.At("gcd"), P);
  }
  if (N.Has("memoryAttributesTable")) {
    ParseMat(N.At("memoryAttributesTable"), P);
  }
  std::map<uint8_t, std::string> CmosOwner;
  if (N.Has("console")) {
    ParseConsole(N.At("console"), CmosOwner, P);
  }
  if (N.Has("cmos")) {
    ParseCmosCells(N.At("cmos"), CmosOwner, P);
  }
  if (N.Has("fifoSelector")) {
    P.FifoSelector = uint8_t(N.At("fifoSelector").Unsigned(0xFF));
  }
  if (N.Has("decodePair")) {
    P.DecodePair = uint32_t(N.At("decodePair").Unsigned(UINT32_MAX));
  }
  if (N.Has("uarts")) {
    ParseUarts(N.At("uarts"), P);
  }
  if (N.Has("superIo")) {
    Node S = N.At("superIo");
    S.ExpectObject({"present", "ldn3Activate", "ldn2Activate", "ldn3Base", "ldn2Base"}, "the Super I/O");
    if (S.Has("present")) {
      P.SuperIo.Present = S.At("present").Bool();
    }
    if (S.Has("ldn3Activate")) {
      P.SuperIo.Ldn3Activate = uint8_t(S.At("ldn3Activate").Unsigned(0xFF));
    }
    if (S.Has("ldn2Activate")) {
      P.SuperIo.Ldn2Activate = uint8_t(S.At("ldn2Activate").Unsigned(0xFF));
    }
    if (S.Has("ldn3Base")) {
      P.SuperIo.Ldn3Base = uint16_t(S.At("ldn3Base").Unsigned(0xFFFF));
    }
    if (S.Has("ldn2Base")) {
      P.SuperIo.Ldn2Base = uint16_t(S.At("ldn2Base").Unsigned(0xFFFF));
    }
  }
  if (N.Has("registerWindow")) {
    Node W = N.At("registerWindow");
    W.ExpectObject({"present", "base", "rangeMirror", "enableMirror"}, "the register window");
    if (W.Has("present")) {
      P.Window.Present = W.At("present").Bool();
    }
    if (W.Has("base")) {
      P.Window.Base = uint32_t(W.At("base").Unsigned(UINT32_MAX));
      if ((P.Window.Base & 0xFF) != 0) {
        W.At("base").Fail("the window base is 256-byte aligned (its low 8 bits read as 0)");
      }
    }
    if (W.Has("rangeMirror")) {
      P.Window.RangeMirror = uint32_t(W.At("rangeMirror").Unsigned(UINT32_MAX));
    }
    if (W.Has("enableMirror")) {
      P.Window.EnableMirror = uint32_t(W.At("enableMirror").Unsigned(UINT32_MAX));
    }
  }
  if (N.Has("protocols")) {
    ParseProtocols(N.At("protocols"), P);
  }
  if (N.Has("faults")) {
    ParseFaults(N.At("faults"), P);
  }
}

// Writes the low byte first whatever the host's byte order: 0x11223344 at offset 4 fills bytes 4
// to 7 with 44 33 22 11. Bytes must already reach Offset + 4, as nothing is resized here.
void PutLe32(std::vector<uint8_t> &Bytes, size_t Offset, uint32_t Value) {
  for (size_t I = 0; I < 4; ++I) {
    Bytes[Offset + I] = uint8_t(Value >> (8 * I));
  }
}

BlockSetup ParseBlock(const Node &N) {
  N.ExpectObject({"address", "operation", "barHmbxCtl", "status", "fill", "raw"}, "a request block");
  BlockSetup B;
  if (N.Has("address")) {
    B.Address = N.At("address").Unsigned();
  }
  if (N.Has("raw")) {
    for (const char *Field : {"operation", "barHmbxCtl", "status", "fill"}) {
      if (N.Has(Field)) {
        N.At(Field).Fail(std::string("a block is given either as \"raw\" bytes or by its fields, not both; drop \"") + Field + "\" or \"raw\"");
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

Event ParseEvent(const Node &N, const PlatformSetup &P) {
  if (!N.Value->is_object()) {
    N.Fail("expected an event (an object with \"event\"), got " + Describe(*N.Value));
  }
  if (!N.Has("event")) {
    N.Fail("an event needs \"event\": one of load, endOfDxe, readyToLock, smi, serviceCall");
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
      if (E.Cpu >= P.Cpus) {
        N.At("cpu").Fail("CPU " + std::to_string(E.Cpu) + " does not exist; the platform has " + std::to_string(P.Cpus) + " (set platform.cpus)");
      }
    }
    if (N.Has("executingCpu")) {
      E.ExecutingCpu = uint32_t(N.At("executingCpu").Unsigned(UINT32_MAX));
      if (*E.ExecutingCpu >= P.Cpus) {
        N.At("executingCpu").Fail("CPU " + std::to_string(*E.ExecutingCpu) + " does not exist; the platform has " + std::to_string(P.Cpus) +
                                  " (set platform.cpus)");
      }
    }
    bool HasRbx = N.Has("rbx");
    if (HasRbx) {
      E.Rbx = N.At("rbx").Unsigned();
    }
    if (N.Has("block")) {
      Node BlockNode = N.At("block");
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
      Node T = N.At("this");
      if (T.IsNull()) {
        E.NullThis = true;
      } else if (T.String() != "protocol") {
        T.Fail("expected \"protocol\" (the located interface) or null");
      }
    }
    if (N.Has("result")) {
      Node R = N.At("result");
      if (R.IsNull()) {
        E.NullResult = true;
      } else {
        E.ResultBefore = int32_t(R.Signed(INT32_MIN, INT32_MAX));
      }
    }
  } else {
    N.At("event").Fail("unknown event \"" + Kind + "\"; expected one of: load, endOfDxe, readyToLock, smi, serviceCall");
  }
  if (N.Has("label")) {
    E.Label = N.At("label").String();
  }
  return E;
}

void ParseEvents(const Node &N, Scenario &S) {
  ExpectCount(N, kMaxEvents, "the event list");
  bool Loaded = false;
  for (size_t I = 0; I < N.Value->size(); ++I) {
    Event E = ParseEvent(N.At(I), S.Platform);
    if (E.Kind == EventKind::Load) {
      if (Loaded) {
        N.At(I).Fail("the module is loaded once; a second load event cannot run");
      }
      Loaded = true;
    } else if (!Loaded && (E.Kind == EventKind::Smi || E.Kind == EventKind::ServiceCall)) {
      N.At(I).Fail(std::string("a ") + EventKindName(E.Kind) + " event needs the module loaded: put a load event before it");
    }
    S.Events.push_back(std::move(E));
  }
}

// Rejects a key written twice in one object, which the JSON library would
// otherwise settle silently by keeping the last.
class DuplicateKeyCheck {
public:
  bool operator()(int Depth, json::parse_event_t Event, json &Parsed) {
    switch (Event) {
    case json::parse_event_t::object_start:
    case json::parse_event_t::array_start:
      Enter(Event == json::parse_event_t::array_start);
      break;
    case json::parse_event_t::object_end:
    case json::parse_event_t::array_end:
      Leave();
      break;
    case json::parse_event_t::key: {
      Frame &Top = mStack.back();
      std::string Key = Parsed.get<std::string>();
      if (!Top.Keys.insert(Key).second) {
        throw Failure{PathTo(Key), "field \"" + Key + "\" is given twice"};
      }
      Top.Current = Key;
      break;
    }
    case json::parse_event_t::value:
      Next();
      break;
    }
    return true;
  }

private:
  struct Frame {
    bool Array = false;
    size_t Index = 0;
    std::string Current;
    std::set<std::string> Keys;
  };

  void Enter(bool Array) {
    Frame F;
    F.Array = Array;
    mStack.push_back(std::move(F));
  }
  void Leave() {
    if (!mStack.empty()) {
      mStack.pop_back();
    }
    Next();
  }
  void Next() {
    if (!mStack.empty() && mStack.back().Array) {
      ++mStack.back().Index;
    }
  }
  std::string PathTo(const std::string &Key) const {
    std::string Path;
    for (size_t I = 0; I + 1 < mStack.size(); ++I) {
      const Frame &F = mStack[I];
      Path += "/" + (F.Array ? std::to_string(F.Index) : EscapePointerToken(F.Current));
    }
    return Path + "/" + EscapePointerToken(Key);
  }

  std::vector<Frame> mStack;
};

std::string StripLibraryPrefix(const std::string &What) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
  size_t Colon = What.find(": ");
  std::string Rest = Colon == std::string::npos ? What : What.substr(Colon + 2);
  return Rest;
}

} // namespace

bool ParseScenario(std::string_view Text, const std::string &Source, Scenario &Out, ScenarioError &Error, const PlatformSetup &Defaults) {
  Error = ScenarioError{Source, "", ""};
  json Document;
  try {
    DuplicateKeyCheck Check;
    Document = json::parse(Text.begin(), Text.end(),
                           [&Check](int Depth, json::parse_event_t Event, json &Parsed) { return Check(Depth, Event, Parsed); });
  } catch (const json::parse_error &E) {
    size_t Line = 0;
    size_t Column = 0;
    // The library counts the bytes it read, the offending one included.
    OffsetToLineColumn(Text, E.byte == 0 ? 0 : E.byte - 1, Line, Column);
    Error.Where = std::to_string(Line) + ":" + std::to_string(Column);
    Error.Message = StripLibraryPrefix(E.what());
    return false;
  } catch (const Failure &F) {
    Error.Where = F.Where;
    Error.Message = F.Message;
    return false;
  }

  try {
    Scenario S;
    S.Source = Source;
    S.Platform = Defaults;
    Node Root{&Document, ""};
    Root.ExpectObject({"name", "description", "platform", "events"}, "a scenario");
    if (Root.Has("name")) {
      S.Name = Root.At("name").String();
    }
    if (Root.Has("description")) {
      S.Description = Root.At("description").String();
    }
    if (Root.Has("platform")) {
      ParsePlatform(Root.At("platform"), S.Platform);
    }
    if (!Root.Has("events")) {
      Root.Fail("a scenario needs \"events\", a list that starts with {\"event\": \"load\"}");
    }
    ParseEvents(Root.At("events"), S);
    Out = std::move(S);
    return true;
  } catch (const Failure &F) {
    Error.Where = F.Where;
    Error.Message = F.Message;
    return false;
  }
}

bool LoadScenarioFile(const std::string &Path, Scenario &Out, ScenarioError &Error, const PlatformSetup &Defaults) {
  std::ifstream File(Path, std::ios::binary);
  if (!File) {
    Error = ScenarioError{Path, "", "cannot open the file"};
    return false;
  }
  std::stringstream Buffer;
  Buffer << File.rdbuf();
  if (File.bad()) {
    Error = ScenarioError{Path, "", "cannot read the file"};
    return false;
  }
  return ParseScenario(Buffer.str(), Path, Out, Error, Defaults);
}

} // namespace emu::tool
