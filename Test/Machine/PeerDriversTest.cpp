// The other SMM drivers' protocols: software-SMI dispatch, saved state,
// variables, as the module calls them.
#include "Core/Guids.h"
#include "Core/MemoryLayout.h"
#include "Machine/Machine.h"

#include <gtest/gtest.h>

#include <cstring>

namespace emu {
namespace {

// One record per SwHandler call. The context value and the software-SMI data are copied out while
// the handler runs, so a test can check them after the SMI has returned without relying on the
// pointers the handler was given.
struct Seen {
  EFI_HANDLE DispatchHandle;
  UINTN ContextValue;
  EFI_SMM_SW_CONTEXT Sw;
  UINTN Size;
};
// Handlers are plain functions with no argument for test state, so what they saw travels through
// this global. It outlives a single test, which is why each test that reads it clears it first.
std::vector<Seen> gSeen;

// Returns a warning rather than EFI_SUCCESS so that its result can be told apart from HandOver's,
// and so that a test can see the handler's status arrive unchanged in SmiResult::Statuses.
EFI_STATUS EFIAPI SwHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  // The context, buffer and size pointers are all dereferenced without a check, so the dispatcher
  // has to supply all three on each call to this handler.
  gSeen.push_back(Seen{DispatchHandle, static_cast<const EFI_SMM_SW_REGISTER_CONTEXT *>(Context)->SwSmiInputValue,
                       *static_cast<EFI_SMM_SW_CONTEXT *>(CommBuffer), *CommBufferSize});
  return EFI_WARN_STALE_DATA;
}

TEST(SwDispatch, RegisteredHandlerRunsForItsValueOnly) {
  gSeen.clear();
  Machine M;
  EFI_SMM_SW_DISPATCH2_PROTOCOL *Sw = M.SwSmi().Protocol();
  EXPECT_EQ(Sw->MaximumSwiValue, 0xFFu);
  EFI_SMM_SW_REGISTER_CONTEXT Context{0xE0};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Sw->Register(Sw, SwHandler, &Context, &Handle), EFI_SUCCESS);
  EFI_HANDLE Again = nullptr;
  // A value takes one handler at a time: registering it again is refused even though the function
  // and context are the same.
  EXPECT_EQ(Sw->Register(Sw, SwHandler, &Context, &Again), EFI_INVALID_PARAMETER);
  // 0x100 is one above MaximumSwiValue (0xFF), the first value out of range.
  EFI_SMM_SW_REGISTER_CONTEXT TooBig{0x100};
  EXPECT_EQ(Sw->Register(Sw, SwHandler, &TooBig, &Again), EFI_INVALID_PARAMETER);

  // An SMI that nobody registered for still runs. Ran and Handled are separate answers, and the
  // 0xE0 handler must not be called for 0xE1.
  SmiResult Other = M.RaiseSwSmi(0xE1, 0);
  EXPECT_TRUE(Other.Ran);
  EXPECT_FALSE(Other.Handled);
  EXPECT_TRUE(gSeen.empty());

  SmiResult R = M.RaiseSwSmi(0xE0, 3);
  ASSERT_EQ(R.Statuses, std::vector<EFI_STATUS>{EFI_WARN_STALE_DATA});
  // This must stop the test on failure, because the checks below index gSeen[0].
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].DispatchHandle, Handle);
  EXPECT_EQ(gSeen[0].ContextValue, 0xE0u);
  // The CPU passed to RaiseSwSmi comes back as SwSmiCpuIndex and the SMI value as CommandPort,
  // while DataPort stays 0.
  EXPECT_EQ(gSeen[0].Sw.SwSmiCpuIndex, 3u);
  EXPECT_EQ(gSeen[0].Sw.CommandPort, 0xE0);
  EXPECT_EQ(gSeen[0].Sw.DataPort, 0);
  EXPECT_EQ(gSeen[0].Size, sizeof(EFI_SMM_SW_CONTEXT));

  ASSERT_EQ(Sw->UnRegister(Sw, Handle), EFI_SUCCESS);
  // The first UnRegister uses up the handle, so a second one is refused, and the SMI raised
  // afterwards finds no handler.
  EXPECT_EQ(Sw->UnRegister(Sw, Handle), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(M.RaiseSwSmi(0xE0, 0).Handled);
}

