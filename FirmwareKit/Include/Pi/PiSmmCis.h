/** @file
  PI SMM core interface: the SMM system table and handler shapes.
**/
#ifndef PI_SMM_CIS_H_
#define PI_SMM_CIS_H_

#include <Uefi.h>
#include <Pi/PiMultiPhase.h>

#define SMM_SMST_SIGNATURE  SIGNATURE_32 ('S', 'M', 'S', 'T')
// Major revision in the upper 16 bits, minor in the lower: (1 << 16) | 80 is 0x10050.
#define EFI_SMM_SYSTEM_TABLE2_REVISION  ((1 << 16) | 80)

// Declared ahead of its body because EFI_SMM_INSTALL_CONFIGURATION_TABLE2 takes a pointer to the
// table, while the table in turn has a member of that function type.
typedef struct _EFI_SMM_SYSTEM_TABLE2 EFI_SMM_SYSTEM_TABLE2;

typedef
EFI_STATUS
(EFIAPI *EFI_SMM_NOTIFY_FN)(
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  );

// Registration receives a token that can be passed to SmmLocateProtocol to find newly installed
// instances. A NULL Function with an existing token removes the notification.
typedef
EFI_STATUS
(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(
  IN  CONST EFI_GUID     *Protocol,
  IN  EFI_SMM_NOTIFY_FN  Function,
  OUT VOID               **Registration
  );

// Context, CommBuffer and CommBufferSize may all be NULL, so a handler checks them before use. The
// size is passed by pointer so that the handler can also report a size back.
typedef
EFI_STATUS
(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  );

// A NULL HandlerType registers a root handler, which is not tied to a GUID. Keep DispatchHandle,
// since the unregister call identifies the handler by it alone.
typedef
EFI_STATUS
(EFIAPI *EFI_SMM_INTERFACE_HANDLER_REGISTER)(
  IN  EFI_SMM_HANDLER_ENTRY_POINT2  Handler,
  IN  CONST EFI_GUID                *HandlerType  OPTIONAL,
  OUT EFI_HANDLE                    *DispatchHandle
  );

typedef
EFI_STATUS
(EFIAPI *EFI_SMM_INTERFACE_HANDLER_UNREGISTER)(
  IN EFI_HANDLE  DispatchHandle
  );

// Dispatches to the handlers registered for HandlerType; NULL selects the root handlers.
typedef
EFI_STATUS
(EFIAPI *EFI_SMM_NOTIFY_MANAGE)(
  IN     CONST EFI_GUID  *HandlerType,
  IN     CONST VOID      *Context         OPTIONAL,
  IN OUT VOID            *CommBuffer      OPTIONAL,
  IN OUT UINTN           *CommBufferSize  OPTIONAL
  );

// Unlike the boot-services counterpart, this form also takes the system table and the table's size
// in bytes.
typedef
EFI_STATUS
(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(
  IN CONST EFI_SMM_SYSTEM_TABLE2  *SystemTable,
  IN CONST EFI_GUID               *Guid,
  IN VOID                         *Table,
  IN UINTN                        TableSize
  );

typedef
EFI_STATUS
(EFIAPI *EFI_SMM_LOCATE_PROTOCOL)(
  IN  EFI_GUID  *Protocol,
  IN  VOID      *Registration  OPTIONAL,
  OUT VOID      **Interface
  );

// Pointer-sized placeholder that keeps a service's position without its signature; cast it to the
// proper function type before a call.
typedef VOID *EFI_SMM_SERVICE_SLOT;

//
// EFI_SMM_CPU_IO2_PROTOCOL is embedded by value: two access pairs.
//
typedef struct {
  EFI_SMM_SERVICE_SLOT    Read;
  EFI_SMM_SERVICE_SLOT    Write;
} EFI_SMM_IO_ACCESS2;

// Two pairs of pointers make 32 bytes. Embedded at offset 48 of the system table, they put
// SmmAllocatePool at 48 + 32 = 80; a pointer to the protocol here would move it to 56.
typedef struct {
  EFI_SMM_IO_ACCESS2    Mem;
  EFI_SMM_IO_ACCESS2    Io;
} EFI_SMM_CPU_IO2_PROTOCOL;

// Member order is the binary interface shared with the SMM core, so members must not be moved,
// inserted or removed. The 32-bit SmmFirmwareRevision at 32 is followed by 4 bytes of padding,
// which brings the next pointer to 40.
struct _EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER                        Hdr;
  CHAR16                                  *SmmFirmwareVendor;
  UINT32                                  SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2    SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL                SmmIo;
  // Shares its function type with the boot-services AllocatePool, so the arguments are the same,
  // but the memory comes from SMRAM.
  EFI_ALLOCATE_POOL                       SmmAllocatePool;
  EFI_FREE_POOL                           SmmFreePool;
  EFI_SMM_SERVICE_SLOT                    SmmAllocatePages;
  EFI_SMM_SERVICE_SLOT                    SmmFreePages;
  EFI_SMM_SERVICE_SLOT                    SmmStartupThisAp;
  UINTN                                   CurrentlyExecutingCpu;
  UINTN                                   NumberOfCpus;
  // CpuSaveStateSize and CpuSaveState are parallel arrays indexed by processor number, valid from
  // 0 to NumberOfCpus - 1.
  UINTN                                   *CpuSaveStateSize;
  VOID                                    **CpuSaveState;
  // Number of entries in SmmConfigurationTable; a search must stop here, as the array has no end
  // marker.
  UINTN                                   NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE                 *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE          SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE        SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL                     SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY        SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE                       SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL                 SmmLocateProtocol;
  EFI_SMM_NOTIFY_MANAGE                   SmiManage;
  EFI_SMM_INTERFACE_HANDLER_REGISTER      SmiHandlerRegister;
  EFI_SMM_INTERFACE_HANDLER_UNREGISTER    SmiHandlerUnRegister;
};

static_assert (__builtin_offsetof (EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48, "SmmIo at 48");
static_assert (__builtin_offsetof (EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80, "SmmAllocatePool at 80");
static_assert (__builtin_offsetof (EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88, "SmmFreePool at 88");
static_assert (__builtin_offsetof (EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168, "SmmInstallProtocolInterface at 168");
static_assert (__builtin_offsetof (EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192, "SmmRegisterProtocolNotify at 192");
static_assert (__builtin_offsetof (EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208, "SmmLocateProtocol at 208");
// Together with the offsets above, the total catches a change behind the last checked member:
// SmmLocateProtocol at 208 and the three SMI services after it give 208 + 4 * 8 = 240.
static_assert (sizeof (EFI_SMM_SYSTEM_TABLE2) == 240, "EFI_SMM_SYSTEM_TABLE2 is 240 bytes");

#endif
