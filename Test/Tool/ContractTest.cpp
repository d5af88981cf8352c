// The driver's contract as rules: every example holds it on both forms of
// the module, and each rule, broken once in what a run recorded, is found
// under its class.
#include "Examples.h"

#include "Core/Efi.h"
#include "Findings/Judge.h"
#include "Player/Runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace emu::tool::test {
namespace {

std::string ContractLines(const std::vector<Finding> &Found) {
  std::string Out;
  for (const Finding &F : Found) {
    if (F.Class.rfind("contract-", 0) == 0) {
      Out += FindingLine(F) + "\n";
    }
  }
  return Out;
}

void RunExample(const std::string &Name, bool Image, Scenario &S, RunResult &R) {
  ScenarioError Error;
  ASSERT_TRUE(LoadExample(Name, S, Error)) << Name;
  RunOptions Options;
  if (Image) {
    Options.Module = ModuleChoice::ShippedImage();
  }
  std::string Why;
  ASSERT_TRUE(RunScenario(S, Options, R, Why)) << Name << ": " << Why;
}

class ExampleContract : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleContract, HoldsOnBothForms) {
  for (bool Image : {false, true}) {
    Scenario S;
    RunResult R;
    RunExample(GetParam(), Image, S, R);
    EXPECT_EQ(ContractLines(R.Findings), "") << GetParam() << (Image ? " (image)" : " (host)");
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleContract, ::testing::ValuesIn(ExampleNames()),
                         [](const ::testing::TestParamInfo<std::string> &I) { return ExampleTestName(I.param); });


// The rules' findings on a run as the judge gives them.
std::string Judged(const Scenario &S, const RunResult &R) { return ContractLines(JudgeRun(S, R)); }

void SetWord(std::vector<uint8_t> &Bytes, size_t Offset, uint32_t Value) { std::memcpy(Bytes.data() + Offset, &Value, 4); }

void DropLine(std::vector<std::string> &Lines, const std::string &Prefix) {
  for (auto It = Lines.begin(); It != Lines.end(); ++It) {
    if (It->rfind(Prefix, 0) == 0) {
      Lines.erase(It);
      return;
    }
  }
  FAIL() << "no line starting \"" << Prefix << "\"";
}

// default.json's events: 0 load, 1 End-of-DXE, 2 ready-to-lock, 3 a store,
// 4 a block in SMRAM (refused), 5 a non-zero Operation, 6 a service call.
struct Broken {
  const char *Example;
  const char *Rule; // what the mistake breaks
  std::function<void(RunResult &)> Break;
  const char *Class;
  const char *Said; // part of the finding's line
};

const Broken kBroken[] = {
    {"default.json", "a store answered as a failure", [](RunResult &R) { R.Events[3].Status = EFI_INVALID_PARAMETER; },
     "contract-smi-status", "Operation 0 is stored: expected status Success, saw Invalid Parameter"},
    {"default.json", "a store's block marked failed", [](RunResult &R) { SetWord(R.Events[3].Block->After, 20, 0xFFFFFFFF); },
     "contract-block-status", "expected Status 0x00000000 and the other bytes as read, saw Status 0xFFFFFFFF"},
    {"default.json", "a byte the handler does not own changed", [](RunResult &R) { R.Events[5].Block->After[30] ^= 1; },
     "contract-block-status", "byte 30"},
    {"default.json", "a refused block written back as it was", [](RunResult &R) { R.Events[4].Block->Written = true; },
     "contract-block-status", "the platform's rules refuse the block: the block comes back untouched; expected Status 0xA5A5A5A5 and the other bytes as read, saw written (unchanged)"},
    {"default.json", "a refused block answered Success", [](RunResult &R) { R.Events[4].Status = EFI_SUCCESS; }, "contract-smi-status",
     "the platform's rules refuse the block: expected status Invalid Parameter, saw Success"},
    {"default.json", "the copy not freed", [](RunResult &R) { R.Events[3].PoolChange = 64; }, "contract-pool",
     "expected 0 bytes more in use, saw 64"},
    {"default.json", "no handler for the value registered",
     [](RunResult &R) {
       R.Events[3].Handled = false;
       R.Events[3].Status.reset();
     },
     "contract-smi-status", "the load registered the handler for SMI 0xE0; expected it to answer, saw no handler"},
    {"default.json", "no store on the store path",
     [](RunResult &R) {
       auto &Calls = R.Events[3].Calls;
       Calls.erase(std::remove_if(Calls.begin(), Calls.end(), [](const CallResult &C) { return C.Service == "SmmVariable->SmmSetVariable"; }),
                   Calls.end());
     },
     "contract-variable", "SmmSetVariable calls on this path: expected 1, saw 0"},
    {"default.json", "the variable stored non-volatile", [](RunResult &R) { R.Variables[0].Attributes = 7; }, "contract-variable",
     "expected 0x6, saw 0x7"},
    {"default.json", "the variable's size", [](RunResult &R) { R.Variables[0].Data.resize(8); }, "contract-variable", "(8 bytes)"},
    {"default.json", "the variable's GUID", [](RunResult &R) { R.Variables[0].Guid[0] = 'F'; }, "contract-variable", "vendor GUID"},
    {"default.json", "the variable missing", [](RunResult &R) { R.Variables.clear(); }, "contract-variable", "expected 0x12345678, saw no variable"},
    {"buffer-check-lengths.json", "the check asked directly refuses what the rules accept",
     [](RunResult &R) { R.Events[3].CheckAccepted = false; }, "event 4: contract-buffer-check",
     "SmmIsBufferOutsideSmmValid (0x0000000020000000, 0x24): the platform's rules accept the buffer; expected TRUE, saw FALSE"},
    {"buffer-check-lengths.json", "a wrapped length accepted", [](RunResult &R) { R.Events[5].CheckAccepted = true; },
     "event 6: contract-buffer-check", "refuse the buffer (\"SmmIsBufferOutsideSmmValid: Overflow:"},
    // The store's own event, as a fuzz target that judges event by event sees it.
    {"default.json", "the store's event leaves it non-volatile", [](RunResult &R) { R.Events[3].VariablesAfter.at(0).Attributes = 7; },
     "event 4: contract-variable", "expected 0x6, saw 0x7"},
    {"default.json", "the store's event leaves a wider value", [](RunResult &R) { R.Events[3].VariablesAfter.at(0).Data.resize(8); },
     "event 4: contract-variable", "of the block; expected 78 56 34 12 (4 bytes)"},
    {"default.json", "a refusal without its End line", [](RunResult &R) { DropLine(R.Events[4].Console, "MovraSmaConfigureSoftSmiHandler() : End"); },
     "contract-console", "the \"End\" line prints on this path"},
    {"default.json", "a refusal without its line", [](RunResult &R) { DropLine(R.Events[4].Console, "SmmIsBufferOutsideSmmValid:"); },
     "contract-console", "a refusal prints its line at DEBUG_ERROR"},
    {"default.json", "info lines beside a level without DEBUG_INFO", [](RunResult &R) { R.MessageLevel = 0x80000000u; }, "contract-console",
     "DEBUG_INFO lines print only when the level includes 0x40"},
    {"default.json", "DLAB left set", [](RunResult &R) { R.Uarts[0].Lcr |= 0x80; }, "contract-console",
     "UART 0x3F8: the divisor latch is closed at the end"},
    {"default.json", "the line format", [](RunResult &R) { R.Uarts[1].Lcr = 0x07; }, "contract-console", "UART 0x2F8: the word format is 8N1"},
    {"default.json", "a divisor for another baud", [](RunResult &R) { R.Uarts[1].Divisor = 5; }, "contract-console",
     "the divisor is 115200 / 115200 as CMOS asks; expected 1, saw 5"},
    {"default.json", "the FIFOs left off",
     [](RunResult &R) {
       R.Uarts[0].LastFcr = 0;
       R.Uarts[0].FifosEnabled = false;
     },
     "contract-console", "the FIFOs are on after programming"},
    {"default.json", "a line to one UART only", [](RunResult &R) { R.Uarts[1].Text.insert(0, "x"); }, "contract-console",
     "every line reaches both UARTs"},
    {"default.json", "the board programmed otherwise", [](RunResult &R) { R.Departures.push_back({"decode", "the decode pair was read"}); },
     "contract-decode", "the decode pair was read"},
    {"failing-store.json", "a failed store without its line",
     [](RunResult &R) {
       for (EventResult &E : R.Events) {
         if (E.Kind == EventKind::Smi) {
           DropLine(E.Console, "MovraSmaConfigureSoftSmiHandler() : mSmmVariable->SmmSetVariable");
           return;
         }
       }
     },
     "contract-console", "a failed store prints its line at DEBUG_INFO"},
    {"service-calls.json", "a warning answered as failure",
     [](RunResult &R) {
       R.Events[3].Status = EFI_DEVICE_ERROR;
       R.Events[3].ResultAfter = -1;
     },
     "contract-service-result", "PerformOperation answers Warning Stale Data: expected status Success, saw Device Error"},
    {"service-calls.json", "*Result written under a NULL This", [](RunResult &R) { R.Events[1].ResultAfter = -1; }, "contract-service-result",
     "a NULL This: *Result keeps its old value; expected 5, saw -1"},
    {"service-calls.json", "a missing operation protocol answered Success", [](RunResult &R) { R.Events[4].Status = EFI_SUCCESS; },
     "contract-service-result", "no operation protocol: expected status Not Found, saw Success"},
    {"cpu-hob-above-48-bits.json", "a limit without the 48-bit cap",
     [](RunResult &R) {
       for (std::string &L : R.Events[0].Console) {
         if (L.rfind("mSmmMemLibInternalMaximumSupportAddress = ", 0) == 0) {
           L = "mSmmMemLibInternalMaximumSupportAddress = 0x3FFFFFFFFFFFF";
         }
       }
     },
     "contract-address-limit", "expected \"mSmmMemLibInternalMaximumSupportAddress = 0xFFFFFFFFFFFF\""},
    {"no-pointer-checker.json", "the checker's constructor succeeding without its protocol",
     [](RunResult &R) {
       for (ConstructorResult &C : R.Events[0].Constructors) {
         if (C.Function == "ZuldSmmExternalPointerCheckerLibConstructor") {
           C.Status = EFI_SUCCESS;
         }
       }
     },
     "contract-constructor", "returns its locate's status; expected Not Found, saw Success"},
    {"no-pointer-checker.json", "the checker's constructor without its assertion",
     [](RunResult &R) {
       auto &A = R.Events[0].Assertions;
       A.erase(std::remove_if(A.begin(), A.end(), [](const std::string &L) { return L.find("ZuldSmmExternalPointerCheckerLib") != std::string::npos; }),
               A.end());
     },
     "contract-constructor", "asserts when its protocol is missing (Not Found); expected its assertion, saw none"},
    {"failed-registration.json", "a failed registration answered Success", [](RunResult &R) { R.Events[0].Status = EFI_SUCCESS; },
     "contract-load-status", "the SMI registration failed: expected load status Out of Resources, saw Success"},
    {"failed-registration.json", "a failed load's destructors keeping pool memory", [](RunResult &R) { R.Events[0].PoolChange = 32; },
     "contract-pool", "the load failed: its destructors leave the SMM pool as the load found it; expected 0 bytes more in use, saw 32"},
    // The withdrawal failed by the module's own call (a wrong interface),
    // not by the platform's refusal: the image may not stay.
    {"unwithdrawable-protocol.json", "a withdrawal the platform did not refuse",
     [](RunResult &R) {
       for (CallResult &C : R.Events[0].Calls) {
         C.Injected = C.Injected && C.Service != "gSmst->SmmUninstallProtocolInterface";
       }
     },
     "contract-load-status", "the SMI registration failed: expected load status"},
};

void PrintTo(const Broken &B, std::ostream *Os) { *Os << B.Example << ": " << B.Rule; }

class BrokenRule : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenRule, IsFoundUnderItsClass) {
  const Broken &B = GetParam();
  Scenario S;
  RunResult R;
  RunExample(B.Example, false, S, R);
  ASSERT_EQ(Judged(S, R), "") << B.Example;
  B.Break(R);
  const std::string Found = Judged(S, R);
  EXPECT_NE(Found.find(std::string(B.Class) + ": "), std::string::npos) << B.Rule << "\n" << Found;
  EXPECT_NE(Found.find(B.Said), std::string::npos) << B.Rule << "\n" << Found;
}

