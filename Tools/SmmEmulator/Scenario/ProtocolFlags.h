// The peer protocols a scenario turns on or off by name, for the reader and
// the writer alike.
#pragma once

#include "Config/PlatformConfig.h"

#include <utility>

namespace emu::tool {

inline constexpr std::pair<const char *, bool PeerProtocols::*> kProtocolFlags[] = {{"smmBase2", &PeerProtocols::SmmBase2},
                                                                                    {"smmAccess2", &PeerProtocols::SmmAccess2},
                                                                                    {"swDispatch2", &PeerProtocols::SwDispatch2},
                                                                                    {"smmCpu", &PeerProtocols::SmmCpu},
                                                                                    {"pointerChecker", &PeerProtocols::PointerChecker}};

} // namespace emu::tool
