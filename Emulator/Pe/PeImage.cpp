/*
 * Decodes the headers of a PE file from an owned byte buffer, then tells which section or file
 * bytes lie behind an RVA. Parse follows a chain of offsets, from the DOS header through the PE
 * signature, file header and optional header to the section table, and proves each range with
 * Reader::Has before reading from it. SectionAt and BytesAt work on the Sections and mBytes that a
 * full parse leaves behind.
 */
#include "Pe/PeImage.h"

#include <cstring>

namespace emu {

namespace {

// Little-endian reads that refuse to leave the buffer.
class Reader {
public:
  explicit Reader(const std::vector<uint8_t> &Bytes) : mBytes(Bytes) {}

  // Comparing Length with what remains after Offset avoids a sum that could wrap. In a 100-byte
  // buffer, Offset 96 with Length 8 fails because only 4 bytes remain.
  bool Has(uint64_t Offset, uint64_t Length) const { return Offset <= mBytes.size() && Length <= mBytes.size() - Offset; }
  uint16_t U16(uint64_t Offset) const { return static_cast<uint16_t>(Get(Offset, 2)); }
  uint32_t U32(uint64_t Offset) const { return static_cast<uint32_t>(Get(Offset, 4)); }
  uint64_t U64(uint64_t Offset) const { return Get(Offset, 8); }

private:
  // Does no bounds check of its own: the caller must have covered the range with Has. The lowest
  // address gives the lowest byte, so 64 86 reads as 0x8664.
  uint64_t Get(uint64_t Offset, unsigned Length) const {
    uint64_t Value = 0;
    for (unsigned I = 0; I < Length; ++I) {
      Value |= static_cast<uint64_t>(mBytes[Offset + I]) << (8 * I);
    }
    return Value;
  }

