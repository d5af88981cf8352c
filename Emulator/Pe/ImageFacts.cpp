#include "Pe/ImageFacts.h"

#include "Pe/CoffSymbols.h"

#include <fstream>
#include <iterator>

namespace emu {

bool ReadWholeFile(const std::string &Path, std::string &Contents) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return false;
  }
  Contents.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return !In.bad();
}

ImageFacts GatherImageFacts(const PeImage &Image, const std::string &ImagePath, const std::string &MapPath, std::string &Map) {
  ImageFacts Facts;
  Map.clear();
  if (MapPath.empty()) {
    // Without a map the image's own symbol table names the entry, if it
    // keeps one; with neither, AddressOfEntryPoint is all there is to check.
    std::string File;
    if (ReadWholeFile(ImagePath, File)) {
      auto Symbols = CoffSymbols(std::vector<uint8_t>(File.begin(), File.end()), Image);
      auto Entry = Symbols.find(kEntrySymbol);
      if (Entry != Symbols.end()) {
        Facts.EntrySymbolRva = Entry->second;
      } else if (!Symbols.empty()) {
        Facts.EntrySymbolWhy = "the image's symbol table names no _ModuleEntryPoint";
      }
    }
  } else if (!ReadWholeFile(MapPath, Map)) {
    Facts.EntrySymbolWhy = "cannot read link map " + MapPath;
  } else if (!(Facts.EntrySymbolRva = FindMapSymbol(Map, kEntrySymbol, Image))) {
    Facts.EntrySymbolWhy = "the link map names no _ModuleEntryPoint";
  }
  return Facts;
}

} // namespace emu
