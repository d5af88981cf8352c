// The rules a firmware image must meet before it may be loaded into SMRAM,
// checked on the linked file. Each broken rule is reported with its name and
// what was found, so that a failing build says what to fix.
#pragma once

#include "Pe/PeImage.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct RuleFailure {
  std::string Rule;
  std::string Found;
};

// What the checker learns from outside the PE file itself.
struct ImageFacts {
  // Where the linker put the entry symbol, from its map or the image's own
  // symbol table; empty with Why set when a source was given but names it
  // nowhere, empty with no Why when there was none to ask.
  std::optional<uint32_t> EntrySymbolRva;
  std::string EntrySymbolWhy;
};

inline constexpr std::string_view kEntrySymbol = "_ModuleEntryPoint";

// Every rule, in the order they are checked.
const std::vector<std::string_view> &ImageRuleNames();

std::vector<RuleFailure> CheckImage(const PeImage &Image, const ImageFacts &Facts);

// RVA of Symbol in a link map (the "SSSS:OOOOOOOO Name" lines lld-link writes
// with /map), resolved through Image's section table.
std::optional<uint32_t> FindMapSymbol(std::string_view Map, std::string_view Symbol, const PeImage &Image);

// The lines of Text, without their line ends.
std::vector<std::string_view> TextLines(std::string_view Text);

// Every symbol of a link map with its RVA (the first line wins).
std::map<std::string, uint32_t, std::less<>> MapSymbols(std::string_view Map, const PeImage &Image);

// One line per section: name, address, sizes, access, and the total that the
// image occupies once loaded.
std::string DescribeSections(const PeImage &Image);

} // namespace emu
