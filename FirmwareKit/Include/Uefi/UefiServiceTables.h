/** @file
  UEFI system table, boot and runtime services, memory descriptors.

  Members stand in the order of the published UEFI tables, so every offset
  matches what other firmware expects. Members this module never calls are
  typed as plain slots so that the table layout stays exact.
**/
#ifndef UEFI_SERVICE_TABLES_H_
#define UEFI_SERVICE_TABLES_H_

#include <Uefi/UefiBaseType.h>

// The order gives the numeric values, which firmware and operating systems exchange, so a new type
// cannot go in the middle. EfiRuntimeServicesData is 6, EfiConventionalMemory is 7, and
// EfiMaxMemoryType, 16, is a bound and not a type.
typedef enum : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

static_assert (sizeof (EFI_MEMORY_TYPE) == 4, "EFI_MEMORY_TYPE is 32 bits");

// Selects how a page allocation reads its address argument: ignored, as an upper limit, or as the
// exact address wanted. The page services in the tables here are untyped slots, so no signature in
// this header uses it.
typedef enum : UINT32 {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType
} EFI_ALLOCATE_TYPE;

typedef enum : UINT32 {
  EFI_NATIVE_INTERFACE
} EFI_INTERFACE_TYPE;

// Decides which optional arguments of EFI_LOCATE_HANDLE count: AllHandles uses neither,
// ByRegisterNotify needs SearchKey, and ByProtocol needs Protocol.
typedef enum : UINT32 {
  AllHandles,
  ByRegisterNotify,
  ByProtocol
} EFI_LOCATE_SEARCH_TYPE;

//
// Memory attributes, shared by the UEFI memory map and the GCD capabilities.
//
#define EFI_MEMORY_UC             0x0000000000000001ULL
#define EFI_MEMORY_WC             0x0000000000000002ULL
#define EFI_MEMORY_WT             0x0000000000000004ULL
#define EFI_MEMORY_WB             0x0000000000000008ULL
#define EFI_MEMORY_UCE            0x0000000000000010ULL
// A cacheability attribute, despite its name. Write protection of pages is expressed by
// EFI_MEMORY_RO, a separate bit.
#define EFI_MEMORY_WP             0x0000000000001000ULL
#define EFI_MEMORY_RP             0x0000000000002000ULL
#define EFI_MEMORY_XP             0x0000000000004000ULL
#define EFI_MEMORY_NV             0x0000000000008000ULL
#define EFI_MEMORY_MORE_RELIABLE  0x0000000000010000ULL
#define EFI_MEMORY_RO             0x0000000000020000ULL
#define EFI_MEMORY_SP             0x0000000000040000ULL
// Bit 63 marks a region that the operating system must keep mapped for runtime services. It says
// nothing about cacheability, so mask it off before comparing cache attributes.
#define EFI_MEMORY_RUNTIME        0x8000000000000000ULL

// NumberOfPages counts 4 KiB pages: a region at 0x100000 with 16 pages ends just before 0x100000 +
// 16 * 4096 = 0x110000. When walking a memory map, step by the descriptor size the firmware
// reports, which may be larger than this structure.
typedef struct {
  // A plain UINT32 instead of EFI_MEMORY_TYPE, so it can also carry vendor and loader values
  // beyond the enumeration. Four bytes of padding follow and put PhysicalStart at 8.
  UINT32                  Type;
  EFI_PHYSICAL_ADDRESS    PhysicalStart;
  EFI_VIRTUAL_ADDRESS     VirtualStart;
  UINT64                  NumberOfPages;
  UINT64                  Attribute;
} EFI_MEMORY_DESCRIPTOR;

