/** @file
  The name %r prints for each status that has one: success, warnings 1 to 5
  and errors 1 to 35. The print library formats with it and the emulator's
  reports name statuses with it, so the two always agree. A status not listed
  has no name.

  Internal linkage on purpose: a shared object loaded beside a host program
  must not bind its lookups to the program's copy.
**/
#ifndef UEFI_STATUS_NAMES_H_
#define UEFI_STATUS_NAMES_H_

#include <Uefi/UefiBaseType.h>

typedef struct {
  EFI_STATUS     Status;
  CONST CHAR8    *Name;
} EFI_STATUS_NAME;

STATIC constexpr EFI_STATUS_NAME  mEfiStatusNames[] = {
  { EFI_SUCCESS,                "Success"                  },
  { EFI_WARN_UNKNOWN_GLYPH,     "Warning Unknown Glyph"    },
  { EFI_WARN_DELETE_FAILURE,    "Warning Delete Failure"   },
  { EFI_WARN_WRITE_FAILURE,     "Warning Write Failure"    },
  { EFI_WARN_BUFFER_TOO_SMALL,  "Warning Buffer Too Small" },
  { EFI_WARN_STALE_DATA,        "Warning Stale Data"       },
  { EFI_LOAD_ERROR,             "Load Error"               },
  { EFI_INVALID_PARAMETER,      "Invalid Parameter"        },
  { EFI_UNSUPPORTED,            "Unsupported"              },
  { EFI_BAD_BUFFER_SIZE,        "Bad Buffer Size"          },
  { EFI_BUFFER_TOO_SMALL,       "Buffer Too Small"         },
  { EFI_NOT_READY,              "Not Ready"                },
  { EFI_DEVICE_ERROR,           "Device Error"             },
  { EFI_WRITE_PROTECTED,        "Write Protected"          },
  { EFI_OUT_OF_RESOURCES,       "Out of Resources"         },
  { EFI_VOLUME_CORRUPTED,       "Volume Corrupt"           },
  { EFI_VOLUME_FULL,            "Volume Full"              },
  { EFI_NO_MEDIA,               "No Media"                 },
  { EFI_MEDIA_CHANGED,          "Media changed"            },
  { EFI_NOT_FOUND,              "Not Found"                },
  { EFI_ACCESS_DENIED,          "Access Denied"            },
  { EFI_NO_RESPONSE,            "No Response"              },
  { EFI_NO_MAPPING,             "No mapping"               },
  { EFI_TIMEOUT,                "Time out"                 },
  { EFI_NOT_STARTED,            "Not started"              },
  { EFI_ALREADY_STARTED,        "Already started"          },
  { EFI_ABORTED,                "Aborted"                  },
  { EFI_ICMP_ERROR,             "ICMP Error"               },
  { EFI_TFTP_ERROR,             "TFTP Error"               },
  { EFI_PROTOCOL_ERROR,         "Protocol Error"           },
  { EFI_INCOMPATIBLE_VERSION,   "Incompatible Version"     },
  { EFI_SECURITY_VIOLATION,     "Security Violation"       },
  { EFI_CRC_ERROR,              "CRC Error"                },
  { EFI_END_OF_MEDIA,           "End of Media"             },
  { ENCODE_ERROR (29),          "Reserved (29)"            },
  { ENCODE_ERROR (30),          "Reserved (30)"            },
  { EFI_END_OF_FILE,            "End of File"              },
  { EFI_INVALID_LANGUAGE,       "Invalid Language"         },
  { EFI_COMPROMISED_DATA,       "Compromised Data"         },
  { EFI_IP_ADDRESS_CONFLICT,    "IP Address Conflict"      },
  { EFI_HTTP_ERROR,             "HTTP Error"               },
};

/**
  Finds the name %r prints for Status.

  @param[in] Status  The status.

  @return Its name, or NULL when it has none.
**/
STATIC inline
CONST CHAR8 *
EfiStatusName (
  IN EFI_STATUS  Status
  )
{
  UINTN  Index;

  for (Index = 0; Index < ARRAY_SIZE (mEfiStatusNames); Index++) {
    if (mEfiStatusNames[Index].Status == Status) {
      return mEfiStatusNames[Index].Name;
    }
  }

  return nullptr;
}

#endif
