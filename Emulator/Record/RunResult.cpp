#include "Record/RunResult.h"

#include <cstdio>

namespace emu::tool {

std::vector<BlockField> BlockFields(size_t Length) {
  std::vector<BlockField> Fields = {
      {"bytes 0-3", "bytes0to3", 0, 4, false},      {"Operation", "operation", 4, 4, true}, {"BarHmbxCtl", "barHmbxCtl", 8, 4, true},
      {"bytes 12-19", "bytes12to19", 12, 8, false}, {"Status", "status", 20, 4, true},      {"bytes 24-35", "bytes24to35", 24, 12, false},
  };
  if (Length > 36) {
    Fields.push_back({"bytes past the block", "tail", 36, Length - 36, false});
  }
  return Fields;
}

bool BlockSnapshot::FieldChanged(const BlockField &Field) const {
  for (size_t I = Field.Offset; I < Field.Offset + Field.Size; ++I) {
    uint8_t A = I < Before.size() ? Before[I] : 0;
    uint8_t B = I < After.size() ? After[I] : 0;
    if (A != B) {
      return true;
    }
  }
  return false;
}

const char *BlockSnapshot::Verdict() const {
  if (Changed()) {
    return "rewritten";
  }
  return Written ? "written back (unchanged)" : "untouched";
}

std::vector<std::string> SplitLines(const std::string &Text) {
  std::vector<std::string> Lines;
  std::string Current;
  bool Open = false;
  for (char C : Text) {
    if (C == '\n') {
      Lines.push_back(Current);
      Current.clear();
      Open = false;
    } else if (C != '\r') {
      Current += C;
      Open = true;
    }
  }
  if (Open) {
    Lines.push_back(Current);
  }
  return Lines;
}

std::string Hex(uint64_t Value, int Digits) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Buffer;
}

std::string DurationText(uint64_t Ns) {
  char Text[32];
  if (Ns < 1000) {
    std::snprintf(Text, sizeof Text, "%llu ns", static_cast<unsigned long long>(Ns));
  } else if (Ns < 1000000) {
    std::snprintf(Text, sizeof Text, "%.1f us", double(Ns) / 1e3);
  } else {
    std::snprintf(Text, sizeof Text, "%.2f ms", double(Ns) / 1e6);
  }
  return Text;
}

std::string HexBytes(const std::vector<uint8_t> &Bytes, size_t Offset, size_t Size) {
  std::string Out;
  char Buffer[4];
  for (size_t I = Offset; I < Offset + Size && I < Bytes.size(); ++I) {
    std::snprintf(Buffer, sizeof(Buffer), "%02X", Bytes[I]);
    if (!Out.empty()) {
      Out += ' ';
    }
    Out += Buffer;
  }
  return Out;
}

std::string GuidText(const uint8_t B[16]) {
  char Buffer[40];
  std::snprintf(Buffer, sizeof(Buffer), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", B[3], B[2], B[1], B[0],
                B[5], B[4], B[7], B[6], B[8], B[9], B[10], B[11], B[12], B[13], B[14], B[15]);
  return Buffer;
}

std::string Utf16ToUtf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C < 0x80) {
      Out += char(C);
    } else if (C < 0x800) {
      Out += char(0xC0 | (C >> 6));
      Out += char(0x80 | (C & 0x3F));
    } else {
      Out += char(0xE0 | (C >> 12));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

} // namespace emu::tool