static_assert (sizeof (EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR is 40 bytes");
static_assert (__builtin_offsetof (EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "PhysicalStart at 8");
static_assert (__builtin_offsetof (EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16, "VirtualStart at 16");
static_assert (__builtin_offsetof (EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "NumberOfPages at 24");
static_assert (__builtin_offsetof (EFI_MEMORY_DESCRIPTOR, Attribute) == 32, "Attribute at 32");

//
// Variable attributes.
//
#define EFI_VARIABLE_NON_VOLATILE        0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS  0x00000002
// Runtime access has to be combined with boot-service access. A non-volatile variable visible in
// both phases has attributes 0x1 + 0x2 + 0x4 = 0x7.
#define EFI_VARIABLE_RUNTIME_ACCESS      0x00000004

// HeaderSize covers the whole table, not just these 24 bytes. CRC32 is computed over HeaderSize
// bytes with the CRC32 field itself taken as 0, so it must be recomputed after a table member
// changes.
typedef struct {
  UINT64    Signature;
  UINT32    Revision;
  UINT32    HeaderSize;
  UINT32    CRC32;
  UINT32    Reserved;
} EFI_TABLE_HEADER;

static_assert (sizeof (EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

// Buffer receives the allocation on EFI_SUCCESS; test the status before using it. The SMM system
// table uses the same type for SmmAllocatePool.
typedef
EFI_STATUS
(EFIAPI *EFI_ALLOCATE_POOL)(
  IN  EFI_MEMORY_TYPE  PoolType,
  IN  UINTN            Size,
  OUT VOID             **Buffer
  );

// Buffer must be the exact pointer an allocation returned, and it goes back to the service that
// made it: boot-services pool and SMM pool are separate.
typedef
EFI_STATUS
(EFIAPI *EFI_FREE_POOL)(
  IN VOID  *Buffer
  );

// Returns the first instance that matches, which suits protocols with a single instance.
// Registration may be NULL; otherwise it is the token of a protocol notification.
typedef
EFI_STATUS
(EFIAPI *EFI_LOCATE_PROTOCOL)(
  IN  EFI_GUID  *Protocol,
  IN  VOID      *Registration  OPTIONAL,
  OUT VOID      **Interface
  );

// Handle is a pointer to a handle: if *Handle is NULL, a new handle is created and stored there;
// otherwise the protocol is added to the existing one.
typedef
EFI_STATUS
(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(
  IN OUT EFI_HANDLE          *Handle,
  IN     EFI_GUID            *Protocol,
  IN     EFI_INTERFACE_TYPE  InterfaceType,
  IN     VOID                *Interface
  );

// Interface must be the pointer that was installed, because the pair of GUID and pointer
// identifies what to remove. Handle is passed by value here, unlike in the install call.
typedef
EFI_STATUS
(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(
  IN EFI_HANDLE  Handle,
  IN EFI_GUID    *Protocol,
  IN VOID        *Interface
  );

// Looks on the given handle alone, whereas EFI_LOCATE_PROTOCOL searches the whole handle database.
typedef
EFI_STATUS
(EFIAPI *EFI_HANDLE_PROTOCOL)(
  IN  EFI_HANDLE  Handle,
  IN  EFI_GUID    *Protocol,
  OUT VOID        **Interface
  );

// BufferSize is in bytes, so three handles need 24. With too little room the call returns
// EFI_BUFFER_TOO_SMALL and stores the size needed, which allows a first call just to learn the
// size.
typedef
EFI_STATUS
(EFIAPI *EFI_LOCATE_HANDLE)(
  IN     EFI_LOCATE_SEARCH_TYPE  SearchType,
  IN     EFI_GUID                *Protocol     OPTIONAL,
  IN     VOID                    *SearchKey    OPTIONAL,
  IN OUT UINTN                   *BufferSize,
  OUT    EFI_HANDLE              *Buffer
  );

// An existing entry with the same GUID is replaced, and a NULL Table removes it.
typedef
EFI_STATUS
(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(
  IN EFI_GUID  *Guid,
  IN VOID      *Table
  );

#define EFI_BOOT_SERVICES_SIGNATURE  0x56524553544f4f42ULL

// Pointer-sized placeholder for a service without a declared signature. Replacing one by a typed
// function pointer leaves the offsets unchanged, since both take 8 bytes.
typedef VOID *EFI_SERVICE_SLOT;

// Behind the 24-byte header every member is one 8-byte pointer, so the member with index n,
// counted from 0, lies at 24 + n * 8.
typedef struct {
  EFI_TABLE_HEADER                    Hdr;
  EFI_SERVICE_SLOT                    RaiseTPL;
  EFI_SERVICE_SLOT                    RestoreTPL;
  EFI_SERVICE_SLOT                    AllocatePages;
  EFI_SERVICE_SLOT                    FreePages;
  EFI_SERVICE_SLOT                    GetMemoryMap;
  // Five slots precede it, which gives offset 24 + 5 * 8 = 64.
  EFI_ALLOCATE_POOL                   AllocatePool;
  EFI_FREE_POOL                       FreePool;
  EFI_SERVICE_SLOT                    CreateEvent;
  EFI_SERVICE_SLOT                    SetTimer;
  EFI_SERVICE_SLOT                    WaitForEvent;
  EFI_SERVICE_SLOT                    SignalEvent;
  EFI_SERVICE_SLOT                    CloseEvent;
  EFI_SERVICE_SLOT                    CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE      InstallProtocolInterface;
  EFI_SERVICE_SLOT                    ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE    UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL                 HandleProtocol;
  // Not a service, but it has to stay: without it RegisterProtocolNotify and everything after it
  // would move down by 8 bytes.
  VOID                                *Reserved;
  EFI_SERVICE_SLOT                    RegisterProtocolNotify;
  EFI_LOCATE_HANDLE                   LocateHandle;
  EFI_SERVICE_SLOT                    LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE     InstallConfigurationTable;
  EFI_SERVICE_SLOT                    LoadImage;
  EFI_SERVICE_SLOT                    StartImage;
  EFI_SERVICE_SLOT                    Exit;
  EFI_SERVICE_SLOT                    UnloadImage;
  EFI_SERVICE_SLOT                    ExitBootServices;
  EFI_SERVICE_SLOT                    GetNextMonotonicCount;
  EFI_SERVICE_SLOT                    Stall;
  EFI_SERVICE_SLOT                    SetWatchdogTimer;
  EFI_SERVICE_SLOT                    ConnectController;
  EFI_SERVICE_SLOT                    DisconnectController;
  EFI_SERVICE_SLOT                    OpenProtocol;
  EFI_SERVICE_SLOT                    CloseProtocol;
  EFI_SERVICE_SLOT                    OpenProtocolInformation;
  EFI_SERVICE_SLOT                    ProtocolsPerHandle;
  EFI_SERVICE_SLOT                    LocateHandleBuffer;
  // Index 37, offset 24 + 37 * 8 = 320. The assertion on this member guards the long run of slots
  // before it against a missing or doubled line.
  EFI_LOCATE_PROTOCOL                 LocateProtocol;
  EFI_SERVICE_SLOT                    InstallMultipleProtocolInterfaces;
  EFI_SERVICE_SLOT                    UninstallMultipleProtocolInterfaces;
  EFI_SERVICE_SLOT                    CalculateCrc32;
  EFI_SERVICE_SLOT                    CopyMem;
  EFI_SERVICE_SLOT                    SetMem;
  EFI_SERVICE_SLOT                    CreateEventEx;
} EFI_BOOT_SERVICES;

static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, AllocatePool) == 24 + 5 * 8, "AllocatePool slot");
static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, FreePool) == 24 + 6 * 8, "FreePool slot");
static_assert (__builtin_offsetof (EFI_BOOT_SERVICES, LocateProtocol) == 24 + 37 * 8, "LocateProtocol slot");
// 44 pointers and the header make 376 bytes; this covers the slots after LocateProtocol, which the
// offset checks do not reach.
static_assert (sizeof (EFI_BOOT_SERVICES) == 24 + 44 * 8, "EFI_BOOT_SERVICES size");

#define EFI_RUNTIME_SERVICES_SIGNATURE  0x56524553544e5552ULL

// All 14 services are untyped slots, so code that calls one through gRT must cast it first. The
// order still matters, as the size check cannot notice two swapped slots.
typedef struct {
  EFI_TABLE_HEADER    Hdr;
  EFI_SERVICE_SLOT    GetTime;
  EFI_SERVICE_SLOT    SetTime;
  EFI_SERVICE_SLOT    GetWakeupTime;
  EFI_SERVICE_SLOT    SetWakeupTime;
  EFI_SERVICE_SLOT    SetVirtualAddressMap;
  EFI_SERVICE_SLOT    ConvertPointer;
  EFI_SERVICE_SLOT    GetVariable;
  EFI_SERVICE_SLOT    GetNextVariableName;
  EFI_SERVICE_SLOT    SetVariable;
  EFI_SERVICE_SLOT    GetNextHighMonotonicCount;
  EFI_SERVICE_SLOT    ResetSystem;
  EFI_SERVICE_SLOT    UpdateCapsule;
  EFI_SERVICE_SLOT    QueryCapsuleCapabilities;
  EFI_SERVICE_SLOT    QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

static_assert (sizeof (EFI_RUNTIME_SERVICES) == 24 + 14 * 8, "EFI_RUNTIME_SERVICES size");

// A 16-byte GUID and a pointer make 24 bytes, the stride between entries. VendorTable has no type
// or length here; the GUID tells the reader how to interpret it.
typedef struct {
  EFI_GUID    VendorGuid;
  VOID        *VendorTable;
} EFI_CONFIGURATION_TABLE;

static_assert (sizeof (EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE is 24 bytes");

#define EFI_SYSTEM_TABLE_SIGNATURE  0x5453595320494249ULL

// The root from which the other two tables are reached. FirmwareRevision at 32 is 4 bytes wide and
// is followed by 4 bytes of padding, so the console members start at 40 and RuntimeServices falls
// at 88.
typedef struct {
  EFI_TABLE_HEADER           Hdr;
  CHAR16                     *FirmwareVendor;
  UINT32                     FirmwareRevision;
  EFI_HANDLE                 ConsoleInHandle;
  VOID                       *ConIn;
  EFI_HANDLE                 ConsoleOutHandle;
  VOID                       *ConOut;
  EFI_HANDLE                 StandardErrorHandle;
  VOID                       *StdErr;
  EFI_RUNTIME_SERVICES       *RuntimeServices;
  // Must not be used after ExitBootServices, when the boot services end; RuntimeServices remains
  // usable.
  EFI_BOOT_SERVICES          *BootServices;
  // Number of entries in ConfigurationTable, not bytes. A lookup by GUID is bounded by this count,
  // because the array carries no terminator.
  UINTN                      NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE    *ConfigurationTable;
} EFI_SYSTEM_TABLE;

static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, RuntimeServices) == 88, "RuntimeServices at 88");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, BootServices) == 96, "BootServices at 96");
static_assert (__builtin_offsetof (EFI_SYSTEM_TABLE, ConfigurationTable) == 112, "ConfigurationTable at 112");
static_assert (sizeof (EFI_SYSTEM_TABLE) == 120, "EFI_SYSTEM_TABLE is 120 bytes");

// Signature of a driver entry, the type that UefiDriverEntryPointRunUnderJump takes as Entry. The
// library constructors use the same parameters.
typedef
EFI_STATUS
(EFIAPI *EFI_IMAGE_ENTRY_POINT)(
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

#endif
