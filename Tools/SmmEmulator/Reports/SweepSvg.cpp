// The sweep as a picture: the whole EBX range with the map's regions and the
// random values, then one strip per edge, 64 bytes either side, one cell per
// value, coloured by the module's verdict.
#include "Commands/Sweep.h"

#include "Record/RunResult.h"

#include <cstdio>
#include <map>

namespace emu::tool {
namespace {

constexpr int kWidth = 1200;
constexpr int kLeft = 40;
constexpr int kAxis = 1120;
constexpr int kCell = 5;
constexpr int kStripLeft = 430;
constexpr int kRow = 20;

const char *Colour(SweepVerdict V) {
  switch (V) {
  case SweepVerdict::Accepted: return "#2e9d4c";
  case SweepVerdict::Refused: return "#d03b3b";
  case SweepVerdict::Skipped: return "#b8b8b8";
  }
  return "#000";
}

const char *RegionColour(RegionKind K) {
  switch (K) {
  case RegionKind::Ram: return "#dfe9f7";
  case RegionKind::Smram: return "#f4c7c3";
  case RegionKind::Untested: return "#fde7a9";
  case RegionKind::RuntimeReadOnly: return "#e3c9f0";
  case RegionKind::Window: return "#c9eee8";
  case RegionKind::Block: return "#ffffff";
  }
  return "#fff";
}

double XOf(uint64_t Ebx) { return kLeft + double(Ebx) / 4294967296.0 * kAxis; }

std::string Rect(double X, double Y, double W, double H, const char *Fill, const std::string &Title = "") {
  char Text[200];
  std::snprintf(Text, sizeof Text, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"", X, Y, W, H, Fill);
  return std::string(Text) + (Title.empty() ? "/>\n" : "><title>" + XmlEscape(Title) + "</title></rect>\n");
}

std::string Label(double X, double Y, const std::string &Text, int Size = 12, const char *Anchor = "start") {
  char Head[160];
  std::snprintf(Head, sizeof Head, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"%d\" text-anchor=\"%s\">", X, Y, Size, Anchor);
  return Head + XmlEscape(Text) + "</text>\n";
}

} // namespace

std::string SweepSvg(const SweepReport &R) {
  std::map<uint64_t, const SweepPoint *> ByRbx;
  for (const SweepPoint &P : R.Points) {
    ByRbx.emplace(P.Rbx, &P);
  }
  const int OverviewTop = 60;
  const int StripsTop = OverviewTop + 150;
  const int Height = StripsTop + 30 + int(R.Edges.size()) * kRow + 40;
  std::string Svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
                    std::to_string(Height) + "\" font-family=\"sans-serif\">\n";
  Svg += Rect(0, 0, kWidth, Height, "#ffffff");
  Svg += Label(kLeft, 24, "Sweep of " + (R.Scenario.empty() ? R.Source : R.Scenario) + ": the module's verdict on the 36-byte block at EBX",
               16);
  Svg += Label(
      kLeft, 44,
      std::to_string(R.Points.size()) + " values, " + std::to_string(R.Mismatches.size()) + " mismatches with the model; " + R.Module, 11);

  // The whole 32-bit range, to scale.
  for (const MapRegion &Region : R.Map.Regions) {
    if (Region.Kind == RegionKind::Block || Region.Start >= 0x100000000ull) {
      continue;
    }
    uint64_t End = Region.Size > 0x100000000ull - Region.Start ? 0x100000000ull : Region.Start + Region.Size;
    double W = std::max(1.5, XOf(End) - XOf(Region.Start));
    Svg +=
        Rect(XOf(Region.Start), OverviewTop, W, 22, RegionColour(Region.Kind), Region.Name + " " + Hex(Region.Start) + "-" + Hex(End - 1));
  }
  Svg +=
      Label(kLeft, OverviewTop - 4, "regions (RAM blue, SMRAM pink, untested yellow, read-only runtime violet, register window teal)", 11);
  const int Ticks = OverviewTop + 30;
  Svg += Label(kLeft - 4, Ticks + 12, "acc", 10, "end");
  Svg += Label(kLeft - 4, Ticks + 34, "ref", 10, "end");
  Svg += Label(kLeft - 4, Ticks + 52, "skip", 10, "end");
  for (const SweepPoint &P : R.Points) {
    uint64_t Ebx = P.Rbx & 0xFFFFFFFFull;
    double Y = P.Module == SweepVerdict::Accepted ? Ticks : P.Module == SweepVerdict::Refused ? Ticks + 22 : Ticks + 44;
    Svg += Rect(XOf(Ebx), Y, 1, P.Module == SweepVerdict::Skipped ? 10 : 18, Colour(P.Module));
  }
  for (int G = 0; G <= 4; ++G) {
    double X = kLeft + G * kAxis / 4.0;
    Svg += Rect(X, Ticks + 58, 1, 6, "#444");
    Svg += Label(X, Ticks + 78, G == 4 ? "4 GiB" : Hex(uint64_t(G) << 30), 10, "middle");
  }

  // One strip per edge: cell d is EBX edge + d.
  Svg += Label(kLeft, StripsTop, "edges, 64 bytes either side (cell = one EBX value; black line = the edge)", 12);
  Svg += Label(kStripLeft, StripsTop + 18, "-64", 10, "middle");
  Svg += Label(kStripLeft + kCell * 64 + kCell / 2.0, StripsTop + 18, "0", 10, "middle");
  Svg += Label(kStripLeft + kCell * 128 + kCell, StripsTop + 18, "+64", 10, "middle");
  for (size_t E = 0; E < R.Edges.size(); ++E) {
    const SweepEdge &Edge = R.Edges[E];
    double Y = StripsTop + 26 + double(E) * kRow;
    Svg += Label(kLeft, Y + 12, Edge.Name + "  " + Hex(Edge.Address), 11);
    for (int D = -kSweepReach; D <= kSweepReach; ++D) {
      auto It = ByRbx.find(Edge.Address + uint64_t(int64_t(D)));
      if (It == ByRbx.end()) {
        continue;
      }
      const SweepPoint &P = *It->second;
      std::string Title = "RBX " + Hex(P.Rbx) + ": " +
                          (P.Module == SweepVerdict::Accepted  ? "accepted"
                           : P.Module == SweepVerdict::Refused ? "refused"
                                                               : "not raised") +
                          (P.Line.empty() ? "" : " - " + P.Line);
      Svg += Rect(kStripLeft + (D + kSweepReach) * kCell, Y, kCell - 0.5, 16, Colour(P.Module), Title);
    }
    Svg += Rect(kStripLeft + kSweepReach * kCell - 0.5, Y - 2, 1.5, 20, "#000");
  }
  double Legend = StripsTop + 36 + double(R.Edges.size()) * kRow;
  Svg += Rect(kLeft, Legend - 10, 12, 12, Colour(SweepVerdict::Accepted));
  Svg += Label(kLeft + 18, Legend, "accepted", 11);
  Svg += Rect(kLeft + 100, Legend - 10, 12, 12, Colour(SweepVerdict::Refused));
  Svg += Label(kLeft + 118, Legend, "refused", 11);
  Svg += Rect(kLeft + 200, Legend - 10, 12, 12, Colour(SweepVerdict::Skipped));
  Svg += Label(kLeft + 218, Legend, "not raised (the machine cannot hand it over)", 11);
  return Svg + "</svg>\n";
}

} // namespace emu::tool
