// The model's verdict on one request block, as an event's record keeps it.
#pragma once

#include <string>

namespace emu::tool {

struct ModelAnswer {
  bool Accepted = false;
  bool LineKnown = true; // false: the model does not say what is printed
  std::string Line;      // the refusal line, without its newline; empty when accepted
};

} // namespace emu::tool
