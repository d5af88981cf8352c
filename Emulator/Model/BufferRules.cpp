#include "Model/BufferRules.h"

namespace emu {
namespace {

using U128 = unsigned __int128;

// [Start, Start + Size) and [Buffer, Buffer + Length), both half-open. A
// zero-length buffer still "touches" a region it starts inside, and a
// zero-size region still catches a non-empty buffer that contains its start.
bool Overlaps(uint64_t Buffer, uint64_t Length, const Region &R) {
  U128 RegionEnd = U128(R.Start) + R.Size;
  U128 BufferEnd = U128(Buffer) + Length;
  bool StartsInside = R.Start <= Buffer && U128(Buffer) < RegionEnd;
  bool RegionStartsInside = Buffer <= R.Start && U128(R.Start) < BufferEnd;
  return StartsInside || RegionStartsInside;
}

} // namespace

BufferRuling RuleOnBuffer(const BufferRuleInput &In, uint64_t Buffer, uint64_t Length) {
  // The last byte must not pass the limit; a zero-length buffer needs only
  // its start within it.
  U128 Last = Length == 0 ? U128(Buffer) : U128(Buffer) + Length - 1;
  if (Length > In.MaximumAddress || Buffer > In.MaximumAddress || Last > In.MaximumAddress) {
    return {BufferVerdict::Overflow};
  }
  if (!In.SmramMapKnown) {
    return {BufferVerdict::NoSmramMap};
  }
  for (size_t I = 0; I < In.Smram.size(); ++I) {
    if (Overlaps(Buffer, Length, In.Smram[I])) {
      return {BufferVerdict::Smram, I};
    }
  }
  if (!In.ReadyToLock) {
    return {BufferVerdict::Accepted};
  }
  for (size_t I = 0; I < In.Untested.size(); ++I) {
    if (Overlaps(Buffer, Length, In.Untested[I])) {
      return {BufferVerdict::Untested, I};
    }
  }
  for (size_t I = 0; I < In.ReadOnlyRuntime.size(); ++I) {
    if (Overlaps(Buffer, Length, In.ReadOnlyRuntime[I])) {
      return {BufferVerdict::ReadOnlyRuntime, I};
    }
  }
  return {BufferVerdict::Accepted};
}

const char *BufferVerdictName(BufferVerdict Verdict) {
  switch (Verdict) {
  case BufferVerdict::Accepted: return "accepted";
  case BufferVerdict::Overflow: return "beyond the address limit";
  case BufferVerdict::NoSmramMap: return "no SMRAM map";
  case BufferVerdict::Smram: return "overlaps SMRAM";
  case BufferVerdict::Untested: return "in untested memory";
  case BufferVerdict::ReadOnlyRuntime: return "in a read-only runtime region";
  }
  return "?";
}

} // namespace emu
