#include "StatusNames.h"

#include <cctype>
#include <cstdio>

namespace emu::tool {
namespace {

struct StatusEntry {
  uint64_t Value;
  const char *Macro;
  const char *Text;
};

constexpr uint64_t Err(uint64_t Code) { return kErrorBit | Code; }

constexpr StatusEntry kStatuses[] = {
    {0, "EFI_SUCCESS", "Success"},
    {1, "EFI_WARN_UNKNOWN_GLYPH", "Warning Unknown Glyph"},
    {2, "EFI_WARN_DELETE_FAILURE", "Warning Delete Failure"},
    {3, "EFI_WARN_WRITE_FAILURE", "Warning Write Failure"},
    {4, "EFI_WARN_BUFFER_TOO_SMALL", "Warning Buffer Too Small"},
    {5, "EFI_WARN_STALE_DATA", "Warning Stale Data"},
    {Err(1), "EFI_LOAD_ERROR", "Load Error"},
    {Err(2), "EFI_INVALID_PARAMETER", "Invalid Parameter"},
    {Err(3), "EFI_UNSUPPORTED", "Unsupported"},
    {Err(4), "EFI_BAD_BUFFER_SIZE", "Bad Buffer Size"},
    {Err(5), "EFI_BUFFER_TOO_SMALL", "Buffer Too Small"},
    {Err(6), "EFI_NOT_READY", "Not Ready"},
    {Err(7), "EFI_DEVICE_ERROR", "Device Error"},
    {Err(8), "EFI_WRITE_PROTECTED", "Write Protected"},
    {Err(9), "EFI_OUT_OF_RESOURCES", "Out of Resources"},
    {Err(10), "EFI_VOLUME_CORRUPTED", "Volume Corrupt"},
    {Err(11), "EFI_VOLUME_FULL", "Volume Full"},
    {Err(12), "EFI_NO_MEDIA", "No Media"},
    {Err(13), "EFI_MEDIA_CHANGED", "Media changed"},
    {Err(14), "EFI_NOT_FOUND", "Not Found"},
    {Err(15), "EFI_ACCESS_DENIED", "Access Denied"},
    {Err(16), "EFI_NO_RESPONSE", "No Response"},
    {Err(17), "EFI_NO_MAPPING", "No mapping"},
    {Err(18), "EFI_TIMEOUT", "Time out"},
    {Err(19), "EFI_NOT_STARTED", "Not started"},
    {Err(20), "EFI_ALREADY_STARTED", "Already started"},
    {Err(21), "EFI_ABORTED", "Aborted"},
    {Err(22), "EFI_ICMP_ERROR", "ICMP Error"},
    {Err(23), "EFI_TFTP_ERROR", "TFTP Error"},
    {Err(24), "EFI_PROTOCOL_ERROR", "Protocol Error"},
    {Err(25), "EFI_INCOMPATIBLE_VERSION", "Incompatible Version"},
    {Err(26), "EFI_SECURITY_VIOLATION", "Security Violation"},
    {Err(27), "EFI_CRC_ERROR", "CRC Error"},
    {Err(28), "EFI_END_OF_MEDIA", "End of Media"},
    {Err(29), nullptr, "Reserved (29)"},
    {Err(30), nullptr, "Reserved (30)"},
    {Err(31), "EFI_END_OF_FILE", "End of File"},
    {Err(32), "EFI_INVALID_LANGUAGE", "Invalid Language"},
    {Err(33), "EFI_COMPROMISED_DATA", "Compromised Data"},
    {Err(34), "EFI_IP_ADDRESS_CONFLICT", "IP Address Conflict"},
    {Err(35), "EFI_HTTP_ERROR", "HTTP Error"},
};

const StatusEntry *Find(uint64_t Status) {
  for (const StatusEntry &Entry : kStatuses) {
    if (Entry.Value == Status) {
      return &Entry;
    }
  }
  return nullptr;
}

std::string Hex(uint64_t Status) {
  char Buffer[24];
  std::snprintf(Buffer, sizeof(Buffer), "%08llX", static_cast<unsigned long long>(Status));
  return Buffer;
}

bool SameIgnoringCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) {
    return false;
  }
  for (size_t I = 0; I < A.size(); ++I) {
    if (std::tolower(static_cast<unsigned char>(A[I])) != std::tolower(static_cast<unsigned char>(B[I]))) {
      return false;
    }
  }
  return true;
}

} // namespace

std::string StatusText(uint64_t Status) {
  const StatusEntry *Entry = Find(Status);
  return Entry != nullptr ? Entry->Text : Hex(Status);
}

std::string StatusMacroName(uint64_t Status) {
  const StatusEntry *Entry = Find(Status);
  return Entry != nullptr && Entry->Macro != nullptr ? Entry->Macro : "0x" + Hex(Status);
}

bool StatusFromName(std::string_view Name, uint64_t &Status) {
  for (const StatusEntry &Entry : kStatuses) {
    std::string_view Macro = Entry.Macro != nullptr ? Entry.Macro : "";
    if ((!Macro.empty() && (Name == Macro || Name == Macro.substr(4))) || SameIgnoringCase(Name, Entry.Text)) {
      Status = Entry.Value;
      return true;
    }
  }
  return false;
}

} // namespace emu::tool