// Unregisters itself and registers SwHandler for the same value, as a driver
// that hands its SMI on would.
EFI_STATUS EFIAPI HandOver(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  // A handler is not given the protocol it was registered through, so it is taken from its fixed
  // address. That works only while a Machine is alive.
  auto *Sw = reinterpret_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(layout::kSwDispatch2);
  EFI_SMM_SW_REGISTER_CONTEXT Same{static_cast<const EFI_SMM_SW_REGISTER_CONTEXT *>(Context)->SwSmiInputValue};
  EFI_HANDLE Next = nullptr;
  // The order matters: one value holds one handler, so registering SwHandler before unregistering
  // this one would be refused with EFI_INVALID_PARAMETER. Any failure surfaces as EFI_DEVICE_ERROR
  // in the SMI's statuses, which the test would notice.
  if (Sw->UnRegister(Sw, DispatchHandle) != EFI_SUCCESS || Sw->Register(Sw, SwHandler, &Same, &Next) != EFI_SUCCESS) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// The handler list changes while it is being dispatched. The first SMI must report HandOver's
// status alone, with gSeen still empty, and must survive the running handler's own removal. The
// second SMI of the same value must report SwHandler's warning alone.
TEST(SwDispatch, AHandlerThatReplacesItselfRunsOnceAndItsSuccessorNextTime) {
  gSeen.clear();
  Machine M;
  EFI_SMM_SW_DISPATCH2_PROTOCOL *Sw = M.SwSmi().Protocol();
  EFI_SMM_SW_REGISTER_CONTEXT Context{0xE0};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Sw->Register(Sw, HandOver, &Context, &Handle), EFI_SUCCESS);
  EXPECT_EQ(M.RaiseSwSmi(0xE0, 0).Statuses, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(M.RaiseSwSmi(0xE0, 0).Statuses, std::vector<EFI_STATUS>{EFI_WARN_STALE_DATA});
  EXPECT_EQ(gSeen.size(), 1u);
}

TEST(SaveState, ReadsTheLowBytesOfTheNamedCpusRegister) {
  PlatformConfig Config;
  // With two CPUs, indexes 0 and 1 are valid and 2 is the first one refused.
  Config.NumberOfCpus = 2;
  Machine M(Config);
  ASSERT_TRUE(M.SetSavedRegister(1, EFI_SMM_SAVE_STATE_REGISTER_RBX, 0x1122334455667788ull));
  EFI_SMM_CPU_PROTOCOL *Cpu = M.SavedState().Protocol();

  struct Case {
    UINTN Width;
    EFI_SMM_SAVE_STATE_REGISTER Register;
    UINTN CpuIndex;
    EFI_STATUS Status;
    uint64_t Value;
  };
  // CPU 0 was never given a value, so its row reads 0 and shows that registers are kept per CPU.
  // Rows that fail carry ~0 as their value, meaning that the buffer must come back untouched.
  const Case Cases[] = {
      {8, EFI_SMM_SAVE_STATE_REGISTER_RBX, 1, EFI_SUCCESS, 0x1122334455667788ull},
      {4, EFI_SMM_SAVE_STATE_REGISTER_RBX, 1, EFI_SUCCESS, 0x55667788ull},
      {2, EFI_SMM_SAVE_STATE_REGISTER_RBX, 1, EFI_SUCCESS, 0x7788ull},
      {1, EFI_SMM_SAVE_STATE_REGISTER_RBX, 1, EFI_SUCCESS, 0x88ull},
      {4, EFI_SMM_SAVE_STATE_REGISTER_RBX, 0, EFI_SUCCESS, 0},
      {4, EFI_SMM_SAVE_STATE_REGISTER_RBX, 2, EFI_INVALID_PARAMETER, ~0ull},
      {0, EFI_SMM_SAVE_STATE_REGISTER_RBX, 1, EFI_INVALID_PARAMETER, ~0ull},
      {3, EFI_SMM_SAVE_STATE_REGISTER_RBX, 1, EFI_INVALID_PARAMETER, ~0ull},
      {16, EFI_SMM_SAVE_STATE_REGISTER_RBX, 1, EFI_INVALID_PARAMETER, ~0ull},
      {4, EFI_SMM_SAVE_STATE_REGISTER_IO, 1, EFI_UNSUPPORTED, ~0ull},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(::testing::Message() << "width " << C.Width << " register " << C.Register << " cpu " << C.CpuIndex);
    // Starting from all ones makes a write beyond the requested width visible.
    uint64_t Buffer = ~0ull;
    EXPECT_EQ(Cpu->ReadSaveState(Cpu, C.Width, C.Register, C.CpuIndex, &Buffer), C.Status);
    // Only the low Width bytes may change. For width 2 the expected buffer is 0x7788 | (~0 << 16)
    // = 0xFFFFFFFFFFFF7788. Width 8 is kept out of the shift because shifting a 64-bit value by 64
    // is undefined.
    EXPECT_EQ(Buffer, C.Status == EFI_SUCCESS ? (C.Value | (C.Width < 8 ? ~0ull << (C.Width * 8) : 0)) : ~0ull);
  }
  uint16_t Low = 0xBEEF;
  ASSERT_EQ(Cpu->WriteSaveState(Cpu, 2, EFI_SMM_SAVE_STATE_REGISTER_RBX, 1, &Low), EFI_SUCCESS);
  // A two-byte write replaces the low 16 bits, 0x7788 by 0xBEEF, and keeps the upper 48.
  EXPECT_EQ(M.SavedState().Get(1, EFI_SMM_SAVE_STATE_REGISTER_RBX), 0x112233445566BEEFull);
}

TEST(VariableStore, StoresReadsAndDeletesByNameAndGuid) {
  Machine M;
  EFI_SMM_VARIABLE_PROTOCOL *V = M.Variables().Protocol();
  CHAR16 Name[] = u"MovraBarHMBXCTL";
  EFI_GUID Guid = guids::kSmmVariable;
  uint32_t Data = 0xA1B2C3D4u;
  constexpr UINT32 Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  EXPECT_EQ(V->SmmSetVariable(nullptr, &Guid, Attributes, 4, &Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(V->SmmSetVariable(Name, nullptr, Attributes, 4, &Data), EFI_INVALID_PARAMETER);
  // Runtime access without boot service access is not a valid combination. None of the three
  // refused calls may leave a variable behind.
  EXPECT_EQ(V->SmmSetVariable(Name, &Guid, EFI_VARIABLE_RUNTIME_ACCESS, 4, &Data), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(M.Variables().All().empty());

  ASSERT_EQ(V->SmmSetVariable(Name, &Guid, Attributes, 4, &Data), EFI_SUCCESS);
  const Variable *Stored = M.Variables().Find(u"MovraBarHMBXCTL", Guid);
  ASSERT_NE(Stored, nullptr);
  // 6 is EFI_VARIABLE_BOOTSERVICE_ACCESS (2) together with EFI_VARIABLE_RUNTIME_ACCESS (4).
  EXPECT_EQ(Stored->Attributes, 6u);
  EXPECT_EQ(Stored->Data, (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));

  // Two bytes are offered for a four-byte variable. The refused call writes the needed size back,
  // so the next call can pass the same Size and succeed.
  UINTN Size = 2;
  uint32_t Out = 0;
  UINT32 OutAttributes = 0;
  EXPECT_EQ(V->SmmGetVariable(Name, &Guid, &OutAttributes, &Size, &Out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  ASSERT_EQ(V->SmmGetVariable(Name, &Guid, &OutAttributes, &Size, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Data);
  EXPECT_EQ(OutAttributes, Attributes);

  // An empty name asks for the first variable. After that, Next and NextGuid hold the position
  // from which the following call continues.
  CHAR16 Next[32] = {0};
  EFI_GUID NextGuid{};
  UINTN NextSize = sizeof Next;
  ASSERT_EQ(V->SmmGetNextVariableName(&NextSize, Next, &NextGuid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Next), u"MovraBarHMBXCTL");
  // The size is both input and output, so it is set back to the whole buffer before the next step.
  NextSize = sizeof Next;
  EXPECT_EQ(V->SmmGetNextVariableName(&NextSize, Next, &NextGuid), EFI_NOT_FOUND);

  // Size 0 deletes; so does attributes 0 once it exists again.
  ASSERT_EQ(V->SmmSetVariable(Name, &Guid, Attributes, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(M.Variables().All().empty());
  ASSERT_EQ(V->SmmSetVariable(Name, &Guid, Attributes, 4, &Data), EFI_SUCCESS);
  ASSERT_EQ(V->SmmSetVariable(Name, &Guid, 0, 4, &Data), EFI_SUCCESS);
  EXPECT_TRUE(M.Variables().All().empty());
  // The variable is already gone, and deleting what does not exist is an error rather than a
  // silent success.
  EXPECT_EQ(V->SmmSetVariable(Name, &Guid, 0, 0, nullptr), EFI_NOT_FOUND);
}

TEST(VariableStore, CapacityCountsNamesAndDataAndAReplacementGivesBackTheOld) {
  Machine M;
  EFI_SMM_VARIABLE_PROTOCOL *V = M.Variables().Protocol();
  EFI_GUID Guid = guids::kSmmVariable;
  constexpr UINT32 Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // One byte more than the largest variable accepted (0x8000). The same buffer feeds the smaller
  // rows too, since each passes its own size.
  std::vector<uint8_t> Data(0x8001, 0x5A);
  CHAR16 A[] = u"A", B[] = u"B", C[] = u"C";
  auto Remaining = [&] {
    UINT64 Max = 0, Left = 0, MaxVariable = 0;
    EXPECT_EQ(V->SmmQueryVariableInfo(Attributes, &Max, &Left, &MaxVariable), EFI_SUCCESS);
    return Left;
  };
  // Each name counts with its terminator: 4 bytes here.
  struct Row {
    const char *Name;
    CHAR16 *Variable;
    UINTN Size;
    EFI_STATUS Status;
    UINT64 Remaining;
  };
  // The rows share one store, so their order matters. From 0x10000, A takes 0x8000 + 4 and leaves
  // 0x7FFC, which B's 0x7FF8 + 4 fills exactly. Replacing B first credits its 0x7FFC back: 0x7FF9
  // + 4 is one byte too many, while 0x10 + 4 leaves 0x7FE8. Deleting A returns 0x8004, giving
  // 0xFFEC.
  const Row Rows[] = {
      {"larger than one variable may be", A, 0x8001, EFI_OUT_OF_RESOURCES, 0x10000},
      {"the largest variable", A, 0x8000, EFI_SUCCESS, 0x7FFC},
      {"exactly the rest", B, 0x7FF8, EFI_SUCCESS, 0},
      {"one byte more", C, 1, EFI_OUT_OF_RESOURCES, 0},
      {"a replacement of the same size", B, 0x7FF8, EFI_SUCCESS, 0},
      {"a replacement one byte larger", B, 0x7FF9, EFI_OUT_OF_RESOURCES, 0},
      {"a smaller replacement", B, 0x10, EFI_SUCCESS, 0x7FE8},
      {"deleted", A, 0, EFI_SUCCESS, 0xFFEC},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    EXPECT_EQ(V->SmmSetVariable(R.Variable, &Guid, Attributes, R.Size, Data.data()), R.Status);
    EXPECT_EQ(Remaining(), R.Remaining);
  }
  // Only B is left, holding the data of its last successful replacement. The refused ones neither
  // removed it nor added a second entry.
  ASSERT_EQ(M.Variables().All().size(), 1u);
  EXPECT_EQ(M.Variables().All()[0].Data.size(), 0x10u);
}

TEST(VariableStore, HookRunsInsideSetBeforeTheStoreAndKeepsWhatWasPassed) {
  Machine M;
  EFI_SMM_VARIABLE_PROTOCOL *V = M.Variables().Protocol();
  CHAR16 Name[] = u"X";
  EFI_GUID Guid = guids::kSmmVariable;
  // The data lies in the machine's scratch memory, reached directly through its address, so the
  // Machine has to exist before this pointer is used.
  auto *Data = reinterpret_cast<uint32_t *>(layout::kScratchBase);
  *Data = 1;
  bool StoredDuringHook = true;
  // The store has to take its own copy of name and data before it calls the hook. If it read them
  // afterwards, it would save the value 2 under the name Y.
  M.Variables().SetHook([&] {
    StoredDuringHook = M.Variables().Find(u"X", Guid) != nullptr;
    *Data = 2; // the caller's buffers change while the call runs
    Name[0] = u'Y';
  });
  ASSERT_EQ(V->SmmSetVariable(Name, &Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, Data), EFI_SUCCESS);
  EXPECT_FALSE(StoredDuringHook);
  ASSERT_NE(M.Variables().Find(u"X", Guid), nullptr);
  EXPECT_EQ(M.Variables().Find(u"X", Guid)->Data, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(M.Variables().Find(u"Y", Guid), nullptr);
}

TEST(OperationProtocol, AnswersTheConfiguredStatus) {
  PlatformConfig Config;
  // A warning is neither success nor an error, so receiving exactly this code shows that the
  // configured status is passed through as it is.
  Config.Protocols.OperationStatus = EFI_WARN_UNKNOWN_GLYPH;
  // Switching a protocol off in the configuration means it is not installed at all, so the lookup
  // at the end gives EFI_NOT_FOUND.
  Config.Protocols.PointerChecker = false;
  Machine M(Config);
  EFI_GUID Guid = guids::kMovraSmmOperation, Checker = guids::kPointerChecker;
  VOID *Interface = nullptr;
  ASSERT_EQ(M.Smst()->SmmLocateProtocol(&Guid, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(static_cast<MOVRA_SMM_OPERATION_PROTOCOL *>(Interface)->PerformOperation(), EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(M.Smst()->SmmLocateProtocol(&Checker, nullptr, &Interface), EFI_NOT_FOUND);
}

} // namespace
} // namespace emu
