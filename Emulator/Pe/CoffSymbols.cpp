/*
 * Reads the COFF symbol table straight out of a PE file's bytes and maps external symbol names to
 * RVAs. One pass goes from the DOS header to the file header, then over the 18-byte records,
 * taking long names from the string table behind them. Counts and offsets found in the file are
 * held against its size before use, and a table that cannot be located gives an empty map.
 */
#include "Pe/CoffSymbols.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

constexpr size_t kSymbolSize = 18;
constexpr uint8_t kClassExternal = 2;
// More than any driver has, and a cap on what a header can ask for.
constexpr uint32_t kMaxSymbols = 1u << 20;

uint32_t U32(const std::vector<uint8_t> &B, size_t At) {
  uint32_t V = 0;
  for (unsigned I = 0; I < 4; ++I) {
    V |= uint32_t(B[At + I]) << (8 * I);
  }
  return V;
}

} // namespace

std::map<std::string, uint32_t, std::less<>> CoffSymbols(const std::vector<uint8_t> &File, const PeImage &Image) {
  std::map<std::string, uint32_t, std::less<>> Symbols;
  if (File.size() < 0x40) {
    return Symbols;
  }
  const size_t FileHeader = size_t(U32(File, 0x3C)) + 4;
  // The file header is 20 bytes. The first test keeps the subtraction in the second from wrapping.
  if (FileHeader > File.size() || File.size() - FileHeader < 20) {
    return Symbols;
  }
  const size_t Table = U32(File, FileHeader + 8);
  const uint32_t Count = U32(File, FileHeader + 12);
  if (Table == 0 || Count == 0 || Count > kMaxSymbols || Table > File.size()) {
    return Symbols;
  }
  const size_t Available = (File.size() - Table) / kSymbolSize;
  const size_t Read = Count < Available ? Count : Available;
  // The string table follows the symbols: its size (itself included), then names.
  const size_t Strings = Table + size_t(Count) * kSymbolSize;
  // A size field larger than what is left is cut to the file's end; a missing string table leaves
  // an empty range that no offset can fall in.
  const size_t StringsEnd = Strings + 4 <= File.size() ? Strings + std::min<size_t>(U32(File, Strings), File.size() - Strings) : Strings;
  for (size_t K = 0; K < Read; ++K) {
    const size_t At = Table + K * kSymbolSize;
    const uint8_t Aux = File[At + 17];
    const int16_t Section = int16_t(File[At + 12] | File[At + 13] << 8);
    // Section numbers count from 1; zero and negative ones mark undefined, absolute and debug
    // symbols, which have no address in a section.
    if (File[At + 16] == kClassExternal && Section >= 1 && size_t(Section) <= Image.Sections.size()) {
      std::string Name;
      // Four zero bytes mean the next four are an offset into the string table; one below 4 would
      // point into its size field.
      if (U32(File, At) == 0) {
        const size_t Offset = Strings + U32(File, At + 4);
        if (Offset >= Strings + 4 && Offset < StringsEnd) {
          const void *End = std::memchr(&File[Offset], 0, StringsEnd - Offset);
          Name.assign(reinterpret_cast<const char *>(&File[Offset]),
                      End != nullptr ? static_cast<const uint8_t *>(End) - &File[Offset] : StringsEnd - Offset);
        }
      } else {
        // A name of exactly eight characters fills the field with no terminating zero.
        const void *End = std::memchr(&File[At], 0, 8);
        Name.assign(reinterpret_cast<const char *>(&File[At]), End != nullptr ? static_cast<const uint8_t *>(End) - &File[At] : 8);
      }
      if (!Name.empty()) {
        Symbols.emplace(std::move(Name), Image.Sections[size_t(Section) - 1].VirtualAddress + U32(File, At + 8));
      }
    }
    // Auxiliary records take whole slots but are no symbols: with Aux 2 at K 5, the loop goes on
    // at 8.
    K += Aux;
  }
  return Symbols;
}

} // namespace emu
