// Every byte the tool writes goes through here, checked and flushed: a full
// disk or a closed pipe is an error the caller reports, never a report that
// silently stopped short.
#pragma once

#include <string>
#include <string_view>

namespace emu::tool {

// Writes Text to stdout and flushes it. False, with Why ("stdout: No space
// left on device"), when any of it did not get there.
bool WriteOut(std::string_view Text, std::string &Why);

// Writes Text as the whole of the file at Path. False, with Why naming the
// file and the reason, when it could not be written in full.
bool WriteWholeFile(const std::string &Path, std::string_view Text, std::string &Why);

} // namespace emu::tool
