#include "Commands/MemoryMap.h"

#include "Model/BufferRules.h"
#include "Record/RunResult.h"
#include "Scenario/JsonNode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace emu::tool {

const char *MapPhaseName(MapPhase Phase) {
  switch (Phase) {
  case MapPhase::BeforeEndOfDxe: return "before End-of-DXE";
  case MapPhase::AfterEndOfDxe: return "after End-of-DXE";
  case MapPhase::AfterReadyToLock: return "after ready-to-lock";
  }
  return "?";
}

const char *RegionKindName(RegionKind Kind) {
  switch (Kind) {
  case RegionKind::Ram: return "ram";
  case RegionKind::Smram: return "smram";
  case RegionKind::Untested: return "untested";
  case RegionKind::RuntimeReadOnly: return "runtimeReadOnly";
  case RegionKind::Window: return "window";
  case RegionKind::Block: return "block";
  }
  return "?";
}

namespace {

constexpr uint64_t kUntestedMask = 0x0700000000000000ull;
constexpr uint64_t kUntestedValue = 0x0300000000000000ull;
constexpr uint64_t kBlockSize = 36;

uint64_t EndOf(uint64_t Start, uint64_t Size) { return Size > UINT64_MAX - Start ? UINT64_MAX : Start + Size; }

std::string SizeText(uint64_t Size) {
  const char *Units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int Unit = 0;
  uint64_t Value = Size;
  while (Unit < 6 && Value >= 1024 && Value % 1024 == 0) {
    Value /= 1024;
    ++Unit;
  }
  if (Value < 1024) {
    return std::to_string(Value) + " " + Units[Unit];
  }
  double Scaled = double(Size);
  Unit = 0;
  while (Unit < 6 && Scaled >= 1024) {
    Scaled /= 1024;
    ++Unit;
  }
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "~%.1f %s", Scaled, Units[Unit]);
  return Buffer;
}

std::string Address(uint64_t Value, int Digits) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Buffer;
}

struct Segment {
  uint64_t Start;
  uint64_t End; // exclusive; a zero-size region gives Start == End
  std::vector<size_t> Regions;
  bool Gap;
};

bool InsideAny(const MemoryMap &Map, uint64_t Address) {
  for (const MapRegion &R : Map.Regions) {
    if (R.Kind != RegionKind::Block && R.Start <= Address && Address < EndOf(R.Start, R.Size)) {
      return true;
    }
  }
  return false;
}

// Rows of the picture: the address ranges between region edges. Blocks do
// not cut rows where a region holds them; they are listed in the row they
// start in.
std::vector<Segment> Segments(const MemoryMap &Map) {
  std::vector<uint64_t> Cuts;
  for (const MapRegion &R : Map.Regions) {
    if (R.Kind != RegionKind::Block) {
      Cuts.push_back(R.Start);
      Cuts.push_back(EndOf(R.Start, R.Size));
    } else if (!InsideAny(Map, R.Start)) {
      Cuts.push_back(R.Start);
      if (!InsideAny(Map, EndOf(R.Start, R.Size) - 1)) {
        Cuts.push_back(EndOf(R.Start, R.Size));
      }
    }
  }
  std::sort(Cuts.begin(), Cuts.end());
  Cuts.erase(std::unique(Cuts.begin(), Cuts.end()), Cuts.end());
  std::vector<Segment> Out;
  for (size_t I = 0; I < Cuts.size(); ++I) {
    // Zero-size regions sit at a cut of their own.
    Segment Point{Cuts[I], Cuts[I], {}, false};
    for (size_t R = 0; R < Map.Regions.size(); ++R) {
      if (Map.Regions[R].Size == 0 && Map.Regions[R].Start == Cuts[I]) {
        Point.Regions.push_back(R);
      }
    }
    if (!Point.Regions.empty()) {
      Out.push_back(Point);
    }
    if (I + 1 == Cuts.size()) {
      break;
    }
    Segment S{Cuts[I], Cuts[I + 1], {}, false};
    bool HasBlock = false;
    bool Covered = false;
    for (size_t R = 0; R < Map.Regions.size(); ++R) {
      const MapRegion &Region = Map.Regions[R];
      if (Region.Size == 0) {
        continue;
      }
      if (Region.Kind == RegionKind::Block) {
        if (S.Start <= Region.Start && Region.Start < S.End) {
          S.Regions.push_back(R);
          HasBlock = true;
        }
      } else if (Region.Start <= S.Start && S.End <= EndOf(Region.Start, Region.Size)) {
        S.Regions.push_back(R);
        Covered = true;
      }
    }
    S.Gap = !Covered;
    if (S.Gap && !HasBlock && !Out.empty() && Out.back().Gap && Out.back().Regions.empty()) {
      Out.back().End = S.End;
    } else {
      Out.push_back(S);
    }
  }
  return Out;
}