  const std::vector<uint8_t> &mBytes;
};

constexpr uint64_t kDosLfanewOffset = 0x3C;
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;
// Fixed part of the PE32+ optional header, before the data directories.
constexpr uint64_t kOptionalFixedSize = 112;
// A PE file has at most 96 sections; anything more is a corrupt header.
constexpr uint16_t kMaxSections = 96;

} // namespace

std::optional<PeImage> PeImage::Parse(std::vector<uint8_t> Bytes, std::string &Error) {
  const Reader R(Bytes);
  // 0x40 bytes are just enough for the four-byte field at 0x3C that is read next.
  if (!R.Has(0, 0x40) || Bytes[0] != 'M' || Bytes[1] != 'Z') {
    Error = "no MZ header";
    return std::nullopt;
  }
  // Held in 64 bits so that adding header sizes to an offset near 0xFFFFFFFF cannot wrap.
  const uint64_t PeOffset = R.U32(kDosLfanewOffset);
  if (!R.Has(PeOffset, 4 + kFileHeaderSize) || std::memcmp(&Bytes[PeOffset], "PE\0\0", 4) != 0) {
    Error = "no PE signature at the offset the DOS header names";
    return std::nullopt;
  }

  PeImage Image;
  const uint64_t FileHeader = PeOffset + 4;
  Image.Machine = R.U16(FileHeader);
  const uint16_t SectionCount = R.U16(FileHeader + 2);
  const uint16_t OptionalSize = R.U16(FileHeader + 16);
  Image.FileCharacteristics = R.U16(FileHeader + 18);

  const uint64_t Optional = FileHeader + kFileHeaderSize;
  // Covers the whole declared header at once, so later reads need only stay below OptionalSize.
  // Two bytes are the least that hold the magic.
  if (OptionalSize < 2 || !R.Has(Optional, OptionalSize)) {
    Error = "optional header truncated";
    return std::nullopt;
  }
  Image.Magic = R.U16(Optional);
  // An image returned from here has only Machine, FileCharacteristics and Magic filled in. It has
  // no sections and FileSize() is 0, so callers must look at Magic before the other fields.
  if (Image.Magic != pe::kMagicPe32Plus) {
    // The rest of the layout depends on the magic; the rules report it.
    return Image;
  }
  if (OptionalSize < kOptionalFixedSize) {
    Error = "PE32+ optional header shorter than its fixed part";
    return std::nullopt;
  }
  Image.EntryRva = R.U32(Optional + 16);
  Image.ImageBase = R.U64(Optional + 24);
  Image.SectionAlignment = R.U32(Optional + 32);
  Image.FileAlignment = R.U32(Optional + 36);
  Image.SizeOfImage = R.U32(Optional + 56);
  Image.SizeOfHeaders = R.U32(Optional + 60);
  Image.Subsystem = R.U16(Optional + 68);
  Image.DllCharacteristics = R.U16(Optional + 70);
  const uint32_t DirCount = R.U32(Optional + 108);
  // The size check above keeps this subtraction from going negative. An OptionalSize of 240 leaves
  // (240 - 112) / 8 = 16 entries.
  const uint64_t DirRoom = (OptionalSize - kOptionalFixedSize) / 8;
  if (DirCount > DirRoom) {
    Error = "more data directories than the optional header holds";
    return std::nullopt;
  }
  // Entries past kDirCount are ignored, and directories the file does not declare stay zero.
  for (uint32_t I = 0; I < DirCount && I < pe::kDirCount; ++I) {
    Image.Directories[I].Rva = R.U32(Optional + kOptionalFixedSize + 8 * I);
    Image.Directories[I].Size = R.U32(Optional + kOptionalFixedSize + 8 * I + 4);
  }

  if (SectionCount > kMaxSections) {
    Error = "section count " + std::to_string(SectionCount) + " is past the format's limit";
    return std::nullopt;
  }
  // The table starts where the declared optional header ends, even if that header is longer than
  // the fields read above.
  const uint64_t Table = Optional + OptionalSize;
  if (!R.Has(Table, SectionCount * kSectionHeaderSize)) {
    Error = "section table truncated";
    return std::nullopt;
  }
  for (uint16_t I = 0; I < SectionCount; ++I) {
    const uint64_t H = Table + I * kSectionHeaderSize;
    PeSection S;
    // The name is the file's: bytes a terminal would act on are shown as
    // <1B>, as the tool shows them everywhere.
    for (unsigned C = 0; C < 8 && Bytes[H + C] != 0; ++C) {
      const uint8_t Byte = Bytes[H + C];
      if (Byte >= 0x20 && Byte < 0x7F) {
        S.Name += static_cast<char>(Byte);
      } else {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        // One byte can become four characters, so an eight-byte name may grow to 32. For 0x1B the
        // high nibble gives '1' and the low nibble, 11, gives 'B'.
        S.Name += {'<', kDigits[Byte >> 4], kDigits[Byte & 0xF], '>'};
      }
    }
    S.VirtualSize = R.U32(H + 8);
    S.VirtualAddress = R.U32(H + 12);
    S.RawSize = R.U32(H + 16);
    S.RawOffset = R.U32(H + 20);
    S.Characteristics = R.U32(H + 36);
    Image.Sections.push_back(S);
  }
  Image.HeadersEnd = Table + SectionCount * kSectionHeaderSize;
  // Must come after the last read, because R refers to Bytes and moving empties it.
  Image.mBytes = std::move(Bytes);
  return Image;
}

const PeSection *PeImage::SectionAt(uint32_t Rva) const {
  for (const PeSection &S : Sections) {
    // The first test keeps the subtraction from wrapping, and the end is exclusive: a section at
    // 0x1000 with span 0x200 holds 0x11FF but not 0x1200. If sections overlap, the first in the
    // table wins.
    if (Rva >= S.VirtualAddress && Rva - static_cast<uint64_t>(S.VirtualAddress) < S.Span()) {
      return &S;
    }
  }
  return nullptr;
}

std::string_view PeImage::BytesAt(uint32_t Rva, uint32_t Length) const {
  const PeSection *S = SectionAt(Rva);
  if (S == nullptr) {
    return {};
  }
  const uint64_t Offset = static_cast<uint64_t>(Rva) - S->VirtualAddress;
  // A section may span more memory than it has raw data. With RawSize 0x200, offset 0x1F0 and
  // Length 0x20, only 0x10 bytes remain, so the result is empty rather than shortened.
  if (Offset > S->RawSize || Length > S->RawSize - Offset || uint64_t(S->RawOffset) + Offset + Length > mBytes.size()) {
    return {};
  }
  // The view points into mBytes and must not outlive the image.
  return std::string_view(reinterpret_cast<const char *>(mBytes.data()) + S->RawOffset + Offset, Length);
}

} // namespace emu
