// A read-only view of a PE32+ file: the headers, the section table and the
// data directories. Parsing refuses only headers that cannot be read; where
// the sections and directories lie is for the image rules to judge, and no
// accessor reads past the file whatever they say.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

namespace pe {
inline constexpr uint16_t kMagicPe32Plus = 0x20B;
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kDllDynamicBase = 0x0040;
inline constexpr uint16_t kDllGuardCf = 0x4000;
inline constexpr uint32_t kScnCntCode = 0x00000020;
inline constexpr uint32_t kScnMemExecute = 0x20000000;
inline constexpr uint32_t kScnMemRead = 0x40000000;
inline constexpr uint32_t kScnMemWrite = 0x80000000;

// Data directory indices.
inline constexpr unsigned kDirExport = 0;
inline constexpr unsigned kDirImport = 1;
inline constexpr unsigned kDirCertificate = 4;
inline constexpr unsigned kDirBaseReloc = 5;
inline constexpr unsigned kDirDebug = 6;
inline constexpr unsigned kDirTls = 9;
inline constexpr unsigned kDirLoadConfig = 10;
inline constexpr unsigned kDirBoundImport = 11;
inline constexpr unsigned kDirIat = 12;
inline constexpr unsigned kDirDelayImport = 13;
inline constexpr unsigned kDirCount = 16;

// Base relocation types (high nibble of each entry).
inline constexpr unsigned kRelAbsolute = 0;
inline constexpr unsigned kRelHighLow = 3;
inline constexpr unsigned kRelDir64 = 10;
} // namespace pe

struct PeSection {
  std::string Name;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t RawSize = 0;
  uint32_t RawOffset = 0;
  uint32_t Characteristics = 0;

  bool Executable() const { return (Characteristics & pe::kScnMemExecute) != 0; }
  // A zero virtual size is how some linkers say "the raw size".
  uint32_t Span() const { return VirtualSize != 0 ? VirtualSize : RawSize; }
  bool Writable() const { return (Characteristics & pe::kScnMemWrite) != 0; }
};

struct PeDirectory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

class PeImage {
public:
  // Parses Bytes; on a malformed file returns nothing and sets Error.
  static std::optional<PeImage> Parse(std::vector<uint8_t> Bytes, std::string &Error);

  uint16_t Machine = 0;
  uint16_t FileCharacteristics = 0;
  uint16_t Magic = 0;
  uint32_t EntryRva = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  // File offset just past the section table: what SizeOfHeaders must cover.
  uint64_t HeadersEnd = 0;
  PeDirectory Directories[pe::kDirCount] = {};
  std::vector<PeSection> Sections;

  // The section whose [VirtualAddress, VirtualAddress + VirtualSize) (RawSize when
  // VirtualSize is 0) holds Rva, or null.
  const PeSection *SectionAt(uint32_t Rva) const;

  // The Length file bytes behind [Rva, Rva + Length), or an empty view when
  // they are not all in one section's raw data inside the file.
  std::string_view BytesAt(uint32_t Rva, uint32_t Length) const;

  size_t FileSize() const { return mBytes.size(); }

private:
  std::vector<uint8_t> mBytes;
};

} // namespace emu
