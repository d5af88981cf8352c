// What one software SMI 0xE0 costs, measured on the emulated server.
//
// Counters per SMI:
//   ports        port accesses the module made (the console's polling included)
//   modelled_us  time the SMI takes on the modelled machine (1 us per I/O cycle,
//                the UARTs' transmit time at the programmed baud)
//   console_B    bytes written to each UART
//   line_us      time those bytes need on the wire at the CMOS baud (10 bits a
//                character): the floor a synchronous console puts under an SMI
//   writes, reads  the module's stores and loads outside SMRAM, as logged
//   faults       protection faults the logs took
// The host time is Google Benchmark's own; the label says where the write
// log's stores came from (the compiler's hooks, page faults) and how written
// pages were known. The Image variants run the shipped
// PE32+ image, every port access a trapped instruction; BM_*PortAccess is
// the cost of one port read from module code.
#include "Core/Efi.h"
#include "Image/ImageLoader.h"
#include "Machine/Machine.h"
#include "Memory/WriteWatch.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

constexpr uint64_t kBlock = 0x20001000;

struct Setup {
  uint8_t BaudCell = 0x00;
  uint32_t Mask = 0x80000040;
  uint32_t Operation = 0;
  uint64_t Block = kBlock;
  bool Image = false;
  emu::WriteLog::Method Stores = emu::WriteLog::Method::Emulate;
};

emu::ModuleChoice ModuleOf(bool Image) { return Image ? emu::ModuleChoice::ShippedImage() : emu::ModuleChoice::HostBuild(); }

emu::PlatformConfig Platform(const Setup &S) {
  emu::PlatformConfig Config;
  Config.Board.CmosCells[0x6F] = S.BaudCell;
  for (int I = 0; I < 4; ++I) {
    Config.Board.CmosCells[0x7A + I] = uint8_t(S.Mask >> (8 * I));
  }
  return Config;
}

void RunSmis(benchmark::State &State, const Setup &S) {
  if (S.Image && emu::LoadedImage::DefaultPath().empty()) {
    State.SkipWithError("this build makes no image");
    return;
  }
  emu::Machine M(Platform(S), ModuleOf(S.Image));
  if (M.Load() != EFI_SUCCESS || M.SignalEndOfDxe() != EFI_SUCCESS || M.SignalReadyToLock() != EFI_SUCCESS) {
    State.SkipWithError("the module did not load");
    return;
  }
  MOVRA_SMA_CONFIGURE_REQUEST Request;
  std::memset(&Request, 0, sizeof Request);
  Request.Operation = S.Operation;
  Request.BarHmbxCtl = 0x5A5A0001;
  M.SetSavedRegister(0, EFI_SMM_SAVE_STATE_REGISTER_RBX, S.Block);

  emu::WriteLog::SetMethod(S.Stores);
  uint64_t Ports = 0, Ns = 0, Smis = 0, Writes = 0, Reads = 0;
  uint64_t FaultsBefore = emu::writewatch::FaultCount();
  size_t ConsoleBefore = M.Devices().Uart(0).Transcript().size();
  for (auto _ : State) {
    M.Memory().Write(S.Block, &Request, sizeof Request);
    uint64_t PortsBefore = M.Trace().Count();
    uint64_t NsBefore = M.Clock().NowNs();
    emu::SmiResult R = M.RaiseSwSmi(MOVRA_SMA_CONFIGURE_SW_SMI_VALUE, 0);
    benchmark::DoNotOptimize(R);
    Ports += M.Trace().Count() - PortsBefore;
    Ns += M.Clock().NowNs() - NsBefore;
    Writes += M.EventWrites().size();
    Reads += M.EventReads().size();
    ++Smis;
  }
  uint64_t Faults = emu::writewatch::FaultCount() - FaultsBefore;
  emu::WriteLog::SetMethod(emu::WriteLog::Method::Emulate);
  if (Smis == 0) {
    return;
  }
  double ConsoleBytes = double(M.Devices().Uart(0).Transcript().size() - ConsoleBefore) / double(Smis);
  double Baud = emu::Board::BaudForCell(S.BaudCell);
  State.counters["ports"] = double(Ports) / double(Smis);
  State.counters["modelled_us"] = double(Ns) / double(Smis) / 1000.0;
  State.counters["console_B"] = ConsoleBytes;
  State.counters["line_us"] = ConsoleBytes * 10.0 / Baud * 1e6;
  State.counters["writes"] = double(Writes) / double(Smis);
  State.counters["reads"] = double(Reads) / double(Smis);
  State.counters["faults"] = double(Faults) / double(Smis);
  emu::PhysicalMemory::StoreSource Stores = M.Memory().EventStoreSource();
  State.SetLabel(std::string("stores by ") + emu::PhysicalMemory::StoreSourceName(Stores) + "; dirty pages by " +
                 emu::PhysicalMemory::DirtyPagesName(Stores));
}

