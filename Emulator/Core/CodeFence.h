// What a failed load leaves behind. A real SMM core drops the image of a
// driver whose entry failed, and its pages are reused: any registration the
// module left pointing into them (a protocol interface, a notification, an
// SMI handler) is a dangling pointer, and a call through it runs whatever
// lies there next. The machine closes the fence over the module's range
// (the host build's mapping, code and data, or the image's pages) when the
// load fails; the SMM core's notifications, the software-SMI dispatcher
// and the machine's own calls into the module ask the fence first, and a
// call into the dropped image is refused and kept as a finding naming its
// caller, never run.
//
// A finding is the module's own unless an injected failure made it: a
// notification whose cancellation the platform refused is left by the
// destructor, which cannot keep the image loaded, so nothing the module
// could do would have helped.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace emu {

struct FenceFinding {
  std::string Text;
  bool Injected = false; // the consequence of an injected failure, not of the module
};

class CodeFence {
public:
  // Names the module symbol an address lies in, for findings.
  void SetNamer(std::function<std::string(uint64_t)> Namer) { mNamer = std::move(Namer); }

  // The image [Low, High) was dropped by the load that was event Event.
  void Drop(uint64_t Low, uint64_t High, uint32_t Event);
  bool Dropped() const { return mHigh > mLow; }
  uint32_t DroppedAt() const { return mEvent; }
  bool Inside(const void *Address) const;

  // A registration that points into the dropped image, found at the drop.
  // Injected: its withdrawal was refused by an injected failure; calls
  // through it later count the same.
  void Leftover(const void *Pointer, const std::string &What, bool Injected);
  // Whether Caller may call through Pointer (a function or an interface);
  // false, with a finding, when it lies in the dropped image.
  bool Admit(const void *Pointer, const std::string &Caller) { return !Inside(Pointer) || Refuse(Pointer, Caller); }
  // The finding for a call through Pointer that is not made; false.
  bool Refuse(const void *Pointer, const std::string &Caller);

  // "MovraSmmServiceRequestOperation", or "the image at offset 0x1234".
  std::string Name(const void *Address) const;
  // "the image unloaded at event N"
  std::string Gone() const;

  // The findings since the last call, oldest first.
  std::vector<FenceFinding> Take();

private:
  std::function<std::string(uint64_t)> mNamer;
  uint64_t mLow = 0;
  uint64_t mHigh = 0;
  uint32_t mEvent = 0;
  std::set<const void *> mInjected;
  std::vector<FenceFinding> mFindings;
};

} // namespace emu