int AddressDigits(const MemoryMap &Map) {
  for (const MapRegion &R : Map.Regions) {
    if (EndOf(R.Start, R.Size) > 0x100000000ull) {
      return 12;
    }
  }
  return 8;
}

constexpr RegionKind kLanes[] = {RegionKind::Ram, RegionKind::Smram, RegionKind::Untested, RegionKind::RuntimeReadOnly, RegionKind::Window};
constexpr const char *kLaneTitles[] = {"RAM", "SMRAM", "untested", "RO runtime", "window"};

} // namespace

std::string XmlEscape(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    switch (C) {
    case '&': Out += "&amp;"; break;
    case '<': Out += "&lt;"; break;
    case '>': Out += "&gt;"; break;
    case '"': Out += "&quot;"; break;
    case '\'': Out += "&apos;"; break;
    default:
      // Control characters are not allowed in XML 1.0 text.
      if (static_cast<unsigned char>(C) >= 0x20 || C == '\n' || C == '\t') {
        Out += C;
      }
    }
  }
  return Out;
}

uint64_t AddressLimitFor(const PlatformConfig &P, std::string *Source) {
  unsigned Bits;
  std::string From;
  if (P.CpuHobMemorySpace.has_value()) {
    Bits = *P.CpuHobMemorySpace;
    From = "CPU HOB";
  } else if (P.Cpuid.Get(0x80000000).Eax >= 0x80000008u) {
    Bits = P.Cpuid.Get(0x80000008).Eax & 0xFF;
    From = "CPUID 0x80000008";
  } else {
    Bits = 36;
    From = "default without CPUID 0x80000008";
  }
  if (Bits > 48) {
    Bits = 48;
    From += ", capped at 48 bits";
  }
  if (Source != nullptr) {
    *Source = std::to_string(Bits) + " bits from the " + From;
  }
  return Bits == 0 ? 0 : (uint64_t(1) << Bits) - 1;
}

