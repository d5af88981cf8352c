#include "BufferModel.h"

#include "Model/BufferRules.h"

namespace emu::tool {

ModelAnswer AskModel(const PlatformConfig &P, const Delivered &D, uint64_t Ebx) {
  constexpr uint64_t kBlockSize = 36;
  PlatformDelivery Delivery;
  Delivery.SmramMap = P.Protocols.SmmAccess2 && !P.Smram.empty();
  if (D.EndOfDxe) {
    PlatformEvent End{PlatformEvent::EndOfDxe};
    End.GcdMap = D.GcdMap;
    Delivery.Events.push_back(End);
  }
  if (D.ReadyToLock) {
    Delivery.Events.push_back(PlatformEvent{PlatformEvent::ReadyToLock});
  }
  BufferRuling Ruling = RuleOnBuffer(P, Delivery, Ebx, kBlockSize);
  ModelAnswer A;
  A.Accepted = Ruling.Verdict == BufferVerdict::Accepted;
  A.Line = Ruling.Line;
  // The line without its newline, as the console transcript splits it; the
  // SMRAM refusal is two DEBUG lines that the console shows as one.
  while (!A.Line.empty() && A.Line.back() == '\n') {
    A.Line.pop_back();
  }
  return A;
}

} // namespace emu::tool
