// What the image rules need from outside the PE file: the link map beside
// it and a disassembly of its code, gathered the same way by the image
// checker and by the emulator's loader.
#pragma once

#include "Pe/ImageRules.h"

#include <string>
#include <vector>

namespace emu {

// The whole file; false when it cannot be read.
bool ReadWholeFile(const std::string &Path, std::string &Contents);

// Runs Program with Args (no shell) and collects its standard output; false,
// with Why, when it cannot run or exits with a failure.
bool RunAndCapture(const std::string &Program, const std::vector<std::string> &Args, std::string &Output, std::string &Why);

// Facts about Image (read from ImagePath): the entry symbol from the map at
// MapPath, or from the image's own symbol table when MapPath is empty; the
// disassembly made by Objdump (none when empty). The map's text is left in
// Map for further lookups.
ImageFacts GatherImageFacts(const PeImage &Image, const std::string &ImagePath, const std::string &MapPath, const std::string &Objdump,
                            std::string &Map);

} // namespace emu