MemoryMap BuildMemoryMap(const Scenario &S, const std::vector<RamRange> &Ram, uint64_t WindowSize) {
  const PlatformConfig &P = S.Platform;
  MemoryMap Map;
  Map.Title = S.Name.empty() ? S.Source : S.Name;
  Map.AddressLimit = AddressLimitFor(P, &Map.LimitSource);

  for (size_t I = 0; I < Ram.size(); ++I) {
    Map.Regions.push_back({RegionKind::Ram, "RAM " + std::to_string(I), Ram[I].Base, Ram[I].Size, "normal memory", false, "", {}});
  }
  for (size_t I = 0; I < P.Smram.size(); ++I) {
    const EFI_SMRAM_DESCRIPTOR &R = P.Smram[I];
    Map.Regions.push_back(
        {RegionKind::Smram, "SMRAM " + std::to_string(I), R.CpuStart, R.PhysicalSize, "state " + Hex(R.RegionState), false, "", {}});
  }
  for (size_t I = 0; I < P.Gcd.size(); ++I) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &G = P.Gcd[I];
    if (G.GcdMemoryType == EfiGcdMemoryTypeReserved && (G.Capabilities & kUntestedMask) == kUntestedValue) {
      Map.Regions.push_back({RegionKind::Untested, "untested " + std::to_string(I), G.BaseAddress, G.Length,
                             "GCD descriptor " + std::to_string(I), false, "", {}});
    }
  }
  if (P.MemoryAttributesTable.has_value()) {
    const auto &Entries = P.MemoryAttributesTable->Entries;
    for (size_t I = 0; I < Entries.size(); ++I) {
      const EFI_MEMORY_DESCRIPTOR &M = Entries[I];
      if ((M.Type == EfiRuntimeServicesCode || M.Type == EfiRuntimeServicesData) && (M.Attribute & EFI_MEMORY_RO) != 0) {
        uint64_t Size = M.NumberOfPages > (UINT64_MAX >> 12) ? UINT64_MAX : M.NumberOfPages << 12;
        Map.Regions.push_back({RegionKind::RuntimeReadOnly, "read-only runtime " + std::to_string(I), M.PhysicalStart, Size,
                               M.Type == EfiRuntimeServicesCode ? "runtime services code" : "runtime services data", false, "", {}});
      }
    }
  }
  if (P.Board.WindowFunctionPresent && P.Board.WindowBaseRegister != 0) {
    Map.Regions.push_back(
        {RegionKind::Window, "register window", P.Board.WindowBaseRegister, WindowSize, "memory-mapped registers", false, "", {}});
  }

  // The buffer check once End-of-DXE and ready-to-lock have come.
  BufferRuleInput Rules;
  Rules.MaximumAddress = Map.AddressLimit;
  Rules.ReadyToLock = true;
  for (const EFI_SMRAM_DESCRIPTOR &R : P.Smram) {
    Rules.Smram.push_back(Region{R.CpuStart, R.PhysicalSize});
  }
  std::vector<std::string> UntestedNames;
  std::vector<std::string> ReadOnlyNames;
  for (const MapRegion &R : Map.Regions) {
    if (R.Kind == RegionKind::Untested) {
      Rules.Untested.push_back(Region{R.Start, R.Size});
      UntestedNames.push_back(R.Name);
    } else if (R.Kind == RegionKind::RuntimeReadOnly) {
      Rules.ReadOnlyRuntime.push_back(Region{R.Start, R.Size});
      ReadOnlyNames.push_back(R.Name);
    }
  }

  for (size_t I = 0; I < S.Events.size(); ++I) {
    const Event &E = S.Events[I];
    if (E.Kind != EventKind::Smi) {
      continue;
    }
    uint64_t Ebx = E.Rbx & 0xFFFFFFFFull;
    MapRegion Block{RegionKind::Block, "block " + std::to_string(I + 1), Ebx, kBlockSize, E.Label, false, "", {}};
    if (Ebx == 0) {
      Block.Refused = true;
      Block.Reason = "EBX is 0";
    } else {
      BufferRuling Ruling = RuleOnBuffer(Rules, Ebx, kBlockSize);
      Block.Refused = Ruling.Verdict != BufferVerdict::Accepted;
      switch (Ruling.Verdict) {
      case BufferVerdict::Smram: Block.Reason = "overlaps SMRAM " + std::to_string(Ruling.RegionIndex); break;
      case BufferVerdict::Untested: Block.Reason = "in " + UntestedNames[Ruling.RegionIndex]; break;
      case BufferVerdict::ReadOnlyRuntime: Block.Reason = "in " + ReadOnlyNames[Ruling.RegionIndex]; break;
      default: Block.Reason = Block.Refused ? BufferVerdictName(Ruling.Verdict) : ""; break;
      }
    }
    Map.Regions.push_back(Block);
  }
  std::stable_sort(Map.Regions.begin(), Map.Regions.end(), [](const MapRegion &A, const MapRegion &B) { return A.Start < B.Start; });
  return Map;
}

