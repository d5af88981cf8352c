// What the image rules need from outside the PE file's headers (the link
// map, or the image's own symbol table), gathered the same way by the image
// checker and by the emulator's loader, and the one way both read the files.
#pragma once

#include "Pe/ImageRules.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

// The loader refuses a larger SizeOfImage: far more than an SMM driver needs.
inline constexpr uint64_t kMaxSizeOfImage = 4u << 20;
// The sections fit in SizeOfImage; the symbol table after them, never
// loaded, is given as much again.
inline constexpr uint64_t kMaxImageFileSize = 2 * kMaxSizeOfImage;
// A map lists each public symbol on a line of about a hundred bytes: tens of
// thousands of them, where the module has a few hundred.
inline constexpr uint64_t kMaxMapFileSize = 4u << 20;

// Reads the whole file at Path into Contents, refusing before it reads more
// than Cap bytes. Nothing when it was read; else why not, in words, after the
// path ("<path>: is a folder, not <What>"). What names the kind of file
// wanted: "an image file", "a link map".
std::optional<std::string> ReadFileCapped(const std::string &Path, uint64_t Cap, std::string_view What, std::string &Contents);

// Facts about Image, whose whole file is File: the entry symbol from the link
// map's text Map when one was given, else from the image's own symbol table.
ImageFacts GatherImageFacts(const PeImage &Image, const std::vector<uint8_t> &File, const std::optional<std::string_view> &Map);

} // namespace emu