void BM_SmiStore115200(benchmark::State &State) { RunSmis(State, Setup{}); }
void BM_SmiStore9600(benchmark::State &State) { RunSmis(State, Setup{.BaudCell = 0x06}); }
void BM_SmiStoreQuietConsole(benchmark::State &State) { RunSmis(State, Setup{.Mask = 0x80000000}); }
void BM_SmiStoreQuietConsoleStepped(benchmark::State &State) {
  RunSmis(State, Setup{.Mask = 0x80000000, .Stores = emu::WriteLog::Method::Step});
}
void BM_SmiNoStore(benchmark::State &State) { RunSmis(State, Setup{.Operation = 1}); }
void BM_SmiRefusedSmram(benchmark::State &State) { RunSmis(State, Setup{.Block = emu::PhysicalMemory::kSmramBase + 0x100}); }

void BM_ImageSmiStore115200(benchmark::State &State) { RunSmis(State, Setup{.Image = true}); }
void BM_ImageSmiStoreQuietConsole(benchmark::State &State) { RunSmis(State, Setup{.Mask = 0x80000000, .Image = true}); }
void BM_ImageSmiStoreQuietConsoleStepped(benchmark::State &State) {
  RunSmis(State, Setup{.Mask = 0x80000000, .Image = true, .Stores = emu::WriteLog::Method::Step});
}

// One IoRead8 of an unclaimed port from module code, the trace off.
void PortAccess(benchmark::State &State, bool Image) {
  if (Image && emu::LoadedImage::DefaultPath().empty()) {
    State.SkipWithError("this build makes no image");
    return;
  }
  emu::Machine M(emu::PlatformConfig(), ModuleOf(Image));
  auto *Read = M.Symbol<UINT8 EFIAPI(UINTN)>("IoRead8");
  if (Read == nullptr) {
    State.SkipWithError("the module has no IoRead8");
    return;
  }
  // In batches, each its own call into the module: one call for the whole
  // run would pass the watchdog's budget (each access is a microsecond of
  // virtual time) and be ended in the middle of the benchmark's loop.
  constexpr benchmark::IterationCount kBatch = 1000;
  while (State.KeepRunningBatch(kBatch)) {
    M.Call([&] {
      for (benchmark::IterationCount I = 0; I < kBatch; ++I) {
        benchmark::DoNotOptimize(Read(0x80));
      }
    });
  }
}

void BM_HostPortAccess(benchmark::State &State) { PortAccess(State, false); }
void BM_ImagePortAccess(benchmark::State &State) { PortAccess(State, true); }

void BM_Load(benchmark::State &State) {
  for (auto _ : State) {
    emu::Machine M;
    benchmark::DoNotOptimize(M.Load());
  }
}

void BM_BufferCheck(benchmark::State &State) {
  emu::Machine M;
  M.Load();
  M.SignalEndOfDxe();
  M.SignalReadyToLock();
  auto *Check = M.Symbol<BOOLEAN EFIAPI(EFI_PHYSICAL_ADDRESS, UINT64)>("SmmIsBufferOutsideSmmValid");
  for (auto _ : State) {
    BOOLEAN Ok = FALSE;
    M.Call([&] { Ok = Check(kBlock, sizeof(MOVRA_SMA_CONFIGURE_REQUEST)); });
    benchmark::DoNotOptimize(Ok);
  }
}

} // namespace

BENCHMARK(BM_SmiStore115200);
BENCHMARK(BM_SmiStore9600);
BENCHMARK(BM_SmiStoreQuietConsole);
BENCHMARK(BM_SmiStoreQuietConsoleStepped);
BENCHMARK(BM_SmiNoStore);
BENCHMARK(BM_SmiRefusedSmram);
BENCHMARK(BM_ImageSmiStore115200);
BENCHMARK(BM_ImageSmiStoreQuietConsole);
BENCHMARK(BM_ImageSmiStoreQuietConsoleStepped);
BENCHMARK(BM_HostPortAccess);
BENCHMARK(BM_ImagePortAccess);
BENCHMARK(BM_Load);
BENCHMARK(BM_BufferCheck);