std::string MapText(const MemoryMap &Map) {
  std::ostringstream Out;
  int Digits = AddressDigits(Map);
  // Titles, names and details may come from the file: one line each.
  Out << "Physical memory of " << LineText(Map.Title) << "; address limit " << Hex(Map.AddressLimit) << " (" << Map.LimitSource << ")\n";
  Out << "Rows are address ranges, not to scale; [name marks where a region starts, | that it goes on.\n\n";
  char Line[512];
  std::snprintf(Line, sizeof(Line), "  %-*s %-*s %11s  ", Digits + 2, "start", Digits + 2, "last", "size");
  std::string Header = Line;
  for (const char *Title : kLaneTitles) {
    std::snprintf(Line, sizeof(Line), "%-11s", Title);
    Header += Line;
  }
  Out << Header << "request blocks (after ready-to-lock)\n";
  for (const Segment &S : Segments(Map)) {
    if (S.Gap && S.Regions.empty()) {
      Out << "  " << std::string(size_t(Digits + 2), '.') << "  no region\n";
      continue;
    }
    std::string Last = S.End == S.Start ? "(empty)" : Address(S.End - 1, Digits);
    std::snprintf(Line, sizeof(Line), "  %-*s %-*s %11s  ", Digits + 2, Address(S.Start, Digits).c_str(), Digits + 2, Last.c_str(),
                  SizeText(S.End - S.Start).c_str());
    std::string Row = Line;
    for (RegionKind Lane : kLanes) {
      std::string Cell = "    .      ";
      for (size_t R : S.Regions) {
        if (Map.Regions[R].Kind == Lane) {
          Cell = "|         |";
          if (Map.Regions[R].Start == S.Start) {
            Cell = "[" + LineText(Map.Regions[R].Name).substr(0, 9);
            Cell.resize(10, ' ');
            Cell += "|";
          }
        }
      }
      Row += Cell;
    }
    std::string Blocks;
    for (size_t R : S.Regions) {
      const MapRegion &B = Map.Regions[R];
      if (B.Kind == RegionKind::Block) {
        Blocks += Blocks.empty() ? "" : "; ";
        Blocks += B.Name + " at " + Address(B.Start, Digits) + (B.Detail.empty() ? "" : " \"" + LineText(B.Detail) + "\"") + ": " +
                  (B.Refused ? "REFUSED, " + B.Reason : "accepted");
      }
    }
    Row += Blocks;
    Row.erase(Row.find_last_not_of(' ') + 1);
    Out << Row << "\n";
  }
  Out << "\nRegions\n";
  for (const MapRegion &R : Map.Regions) {
    std::string Last = R.Size == 0 ? "(empty)" : Address(EndOf(R.Start, R.Size) - 1, Digits);
    std::snprintf(Line, sizeof(Line), "  %-22s %s-%s %11s  ", LineText(R.Name).c_str(), Address(R.Start, Digits).c_str(), Last.c_str(),
                  SizeText(R.Size).c_str());
    std::string Row = std::string(Line) + LineText(R.Detail);
    if (R.Kind == RegionKind::Block) {
      Row += (R.Detail.empty() ? "" : "; ") +
             (R.Refused ? "refused after ready-to-lock: " + R.Reason : std::string("accepted after ready-to-lock"));
    }
    Row.erase(Row.find_last_not_of(' ') + 1);
    Out << Row << "\n";
  }
  return Out.str();
}

