#include "Reports/Reports.h"
#include "Record/RunResult.h"
#include "Commands/Sweep.h"

namespace emu::tool {

namespace {

const char *VerdictName(SweepVerdict V) {
  switch (V) {
  case SweepVerdict::Accepted: return "accepted";
  case SweepVerdict::Refused: return "refused";
  case SweepVerdict::Skipped: return "notRaised";
  }
  return "?";
}

} // namespace

nlohmann::ordered_json SweepJson(const SweepReport &R) {
  nlohmann::ordered_json Doc;
  Doc["formatVersion"] = kReportFormatVersion;
  Doc["scenario"] = {{"name", R.Scenario}, {"source", R.Source}};
  Doc["module"] = R.Module;
  Doc["setup"] = R.Setup;
  Doc["refusalLines"] = {{"compared", R.LinesCompared}, {"note", R.LinesNote}};
  Doc["random"] = R.Random;
  Doc["seed"] = R.Seed;
  Doc["edges"] = nlohmann::ordered_json::array();
  for (const SweepEdge &E : R.Edges) {
    Doc["edges"].push_back({{"name", E.Name}, {"address", Hex(E.Address, 16)}});
  }
  Doc["counts"] = {{"values", R.Points.size()},
                   {"accepted", R.Count(SweepVerdict::Accepted)},
                   {"refused", R.Count(SweepVerdict::Refused)},
                   {"notRaised", R.Count(SweepVerdict::Skipped)},
                   {"mismatches", R.Mismatches.size()}};
  Doc["notRaised"] = nlohmann::ordered_json::object();
  for (const auto &[Why, Count] : R.Skipped) {
    Doc["notRaised"][Why] = Count;
  }
  Doc["mismatches"] = R.Mismatches;
  // Every value with its verdict: a script can redraw the bands or diff two
  // builds' sweeps value by value.
  Doc["values"] = nlohmann::ordered_json::array();
  for (const SweepPoint &P : R.Points) {
    nlohmann::ordered_json J = {{"rbx", Hex(P.Rbx, 16)}, {"origin", P.Origin}, {"verdict", VerdictName(P.Module)}};
    if (!P.Line.empty()) {
      J["line"] = P.Line;
    }
    Doc["values"].push_back(std::move(J));
  }
  return Doc;
}

} // namespace emu::tool
