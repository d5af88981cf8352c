// The COFF symbol table an image may keep after its sections (lld-link's
// /debug:symtab): never loaded, so it costs no SMRAM, and it names the
// image's functions when no link map is at hand.
#pragma once

#include "Pe/PeImage.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu {

// Every external symbol defined in a section, by name, with its RVA (the
// first of a name wins), the same set a link map lists as publics. Empty
// when File keeps no symbol table; a table that runs past the file is read
// up to where it ends.
std::map<std::string, uint32_t, std::less<>> CoffSymbols(const std::vector<uint8_t> &File, const PeImage &Image);

} // namespace emu