namespace {

// Monospace at 11 px: about 6.6 px a character, rounded up so that text
// never runs past the picture.
constexpr double kCharWidth = 6.8;
int TextWidth(const std::string &Text) { return int(double(Text.size()) * kCharWidth) + 1; }

const char *VerdictColour(const PhaseVerdict &V) { return !V.Known ? "#bbbbbb" : V.Refused ? "#cc0000" : "#38761d"; }

std::string PhaseTitle(MapPhase Phase, const PhaseVerdict &V) {
  std::string Text = MapPhaseName(Phase);
  Text += ": ";
  if (!V.Known) {
    return Text + (V.Reason.empty() ? "not asked" : V.Reason);
  }
  return Text + (V.Refused ? "refused" : "accepted") + (V.Reason.empty() ? "" : ", " + V.Reason);
}

// A block's line beside the picture: its name, address and label, then the
// first refusal the module gave, in phase order.
std::string BlockText(const MapRegion &B, int Digits) {
  std::string Text = B.Name + " at " + Address(B.Start, Digits) + (B.Detail.empty() ? "" : " \"" + B.Detail + "\"");
  for (size_t P = 0; P < kMapPhases; ++P) {
    const PhaseVerdict &V = B.Phases[P];
    if (V.Known && V.Refused) {
      return Text + ": refused " + MapPhaseName(MapPhase(P)) + (V.Reason.empty() ? "" : ", " + V.Reason);
    }
  }
  bool AllKnown = B.Phases[0].Known && B.Phases[1].Known && B.Phases[2].Known;
  return Text + (AllKnown ? ": accepted in every phase" : B.Refused ? ": refused, " + B.Reason : ": accepted");
}

} // namespace

