#include "Findings/ContractRules.h"

namespace emu::tool {
namespace {

constexpr uint8_t kLcrLatch = 0x80;
constexpr uint8_t kWordFormat = 0x03; // 8N1
constexpr uint8_t kFcrOn = 0x01;
constexpr uint8_t kFcrStrictReset = 0x07;

bool Loaded(const RunResult &R) {
  for (const EventResult &E : R.Events) {
    if (E.Kind == EventKind::Load && E.Ran && !E.Faulted && E.Hang.empty()) {
      return true;
    }
  }
  return false;
}

// The console leaves a UART alone when it already runs 8N1 at the divisor
// asked for; its FIFO is then as the part powered on.
bool KeptAsFound(const UartConfig &C, uint16_t Divisor) { return (C.InitialLcr & 0x3F) == kWordFormat && C.InitialDivisor == Divisor; }

void UartRules(const Scenario &S, const RunResult &R, unsigned I, std::vector<Finding> &Out) {
  const UartConfig &Config = S.Platform.Board.Uarts[I];
  const UartResult &U = R.Uarts[I];
  // A part the board does not route to its base cannot be programmed there;
  // a hook that failed to route it breaks the decode rules instead.
  if (Config.Presence != UartPresence::Present || !U.Reached || R.Baud == 0) {
    return;
  }
  const uint16_t Divisor = uint16_t(115200 / R.Baud);
  const std::string Name = "UART " + Hex(U.Base, 3);
  auto Add = [&](const std::string &Text) { Out.push_back(RuleFinding("contract-console", 0, Name + ": " + Text)); };
  if ((U.Lcr & kLcrLatch) != 0) {
    Add("the divisor latch is closed at the end; expected LCR bit 7 clear, saw LCR " + Hex(U.Lcr, 2));
  }
  if ((U.Lcr & 0x3F) != kWordFormat) {
    Add("the word format is 8N1; expected LCR bits 5:0 " + Hex(kWordFormat, 2) + ", saw " + Hex(U.Lcr & 0x3F, 2));
  }
  if (U.Divisor != Divisor) {
    Add("the divisor is 115200 / " + std::to_string(R.Baud) + " as CMOS asks; expected " + std::to_string(Divisor) + ", saw " +
        std::to_string(U.Divisor));
  }
  if (Config.HasFifo && !KeptAsFound(Config, Divisor) && (!U.FifosEnabled || (U.LastFcr != kFcrOn && U.LastFcr != kFcrStrictReset))) {
    Add("the FIFOs are on after programming; expected FCR " + Hex(kFcrOn, 2) + " (or the strict reset " + Hex(kFcrStrictReset, 2) +
        "), saw FCR " + Hex(U.LastFcr, 2) + (U.FifosEnabled ? "" : " with the FIFOs off"));
  }
}

} // namespace

void ConsoleRules(const Scenario &S, const RunResult &R, std::vector<Finding> &Out) {
  if (!Loaded(R)) {
    return;
  }
  for (unsigned I = 0; I < 2; ++I) {
    UartRules(S, R, I, Out);
  }
  // Every byte goes to both UARTs, so two that show all they were sent show
  // one stream; a line held at break shows less.
  auto ShowsAll = [&](unsigned I) {
    const UartResult &U = R.Uarts[I];
    return S.Platform.Board.Uarts[I].Presence == UartPresence::Present && U.Reached && U.MaskedBytes == 0 && U.NotSentBytes == 0;
  };
  if (ShowsAll(0) && ShowsAll(1) && R.Uarts[0].Text != R.Uarts[1].Text) {
    const std::vector<std::string> A = SplitLines(R.Uarts[0].Text);
    const std::vector<std::string> B = SplitLines(R.Uarts[1].Text);
    size_t N = 0;
    while (N < A.size() && N < B.size() && A[N] == B[N]) {
      ++N;
    }
    Out.push_back(RuleFinding("contract-console", 0,
                          "every line reaches both UARTs; expected the same line " + std::to_string(N + 1) + " on " + Hex(R.Uarts[0].Base, 3) +
                              " and " + Hex(R.Uarts[1].Base, 3) + ", saw \"" + (N < A.size() ? A[N] : "") + "\" and \"" +
                              (N < B.size() ? B[N] : "") + "\""));
  }
  for (const DepartureResult &D : R.Departures) {
    Out.push_back(RuleFinding("contract-" + D.Rule, 0, D.Text));
  }
}

} // namespace emu::tool
