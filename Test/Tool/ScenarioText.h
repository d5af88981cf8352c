// Large scenario texts built in the tests, so that no huge file is kept.
#pragma once

#include <cstddef>
#include <string>

namespace emu::tool::test {

// Text written Count times, with Between between the copies.
inline std::string Repeat(const std::string &Text, size_t Count, const char *Between = "") {
  std::string Out;
  for (size_t I = 0; I < Count; ++I) {
    Out += I == 0 ? "" : Between;
    Out += Text;
  }
  return Out;
}

} // namespace emu::tool::test
