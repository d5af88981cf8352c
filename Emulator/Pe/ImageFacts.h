// What the image rules need from outside the PE file's headers (the link
// map, or the image's own symbol table), gathered the same way by the image
// checker and by the emulator's loader.
#pragma once

#include "Pe/ImageRules.h"

#include <string>
#include <vector>

namespace emu {

// The whole file; false when it cannot be read.
bool ReadWholeFile(const std::string &Path, std::string &Contents);

// Facts about Image (read from ImagePath): the entry symbol from the map at
// MapPath, or from the image's own symbol table when MapPath is empty. The
// map's text is left in Map for further lookups.
ImageFacts GatherImageFacts(const PeImage &Image, const std::string &ImagePath, const std::string &MapPath, std::string &Map);

} // namespace emu