INSTANTIATE_TEST_SUITE_P(Contract, BrokenRule, ::testing::ValuesIn(kBroken), [](const ::testing::TestParamInfo<Broken> &I) {
  std::string Name;
  for (const char *C = I.param.Rule; *C != '\0'; ++C) {
    Name += std::isalnum(static_cast<unsigned char>(*C)) ? *C : '_';
  }
  return Name;
});

// Platforms on which the module does what it must while the run shows less
// than on a healthy one: a console losing bytes the board's own way, a
// status %r prints without a name, mirrors out of the decode's reach, a
// block in SMRAM, a block away from EBX.
// No rule may call that the module's fault; each row also checks that the
// platform really is as it says.
struct Allowed {
  const char *Board;
  const char *Platform; // the scenario's "platform" object
  std::function<bool(const RunResult &)> Shows;
  // The SMI's fields after its value.
  const char *Smi = R"("rbx": "0x20000000", "block": {"operation": 0, "barHmbxCtl": "0x12345678", "status": "0xA5A5A5A5"})";
};

bool HasNote(const RunResult &R, const std::string &Text) {
  return std::any_of(R.DeviceNotes.begin(), R.DeviceNotes.end(), [&](const std::string &N) { return N.find(Text) != std::string::npos; });
}

const Allowed kAllowed[] = {
    {"a store fails with a status that has no name",
     R"({"faults": [{"service": "SmmVariable->SmmSetVariable", "status": "0x8000000000020009"}]})",
     [](const RunResult &R) { return R.Uarts[0].Text.find("SmmSetVariable  Status  = 00020009\n") != std::string::npos; }},
    {"the first UART routed elsewhere, the second without a FIFO",
     R"({"uarts": {"0x2F8": {"fifo": false}}, "superIo": {"ldn3Activate": "0x01", "ldn3Base": "0x03E8", "ldn2Activate": "0x01"}})",
     [](const RunResult &R) { return !R.Uarts[0].Reached && R.Uarts[1].DroppedBytes != 0 && HasNote(R, "uart-2f8: ") && HasNote(R, "holding register"); }},
    {"the second UART kept as found with its FIFOs off",
     R"({"uarts": {"0x3F8": {"lcr": "0x03", "divisor": "0x2801"}, "0x2F8": {"lcr": "0x03", "divisor": "0x0001"}}})",
     [](const RunResult &R) { return R.Uarts[0].DroppedBytes == 0 && R.Uarts[1].DroppedBytes != 0 && !R.Uarts[1].FifosEnabled; }},
    // The descriptor places SMRAM elsewhere for the CPU, so the rules accept
    // a block in the real SMRAM, whose stores the log leaves out.
    {"an SMRAM descriptor whose CpuStart is not its PhysicalStart",
     R"({"smram": [{"cpuStart": "0x1007F000000", "physicalStart": "0x7F000000", "size": "0x800000", "state": "0x1A"}]})",
     [](const RunResult &R) { return R.Events[1].Block.has_value() && R.Events[1].Block->After[20] == 0 && R.Variables.size() == 1; },
     R"("rbx": "0x7F7FF000", "block": {"operation": 0, "barHmbxCtl": "0x12345678", "status": "0xA5A5A5A5"})"},
    {"a register window whose mirrors lie past 4 GiB",
     R"({"registerWindow": {"base": "0xFFFFFF00", "rangeMirror": "0xFFFFFFFF", "enableMirror": "0xFFFFFFFF"}})",
     [](const RunResult &R) { return HasNote(R, "register-window: the decode-range mirror lies at 0x100EF2670, past 4 GiB"); }},
    // The handler reads the zeros at EBX, an Operation 0, not the block.
    {"a block placed away from EBX, the store failing",
     R"({"faults": [{"service": "SmmVariable->SmmSetVariable", "status": "EFI_OUT_OF_RESOURCES"}]})",
     [](const RunResult &R) { return R.Events[1].Status == EFI_INVALID_PARAMETER && R.Events[1].Block->Before[4] == 1; },
     R"("rbx": "0x20000000", "block": {"address": "0x21000000", "operation": 1})"},
    {"a block placed away from EBX, the store succeeding", "{}",
     [](const RunResult &R) { return R.Variables.size() == 1 && R.Events[1].Block->Before[4] == 1; },
     R"("rbx": "0x20000000", "block": {"address": "0x21000000", "operation": 1})"},
};

void PrintTo(const Allowed &A, std::ostream *Os) { *Os << A.Board; }

class AllowedBoard : public ::testing::TestWithParam<Allowed> {};

TEST_P(AllowedBoard, BreaksNoRule) {
  const Allowed &A = GetParam();
  const std::string Text = std::string(R"({"platform": )") + A.Platform + R"(, "events": [{"event": "load"},
      {"event": "smi", "value": "0xE0", )" + A.Smi + "}]}";
  Scenario S;
  ScenarioError Error;
  ASSERT_TRUE(ParseScenario(Text, A.Board, S, Error)) << Error.ToString();
  RunResult R;
  std::string Why;
  ASSERT_TRUE(RunScenario(S, RunOptions{}, R, Why)) << Why;
  EXPECT_TRUE(A.Shows(R)) << A.Board;
  EXPECT_EQ(Judged(S, R), "") << A.Board;
}

INSTANTIATE_TEST_SUITE_P(Contract, AllowedBoard, ::testing::ValuesIn(kAllowed));

} // namespace
} // namespace emu::tool::test
