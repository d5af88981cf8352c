#include "Core/StatusNames.h"

#include "Core/Efi.h"

#include <Uefi/UefiStatusNames.h>

#include <cctype>
#include <cstdio>

namespace emu::tool {
namespace {

struct StatusMacro {
  uint64_t Value;
  const char *Macro;
};

#define ZULD_STATUS_MACRO(Name)                                                                                                            \
  { Name, #Name }

// The constants a scenario may name; the reserved error codes have none.
constexpr StatusMacro kMacros[] = {
    ZULD_STATUS_MACRO(EFI_SUCCESS),
    ZULD_STATUS_MACRO(EFI_WARN_UNKNOWN_GLYPH),
    ZULD_STATUS_MACRO(EFI_WARN_DELETE_FAILURE),
    ZULD_STATUS_MACRO(EFI_WARN_WRITE_FAILURE),
    ZULD_STATUS_MACRO(EFI_WARN_BUFFER_TOO_SMALL),
    ZULD_STATUS_MACRO(EFI_WARN_STALE_DATA),
    ZULD_STATUS_MACRO(EFI_LOAD_ERROR),
    ZULD_STATUS_MACRO(EFI_INVALID_PARAMETER),
    ZULD_STATUS_MACRO(EFI_UNSUPPORTED),
    ZULD_STATUS_MACRO(EFI_BAD_BUFFER_SIZE),
    ZULD_STATUS_MACRO(EFI_BUFFER_TOO_SMALL),
    ZULD_STATUS_MACRO(EFI_NOT_READY),
    ZULD_STATUS_MACRO(EFI_DEVICE_ERROR),
    ZULD_STATUS_MACRO(EFI_WRITE_PROTECTED),
    ZULD_STATUS_MACRO(EFI_OUT_OF_RESOURCES),
    ZULD_STATUS_MACRO(EFI_VOLUME_CORRUPTED),
    ZULD_STATUS_MACRO(EFI_VOLUME_FULL),
    ZULD_STATUS_MACRO(EFI_NO_MEDIA),
    ZULD_STATUS_MACRO(EFI_MEDIA_CHANGED),
    ZULD_STATUS_MACRO(EFI_NOT_FOUND),
    ZULD_STATUS_MACRO(EFI_ACCESS_DENIED),
    ZULD_STATUS_MACRO(EFI_NO_RESPONSE),
    ZULD_STATUS_MACRO(EFI_NO_MAPPING),
    ZULD_STATUS_MACRO(EFI_TIMEOUT),
    ZULD_STATUS_MACRO(EFI_NOT_STARTED),
    ZULD_STATUS_MACRO(EFI_ALREADY_STARTED),
    ZULD_STATUS_MACRO(EFI_ABORTED),
    ZULD_STATUS_MACRO(EFI_ICMP_ERROR),
    ZULD_STATUS_MACRO(EFI_TFTP_ERROR),
    ZULD_STATUS_MACRO(EFI_PROTOCOL_ERROR),
    ZULD_STATUS_MACRO(EFI_INCOMPATIBLE_VERSION),
    ZULD_STATUS_MACRO(EFI_SECURITY_VIOLATION),
    ZULD_STATUS_MACRO(EFI_CRC_ERROR),
    ZULD_STATUS_MACRO(EFI_END_OF_MEDIA),
    ZULD_STATUS_MACRO(EFI_END_OF_FILE),
    ZULD_STATUS_MACRO(EFI_INVALID_LANGUAGE),
    ZULD_STATUS_MACRO(EFI_COMPROMISED_DATA),
    ZULD_STATUS_MACRO(EFI_IP_ADDRESS_CONFLICT),
    ZULD_STATUS_MACRO(EFI_HTTP_ERROR),
};

#undef ZULD_STATUS_MACRO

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
  const char *Name = EfiStatusName(Status);
  return Name != nullptr ? Name : Hex(Status);
}

std::string StatusPrinted(uint64_t Status) {
  const char *Name = EfiStatusName(Status);
  return Name != nullptr ? Name : Hex(Status & 0xFFFFFFFFull);
}

std::string StatusMacroName(uint64_t Status) {
  for (const StatusMacro &Entry : kMacros) {
    if (Entry.Value == Status) {
      return Entry.Macro;
    }
  }
  return "0x" + Hex(Status);
}

bool StatusFromName(std::string_view Name, uint64_t &Status) {
  for (const StatusMacro &Entry : kMacros) {
    const std::string_view Macro = Entry.Macro;
    if (Name == Macro || Name == Macro.substr(4)) {
      Status = Entry.Value;
      return true;
    }
  }
  for (const EFI_STATUS_NAME &Entry : mEfiStatusNames) {
    if (SameIgnoringCase(Name, Entry.Name)) {
      Status = Entry.Status;
      return true;
    }
  }
  return false;
}

} // namespace emu::tool
