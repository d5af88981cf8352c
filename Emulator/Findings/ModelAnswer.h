// The model's answer on one request block, apart from the model itself, so
// that the run's records can carry it without the model's names.
#pragma once

#include <string>

namespace emu::tool {

struct ModelAnswer {
  bool Accepted = false;
  bool LineKnown = true; // false: the model does not say what is printed
  std::string Line;      // the refusal line, without its newline; empty when accepted
};

} // namespace emu::tool