std::string MapSvg(const MemoryMap &Map) {
  const char *Colours[] = {"#cfe8cf", "#e06666", "#f6b26b", "#9fc5e8", "#b4a7d6"};
  const int Digits = AddressDigits(Map);
  // Columns: start address, size, the five lanes, then each block's line.
  const int kAddressX = 10;
  const int kSizeX = kAddressX + TextWidth(Address(0, Digits)) + 10;
  const int kLeft = kSizeX + TextWidth("~480.0 MiB") + 12;
  constexpr int kLaneWidth = 110;
  const int kLanesEnd = kLeft + 5 * kLaneWidth;
  const int kLabelX = kLanesEnd + 40;
  constexpr int kSquares = 3 * 12 + 6;
  constexpr int kTop = 96;
  constexpr int kLine = 14;
  constexpr int kBreak = 16;

  // Rows are drawn to scale inside, each as tall as the log of its size;
  // a run of addresses with no region is a break in the scale.
  std::vector<Segment> Rows = Segments(Map);
  std::vector<int> RowY;
  std::vector<int> RowH;
  int Y = kTop;
  for (const Segment &S : Rows) {
    int H = kLine;
    if (S.Gap && S.Regions.empty()) {
      H = kBreak;
    } else if (S.End > S.Start) {
      double Log = std::log2(double(S.End - S.Start));
      H = std::clamp(int(14 + 4 * std::max(0.0, Log - 8)), kLine, 120);
    }
    RowY.push_back(Y);
    RowH.push_back(H);
    Y += H;
  }
  const int RowsEnd = Y;

  // Each block at its address; its line beside the picture as near level
  // with it as the lines above allow.
  struct Mark {
    size_t Region;
    double Y;
    double H;
    int LabelY;
    std::string Text;
  };
  std::vector<Mark> Marks;
  for (size_t R = 0; R < Map.Regions.size(); ++R) {
    const MapRegion &B = Map.Regions[R];
    if (B.Kind != RegionKind::Block) {
      continue;
    }
    for (size_t I = 0; I < Rows.size(); ++I) {
      const Segment &S = Rows[I];
      bool Holds = S.End > S.Start ? (S.Start <= B.Start && B.Start < S.End) : S.Start == B.Start;
      if (!Holds) {
        continue;
      }
      double Span = S.End > S.Start ? double(S.End - S.Start) : 1.0;
      double Top = RowY[I] + double(B.Start - S.Start) / Span * RowH[I];
      double H = std::max(2.0, double(B.Size) / Span * RowH[I]);
      Marks.push_back({R, Top, std::min(H, double(RowY[I] + RowH[I]) - Top + 1), 0, BlockText(B, Digits)});
      break;
    }
  }
  int NextLabel = kTop + 10;
  int Widest = 0;
  for (Mark &M : Marks) {
    M.LabelY = std::max(int(M.Y) + 4, NextLabel);
    NextLabel = M.LabelY + kLine;
    Widest = std::max(Widest, TextWidth(M.Text));
  }
  const std::string Title = "Physical memory of " + Map.Title;
  const std::string Subtitle = "address limit " + Hex(Map.AddressLimit) + " (" + Map.LimitSource +
                               "); each row to scale inside, rows sized by the log of their length; zigzags are breaks in the scale";
  const std::string Legend = "each block: the module's verdict before End-of-DXE, after it and after ready-to-lock";
  int Width = std::max({kLabelX + kSquares + Widest, 10 + TextWidth(Title) * 14 / 11, 10 + TextWidth(Subtitle),
                        kLabelX + kSquares + TextWidth(Legend)}) +
              20;
  int Height = std::max(RowsEnd, NextLabel) + 30;

  std::ostringstream Out;
  Out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  Out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Width << "\" height=\"" << Height << "\" viewBox=\"0 0 " << Width << " "
      << Height << "\" font-family=\"monospace\" font-size=\"11\">\n";
  Out << "<title>" << XmlEscape(Title) << "</title>\n";
  Out << "<rect x=\"0\" y=\"0\" width=\"" << Width << "\" height=\"" << Height << "\" fill=\"#ffffff\"/>\n";
  Out << "<text x=\"10\" y=\"20\" font-size=\"14\" font-weight=\"bold\">" << XmlEscape(Title) << "</text>\n";
  Out << "<text x=\"10\" y=\"38\">" << XmlEscape(Subtitle) << "</text>\n";
  // The phase squares' legend, in the block column.
  for (size_t P = 0; P < kMapPhases; ++P) {
    Out << "<rect x=\"" << kLabelX + 12 * int(P) << "\" y=\"" << kTop - 36 << "\" width=\"10\" height=\"10\" fill=\"none\" stroke=\"#555555\"/>";
  }
  Out << "<text x=\"" << kLabelX + kSquares << "\" y=\"" << kTop - 27 << "\">" << XmlEscape(Legend) << "</text>\n";
  Out << "<text x=\"" << kLabelX + kSquares << "\" y=\"" << kTop - 13 << "\"><tspan fill=\"#38761d\">accepted</tspan> <tspan fill=\"#cc0000\">"
      << "refused</tspan> <tspan fill=\"#888888\">not asked</tspan></text>\n";
  Out << "<text x=\"" << kAddressX << "\" y=\"" << kTop - 8 << "\" font-weight=\"bold\">start</text>";
  Out << "<text x=\"" << kSizeX << "\" y=\"" << kTop - 8 << "\" font-weight=\"bold\">size</text>\n";
  for (int L = 0; L < 5; ++L) {
    Out << "<text x=\"" << kLeft + L * kLaneWidth + 4 << "\" y=\"" << kTop - 8 << "\" font-weight=\"bold\">" << kLaneTitles[L] << "</text>\n";
  }

  for (size_t I = 0; I < Rows.size(); ++I) {
    const Segment &S = Rows[I];
    if (S.Gap && S.Regions.empty()) {
      // A break: the addresses between are left out of the scale.
      int Mid = RowY[I] + RowH[I] / 2;
      Out << "<polyline fill=\"none\" stroke=\"#999999\" points=\"";
      for (int X = kAddressX, K = 0; X <= kLanesEnd; X += 8, ++K) {
        Out << X << "," << Mid + (K % 2 == 0 ? -3 : 3) << " ";
      }
      Out << "\"><title>" << XmlEscape("no region: " + Address(S.Start, Digits) + "-" + Address(S.End - 1, Digits)) << "</title></polyline>\n";
      continue;
    }
    Out << "<line x1=\"" << kAddressX << "\" x2=\"" << kLanesEnd << "\" y1=\"" << RowY[I] << "\" y2=\"" << RowY[I] << "\" stroke=\"#dddddd\"/>\n";
    Out << "<text x=\"" << kAddressX << "\" y=\"" << RowY[I] + 11 << "\">" << XmlEscape(Address(S.Start, Digits)) << "</text>";
    Out << "<text x=\"" << kSizeX << "\" y=\"" << RowY[I] + 11 << "\" fill=\"#666666\">" << XmlEscape(SizeText(S.End - S.Start)) << "</text>\n";
  }

  // One rectangle per region, spanning the rows it covers.
  for (size_t R = 0; R < Map.Regions.size(); ++R) {
    const MapRegion &Region = Map.Regions[R];
    if (Region.Kind == RegionKind::Block) {
      continue;
    }
    int First = -1;
    int Last = -1;
    for (size_t I = 0; I < Rows.size(); ++I) {
      if (std::find(Rows[I].Regions.begin(), Rows[I].Regions.end(), R) != Rows[I].Regions.end()) {
        First = First < 0 ? int(I) : First;
        Last = int(I);
      }
    }
    if (First < 0) {
      continue;
    }
    int Top = RowY[First];
    int Bottom = RowY[Last] + RowH[Last];
    int Lane = 0;
    while (kLanes[Lane] != Region.Kind) {
      ++Lane;
    }
    int X = kLeft + Lane * kLaneWidth;
    std::string Range = Address(Region.Start, Digits) + " +" + SizeText(Region.Size);
    Out << "<g class=\"" << RegionKindName(Region.Kind) << "\"><title>" << XmlEscape(Region.Name + ": " + Range + ", " + Region.Detail)
        << "</title>";
    Out << "<rect x=\"" << X + 2 << "\" y=\"" << Top + 1 << "\" width=\"" << kLaneWidth - 4 << "\" height=\"" << std::max(Bottom - Top - 2, 2)
        << "\" fill=\"" << Colours[Lane] << "\" stroke=\"#555555\"/>";
    Out << "<text x=\"" << X + 5 << "\" y=\"" << Top + 11 << "\">" << XmlEscape(Region.Name) << "</text></g>\n";
  }

  for (const Mark &M : Marks) {
    const MapRegion &B = Map.Regions[M.Region];
    const char *Fill = VerdictColour(B.Phases[size_t(MapPhase::AfterReadyToLock)].Known ? B.Phases[2] : PhaseVerdict{true, B.Refused, ""});
    Out << "<g class=\"block\"><title>" << XmlEscape(M.Text + ", " + SizeText(B.Size)) << "</title>";
    Out << "<rect x=\"" << kLeft << "\" y=\"" << M.Y << "\" width=\"" << 5 * kLaneWidth << "\" height=\"" << M.H << "\" fill=\"" << Fill
        << "\" fill-opacity=\"0.8\"/>";
    Out << "<polyline fill=\"none\" stroke=\"" << Fill << "\" points=\"" << kLanesEnd << "," << M.Y + M.H / 2 << " " << kLabelX - 6 << ","
        << M.LabelY - 4 << "\"/>";
    for (size_t P = 0; P < kMapPhases; ++P) {
      Out << "<rect x=\"" << kLabelX + 12 * int(P) << "\" y=\"" << M.LabelY - 9 << "\" width=\"10\" height=\"10\" fill=\""
          << VerdictColour(B.Phases[P]) << "\"><title>" << XmlEscape(PhaseTitle(MapPhase(P), B.Phases[P])) << "</title></rect>";
    }
    Out << "<text x=\"" << kLabelX + kSquares << "\" y=\"" << M.LabelY << "\" fill=\"" << Fill << "\">" << XmlEscape(M.Text)
        << "</text></g>\n";
  }
  Out << "</svg>\n";
  return Out.str();
}

} // namespace emu::tool
