#include "Findings/Contract.h"

#include "Findings/ContractRules.h"

#include "Core/StatusNames.h"
#include "Memory/PhysicalMemory.h"
#include "Model/BufferRules.h"

#include <algorithm>
#include <cstring>

namespace emu::tool {
namespace {

constexpr uint64_t kSuccess = 0;
constexpr uint64_t kInvalidParameter = 0x8000000000000002ull;
constexpr uint64_t kOutOfResources = 0x8000000000000009ull;
constexpr uint64_t kDeviceError = 0x8000000000000007ull;
constexpr uint64_t kNotFound = 0x800000000000000Eull;
constexpr uint64_t kAlreadyStarted = 0x8000000000000014ull;

constexpr uint8_t kSmiValue = 0xE0;
constexpr size_t kOperationOffset = 4;
constexpr size_t kValueOffset = 8;
constexpr size_t kStatusOffset = 20;
constexpr uint32_t kDebugInfo = 0x40;
constexpr uint32_t kDebugError = 0x80000000u;
constexpr const char *kVariableName = "MovraBarHMBXCTL";
constexpr const char *kVariableGuid = "ED32D533-99E6-4209-9CC0-2D72CDD998A7";
constexpr uint32_t kVariableAttributes = 0x6; // BS|RT, volatile

// The one variable of that name, with its GUID, attributes and the 4 bytes
// of Value; Source says which block they come from.
template <typename AddFn>
void VariableRules(const std::vector<VariableResult> &All, uint32_t Value, const char *Source, AddFn &&Add) {
  const VariableResult *Found = nullptr;
  size_t Named = 0;
  for (const VariableResult &V : All) {
    if (V.Name == kVariableName) {
      Found = Found != nullptr ? Found : &V;
      ++Named;
    }
  }
  if (Found == nullptr) {
    Add(std::string("\"") + kVariableName + "\" holds " + Source + "; expected " + Hex(Value, 8) + ", saw no variable");
    return;
  }
  std::vector<uint8_t> Data(4);
  std::memcpy(Data.data(), &Value, 4);
  if (Named != 1) {
    Add(std::string("one \"") + kVariableName + "\"; expected 1, saw " + std::to_string(Named));
  }
  if (Found->Guid != kVariableGuid) {
    Add(std::string("the variable's vendor GUID; expected ") + kVariableGuid + ", saw " + Found->Guid);
  }
  if (Found->Attributes != kVariableAttributes) {
    Add("the variable's attributes are BS|RT, volatile; expected " + Hex(kVariableAttributes, 1) + ", saw " + Hex(Found->Attributes, 1));
  }
  if (Found->Data != Data) {
    Add(std::string("the variable holds bytes 8-11 of ") + Source + "; expected " + HexBytes(Data, 0, Data.size()) + " (4 bytes), saw " +
        HexBytes(Found->Data, 0, Found->Data.size()) + " (" + std::to_string(Found->Data.size()) + " bytes)");
  }
}
constexpr const char *kHandler = "MovraSmaConfigureSoftSmiHandler";

const CallResult *FirstCall(const EventResult &E, const char *Service, const char *Protocol = nullptr) {
  for (const CallResult &C : E.Calls) {
    if (C.Service == Service && (Protocol == nullptr || C.Protocol == Protocol)) {
      return &C;
    }
  }
  return nullptr;
}

size_t CountCalls(const EventResult &E, const char *Service) {
  size_t N = 0;
  for (const CallResult &C : E.Calls) {
    N += C.Service == Service ? 1 : 0;
  }
  return N;
}

uint32_t Word(const std::vector<uint8_t> &Bytes, size_t Offset) {
  uint32_t V = 0;
  if (Bytes.size() >= Offset + 4) {
    std::memcpy(&V, Bytes.data() + Offset, 4);
  }
  return V;
}

bool Shows(const std::vector<std::string> &Console, const std::string &Line) {
  for (const std::string &L : Console) {
    if (L == Line) {
      return true;
    }
  }
  return false;
}

// The event's lines can be held to what the handler prints: they come from
// a UART that shows everything, and something reached it at all (a first
// UART whose FIFO test fails stops every write, and nothing prints).
bool ConsoleJudged(const Scenario &S, const RunResult &R, const EventResult &E) {
  return ShowsAllSent(S, R, E.ConsoleUart) && !R.Uarts[E.ConsoleUart].Text.empty();
}

const char *BlockWantText(SmiBlock B) {
  switch (B) {
  case SmiBlock::Untouched: return "untouched";
  case SmiBlock::Back: return "written back as read";
  case SmiBlock::Failed: return "rewritten with Status 0xFFFFFFFF";
  case SmiBlock::Stored: return "rewritten with Status 0x00000000";
  }
  return "";
}

bool BlockAtEbx(const EventResult &E) { return E.Block.has_value() && E.Block->Address == (E.Rbx & 0xFFFFFFFFull); }

// Stores into SMRAM are not logged, and the module's own data there changes
// during an SMI: a block lying in it shows neither what the module stored
// into it nor that it stored nothing.
bool InSmram(const BlockSnapshot &B) {
  for (size_t I = 0; I < B.Before.size(); ++I) {
    if (PhysicalMemory::IsSmram(B.Address + I, 1)) {
      return true;
    }
  }
  return false;
}

// A load before event Before whose registration of the handler succeeded.
bool Registered(const RunResult &R, size_t Before) {
  for (size_t I = 0; I < Before; ++I) {
    const EventResult &E = R.Events[I];
    const CallResult *Register = FirstCall(E, "SwDispatch2->Register");
    if (E.Kind == EventKind::Load && E.Ran && !E.Faulted && Register != nullptr && !IsError(Register->Status)) {
      return true;
    }
  }
  return false;
}

bool FreeRefused(const EventResult &E) {
  return std::any_of(E.Calls.begin(), E.Calls.end(), [](const CallResult &C) { return C.Service == "gSmst->SmmFreePool" && IsError(C.Status); });
}

void SmiRules(const Scenario &S, const RunResult &R, size_t I, std::vector<Finding> &Out) {
  const EventResult &E = R.Events[I];
  if (E.Kind == EventKind::Smi && E.Value == kSmiValue && E.Ran && !E.Faulted && !E.Handled && Registered(R, I)) {
    Out.push_back(RuleFinding("contract-smi-status", E.Index,
                              "the load registered the handler for SMI 0xE0; expected it to answer, saw no handler"));
  }
  std::optional<SmiWant> Want = WantForSmi(S.Platform, E);
  if (!Want.has_value()) {
    return;
  }
  auto Add = [&](const char *Class, const std::string &Text) { Out.push_back(RuleFinding(Class, E.Index, Want->Path + ": " + Text)); };
  // Every path that allocates the copy releases it before returning; what
  // the pool refuses to take back stays allocated, by the platform's doing.
  if (E.PoolChange != 0 && !FreeRefused(E)) {
    Add("contract-pool", "the SMI leaves the SMM pool as it found it; expected 0 bytes more in use, saw " + std::to_string(E.PoolChange));
  }
  if (*E.Status != Want->Status) {
    Add("contract-smi-status", "expected status " + StatusText(Want->Status) + ", saw " + StatusText(*E.Status));
  }
  if (BlockAtEbx(E)) {
    const BlockSnapshot &B = *E.Block;
    std::vector<uint8_t> Expected = B.Before;
    if ((Want->Block == SmiBlock::Failed || Want->Block == SmiBlock::Stored) && Expected.size() >= kStatusOffset + 4) {
      const uint32_t Status = Want->Block == SmiBlock::Failed ? 0xFFFFFFFFu : 0;
      std::memcpy(Expected.data() + kStatusOffset, &Status, 4);
    }
    const bool StoredInto = Want->Block == SmiBlock::Untouched && B.Written && R.WritesExact;
    // A window block keeps nothing: judged by what the module stored there.
    const std::vector<uint8_t> &After = B.Stored.empty() ? B.After : B.Stored;
    if ((After != Expected && !InSmram(B)) || StoredInto) {
      std::string Saw = StoredInto && After == Expected ? "written (unchanged)" : "Status " + Hex(Word(After, kStatusOffset), 8);
      for (size_t At = 0; At < After.size() && At < Expected.size() && Saw.rfind("Status", 0) == 0; ++At) {
        if (After[At] != Expected[At] && (At < kStatusOffset || At >= kStatusOffset + 4)) {
          Saw += ", byte " + std::to_string(At) + " " + Hex(After[At], 2) + " where " + Hex(Expected[At], 2) + " was expected";
          break;
        }
      }
      Add("contract-block-status", std::string("the block comes back ") + BlockWantText(Want->Block) + "; expected Status " +
                                       Hex(Word(Expected, kStatusOffset), 8) + " and the other bytes as read, saw " + Saw);
    }
  }
  const size_t Stores = CountCalls(E, "SmmVariable->SmmSetVariable");
  const size_t WantStores = Want->Block == SmiBlock::Stored || Want->StoreLine ? 1 : 0;
  if (Stores != WantStores) {
    Add("contract-variable", "SmmSetVariable calls on this path: expected " + std::to_string(WantStores) + ", saw " + std::to_string(Stores));
  } else if (Want->Block == SmiBlock::Stored) {
    VariableRules(E.VariablesAfter, Want->Value, "the block", [&](const std::string &Text) { Add("contract-variable", Text); });
  }
  if (!ConsoleJudged(S, R, E)) {
    return;
  }
  const std::string Start = std::string(kHandler) + "() : Start";
  const std::string End = std::string(kHandler) + "() : End";
  if ((R.MessageLevel & kDebugInfo) != 0) {
    if (!Shows(E.Console, Start)) {
      Add("contract-console", "the \"Start\" line prints at DEBUG_INFO on every path; expected \"" + Start + "\", saw none");
    }
    if (Shows(E.Console, End) != Want->End) {
      Add("contract-console", std::string("the \"End\" line ") + (Want->End ? "prints" : "does not print") + " on this path; expected " +
                                  (Want->End ? "it" : "none") + ", saw " + (Want->End ? "none" : "it"));
    }
    if (Want->StoreLine) {
      const std::string Line = std::string(kHandler) + "() : mSmmVariable->SmmSetVariable  Status  = " + StatusPrinted(Want->StoreStatus);
      if (!Shows(E.Console, Line)) {
        Add("contract-console", "a failed store prints its line at DEBUG_INFO; expected \"" + Line + "\", saw none");
      }
    }
  } else {
    if (Shows(E.Console, Start) || Shows(E.Console, End)) {
      Add("contract-console", "DEBUG_INFO lines print only when the level includes 0x40; expected none at level " + Hex(R.MessageLevel, 8) +
                                  ", saw the handler's lines");
    }
  }
  if (Want->Refused && (R.MessageLevel & kDebugError) != 0 && E.Model.has_value() && E.Model->LineKnown && !E.Model->Line.empty() &&
      !Shows(E.Console, E.Model->Line)) {
    Add("contract-console", "a refusal prints its line at DEBUG_ERROR; expected \"" + E.Model->Line + "\", saw none");
  }
}

void ServiceRules(const Scenario &S, const EventResult &E, std::vector<Finding> &Out) {
  if (!E.Ran || E.Faulted || !E.ProtocolFound || !E.Status.has_value() || !E.Hang.empty()) {
    return;
  }
  std::string Path;
  uint64_t Status = kSuccess;
  std::optional<int32_t> Result; // none: *Result keeps its old value
  bool MayLocate = true;
  const CallResult *Locate = FirstCall(E, "gSmst->SmmLocateProtocol", "MovraSmmOperation");
  const CallResult *Perform = FirstCall(E, "Operation->PerformOperation");
  if (E.NullThis || E.NullResult) {
    Path = E.NullResult ? "a NULL Result" : "a NULL This";
    Status = kInvalidParameter;
    MayLocate = false;
  } else if (Locate != nullptr ? IsError(Locate->Status) : !S.Platform.Protocols.Operation) {
    Path = "no operation protocol";
    Status = Locate != nullptr ? Locate->Status : kNotFound;
  } else {
    const uint64_t Answer = Perform != nullptr ? Perform->Status : S.Platform.Protocols.OperationStatus;
    Path = "PerformOperation answers " + StatusText(Answer);
    Status = IsError(Answer) ? kDeviceError : kSuccess;
    Result = IsError(Answer) ? -1 : 0;
  }
  auto Add = [&](const std::string &Text) { Out.push_back(RuleFinding("contract-service-result", E.Index, "RequestOperation, " + Path + ": " + Text)); };
  if (*E.Status != Status) {
    Add("expected status " + StatusText(Status) + ", saw " + StatusText(*E.Status));
  }
  const int32_t WantResult = Result.value_or(E.ResultBefore);
  if (E.ResultAfter != WantResult) {
    Add(std::string(Result.has_value() ? "*Result is set" : "*Result keeps its old value") + "; expected " + std::to_string(WantResult) +
        ", saw " + std::to_string(E.ResultAfter));
  }
  if (!MayLocate && Locate != nullptr) {
    Add("the operation protocol is not located; expected no SmmLocateProtocol of it, saw one");
  }
}

// The limit line at load, from the CPU HOB: the processor's own CPUID may
// reach the image form, so a platform without the HOB is not judged here.
void LimitRule(const Scenario &S, const RunResult &R, const EventResult &E, std::vector<Finding> &Out) {
  if (!S.Platform.CpuHobMemorySpace.has_value() || (R.MessageLevel & kDebugInfo) == 0 || !ConsoleJudged(S, R, E)) {
    return;
  }
  const std::string Prefix = "mSmmMemLibInternalMaximumSupportAddress = ";
  const std::string Want = Prefix + Hex(AddressLimitFor(S.Platform));
  for (const std::string &L : E.Console) {
    if (L.rfind(Prefix, 0) == 0) {
      if (L != Want) {
        Out.push_back(RuleFinding("contract-address-limit", E.Index,
                                  "the limit is 2^min(SizeOfMemorySpace, 48) - 1; expected \"" + Want + "\", saw \"" + L + "\""));
      }
      return;
    }
  }
}

// The pointer checker's constructor answers with its locate's status, and
// asserts when that is an error; start-up goes on either way.
void CheckerConstructorRule(const Scenario &S, const RunResult &R, const EventResult &E, std::vector<Finding> &Out) {
  const ConstructorResult *Constructor = nullptr;
  for (const ConstructorResult &C : E.Constructors) {
    if (C.Function == "ZuldSmmExternalPointerCheckerLibConstructor") {
      Constructor = &C;
      break;
    }
  }
  const CallResult *Locate = nullptr;
  for (const CallResult &C : E.Calls) {
    if (C.Service == "gSmst->SmmLocateProtocol" && C.Protocol == "ZuldSmmExternalPointerChecker") {
      Locate = &C;
      break;
    }
  }
  if (Constructor == nullptr || Locate == nullptr) {
    return;
  }
  if (Constructor->Status != Locate->Status) {
    Out.push_back(RuleFinding("contract-constructor", E.Index,
                              "the pointer checker's constructor returns its locate's status; expected " + StatusText(Locate->Status) +
                                  ", saw " + StatusText(Constructor->Status)));
  }
  const bool Asserted = std::any_of(E.Assertions.begin(), E.Assertions.end(), [](const std::string &A) {
    return A.find("ZuldSmmExternalPointerCheckerLib") != std::string::npos;
  });
  // The assertion is read off the console, so only where that shows all.
  if (IsError(Locate->Status) && !Asserted && ConsoleJudged(S, R, E)) {
    Out.push_back(RuleFinding("contract-constructor", E.Index,
                              "the pointer checker's constructor asserts when its protocol is missing (" + StatusText(Locate->Status) +
                                  "); expected its assertion, saw none"));
  }
}

void LoadRules(const Scenario &S, const RunResult &R, size_t I, std::vector<Finding> &Out) {
  const EventResult &E = R.Events[I];
  if (!E.Ran || E.Faulted || !E.Status.has_value() || !E.Hang.empty() || *E.Status == kAlreadyStarted) {
    return;
  }
  LimitRule(S, R, E, Out);
  CheckerConstructorRule(S, R, E, Out);
  std::string Path;
  std::optional<uint64_t> Want = LoadStatusWanted(E.Calls, &Path);
  if (Want.has_value() && *Want != *E.Status) {
    Out.push_back(
        RuleFinding("contract-load-status", E.Index, Path + ": expected load status " + StatusText(*Want) + ", saw " + StatusText(*E.Status)));
  }
  // A failed entry runs the destructors, which give back what the
  // constructors took. Only the End-of-DXE snapshots are never released, so
  // a load after End-of-DXE or ready-to-lock stands aside.
  const bool Late = std::any_of(R.Events.begin(), R.Events.begin() + std::ptrdiff_t(I),
                                [](const EventResult &B) { return B.Kind == EventKind::EndOfDxe || B.Kind == EventKind::ReadyToLock; });
  if (IsError(*E.Status) && E.PoolChange != 0 && !Late && !FreeRefused(E)) {
    Out.push_back(RuleFinding("contract-pool", E.Index,
                              "the load failed: its destructors leave the SMM pool as the load found it; expected 0 bytes more in use, saw " +
                                  std::to_string(E.PoolChange)));
  }
}

} // namespace

std::optional<uint64_t> LoadStatusWanted(const std::vector<CallResult> &Calls, std::string *Path) {
  const CallResult *Install = nullptr;
  const CallResult *Dispatch = nullptr;
  const CallResult *Register = nullptr;
  bool WithdrawalFailed = false;
  for (const CallResult &C : Calls) {
    if (C.Service == "gSmst->SmmInstallProtocolInterface" && C.Protocol == "MovraSmmService" && Install == nullptr) {
      Install = &C;
    } else if (C.Service == "gSmst->SmmLocateProtocol" && C.Protocol == "SmmSwDispatch2" && Dispatch == nullptr) {
      Dispatch = &C;
    } else if (C.Service == "SwDispatch2->Register" && Register == nullptr) {
      Register = &C;
    } else if (C.Service == "gSmst->SmmUninstallProtocolInterface" && IsError(C.Status) && C.Injected) {
      // Only the platform's refusal keeps the image: the SMM core takes back
      // the interface the entry installed, so any other failure is the
      // module's own call gone wrong.
      WithdrawalFailed = true;
    }
  }
  auto Say = [Path](const char *Text) {
    if (Path != nullptr) {
      *Path = Text;
    }
  };
  if (Install == nullptr) {
    // The entry never reached its installation: nothing here says why.
    return std::nullopt;
  }
  if (IsError(Install->Status)) {
    Say("the installation of the service protocol failed");
    return kDeviceError;
  }
  const CallResult *Failed = Dispatch != nullptr && IsError(Dispatch->Status) ? Dispatch
                             : Register != nullptr && IsError(Register->Status) ? Register
                                                                                 : nullptr;
  if (Failed != nullptr) {
    // A protocol that cannot be withdrawn keeps the image loaded, so that
    // its interface never outlives the code it points to.
    if (WithdrawalFailed) {
      Say("the SMI registration failed and the protocol could not be withdrawn");
      return kSuccess;
    }
    Say(Failed == Dispatch ? "the software-SMI dispatch protocol cannot be located" : "the SMI registration failed");
    return Failed->Status;
  }
  Say("the entry installed its protocol and registered its handler");
  return kSuccess;
}

std::optional<SmiWant> WantForSmi(const PlatformConfig &P, const EventResult &E) {
  if (E.Kind != EventKind::Smi || E.Value != kSmiValue || !E.Ran || E.Faulted || !E.Handled || !E.Status.has_value() || !E.Note.empty()) {
    return std::nullopt;
  }
  SmiWant W;
  const CallResult *Cpu = FirstCall(E, "gSmst->SmmLocateProtocol", "SmmCpu");
  const CallResult *Save = FirstCall(E, "SmmCpu->ReadSaveState");
  const CallResult *Pool = FirstCall(E, "gSmst->SmmAllocatePool");
  const CallResult *Variable = FirstCall(E, "gSmst->SmmLocateProtocol", "SmmVariable");
  const CallResult *Store = FirstCall(E, "SmmVariable->SmmSetVariable");
  const uint64_t Ebx = E.Rbx & 0xFFFFFFFFull;
  auto Ends = [&W](const char *Path, uint64_t Status, SmiBlock Block, bool End) {
    W.Path = Path;
    W.Status = Status;
    W.Block = Block;
    W.End = End;
    return W;
  };
  if (Cpu != nullptr ? IsError(Cpu->Status) : !P.Protocols.SmmCpu) {
    return Ends("no EFI_SMM_CPU_PROTOCOL", Cpu != nullptr ? Cpu->Status : kNotFound, SmiBlock::Untouched, false);
  }
  if (Save != nullptr && IsError(Save->Status)) {
    return Ends("ReadSaveState fails", Save->Status, SmiBlock::Untouched, false);
  }
  if (Ebx == 0) {
    return Ends("EBX is 0", kInvalidParameter, SmiBlock::Untouched, false);
  }
  if (!E.Model.has_value()) {
    return std::nullopt;
  }
  if (!E.Model->Accepted) {
    W.Refused = true;
    return Ends("the platform's rules refuse the block", kInvalidParameter, SmiBlock::Untouched, true);
  }
  if (Pool != nullptr && IsError(Pool->Status)) {
    return Ends("the SMM pool refuses the copy", Pool->Status, SmiBlock::Untouched, false);
  }
  if (Pool != nullptr && Pool->Injected && Pool->Status == kSuccess) {
    return Ends("the SMM pool yields no buffer", kOutOfResources, SmiBlock::Untouched, false);
  }
  if (Variable != nullptr ? IsError(Variable->Status) : !P.Protocols.SmmVariable) {
    return Ends("no variable protocol", kInvalidParameter, SmiBlock::Failed, true);
  }
  // The block the scenario placed is the one the handler reads only when it
  // lies at EBX; elsewhere what it read is not recorded.
  if (!BlockAtEbx(E) || E.Block->Before.size() < kValueOffset + 4) {
    return std::nullopt;
  }
  if (Word(E.Block->Before, kOperationOffset) != 0) {
    return Ends("Operation is not 0", kSuccess, SmiBlock::Back, true);
  }
  W.Value = Word(E.Block->Before, kValueOffset);
  if (Store != nullptr && IsError(Store->Status)) {
    W.StoreLine = true;
    W.StoreStatus = Store->Status;
    return Ends("SmmSetVariable fails", kInvalidParameter, SmiBlock::Failed, true);
  }
  return Ends("Operation 0 is stored", kSuccess, SmiBlock::Stored, true);
}

// The check asked directly answers as the platform's rules do, and prints
// its refusal line.
void BufferCheckRules(const Scenario &S, const RunResult &R, const EventResult &E, std::vector<Finding> &Out) {
  if (!E.CheckAccepted.has_value() || !E.Model.has_value()) {
    return;
  }
  const std::string What = "SmmIsBufferOutsideSmmValid (" + Hex(E.Address, 16) + ", " + Hex(E.Length) + ")";
  const char *Want = E.Model->Accepted ? "TRUE" : "FALSE";
  if (*E.CheckAccepted != E.Model->Accepted) {
    Out.push_back(RuleFinding("contract-buffer-check", E.Index,
                              What + ": the platform's rules " + (E.Model->Accepted ? "accept the buffer" : "refuse the buffer (\"" + E.Model->Line + "\")") +
                                  "; expected " + Want + ", saw " + (*E.CheckAccepted ? "TRUE" : "FALSE")));
  } else if (!E.Model->Accepted && E.Model->LineKnown && !E.Model->Line.empty() && (R.MessageLevel & kDebugError) != 0 &&
             ConsoleJudged(S, R, E) && !Shows(E.Console, E.Model->Line)) {
    Out.push_back(RuleFinding("contract-console", E.Index,
                              What + ": a refusal prints its line at DEBUG_ERROR; expected \"" + E.Model->Line + "\", saw none"));
  }
}

std::vector<Finding> ContractEvent(const Scenario &S, const RunResult &R, size_t I) {
  std::vector<Finding> Out;
  const EventResult &E = R.Events[I];
  switch (E.Kind) {
  case EventKind::Smi: SmiRules(S, R, I, Out); break;
  case EventKind::ServiceCall: ServiceRules(S, E, Out); break;
  case EventKind::BufferCheck: BufferCheckRules(S, R, E, Out); break;
  case EventKind::Load: LoadRules(S, R, I, Out); break;
  case EventKind::EndOfDxe:
  case EventKind::ReadyToLock: break;
  }
  return Out;
}

std::vector<Finding> ContractEnd(const Scenario &S, const RunResult &R) {
  std::vector<Finding> Out;
  // The variable holds the last value a store path wrote, or is not there.
  // A store the rules could not foresee (the handler read bytes no
  // snapshot holds) leaves the variable undecided.
  std::optional<uint32_t> Last;
  for (const EventResult &E : R.Events) {
    std::optional<SmiWant> Want = WantForSmi(S.Platform, E);
    if (Want.has_value() && Want->Block == SmiBlock::Stored) {
      Last = Want->Value;
    }
    const CallResult *Store = FirstCall(E, "SmmVariable->SmmSetVariable");
    if (!Want.has_value() && E.Kind == EventKind::Smi && Store != nullptr && !IsError(Store->Status)) {
      ConsoleRules(S, R, Out);
      return Out;
    }
  }
  const VariableResult *Found = nullptr;
  for (const VariableResult &V : R.Variables) {
    Found = V.Name == kVariableName ? &V : Found;
  }
  auto Add = [&Out](const std::string &Text) { Out.push_back(RuleFinding("contract-variable", 0, Text)); };
  if (!Last.has_value() && Found != nullptr) {
    Add(std::string("\"") + kVariableName + "\" is stored only by a successful Operation 0; expected no variable, saw one");
  } else if (Last.has_value() && Found == nullptr) {
    Add(std::string("\"") + kVariableName + "\" holds the last value stored; expected " + Hex(*Last, 8) + ", saw no variable");
  } else if (Found != nullptr) {
    VariableRules(R.Variables, *Last, "the last block stored", Add);
  }
  ConsoleRules(S, R, Out);
  return Out;
}

} // namespace emu::tool
