// Writes one FuzzScenario input per example scenario, so that replaying the
// corpus covers what the examples cover:
//   zuld-scenario-corpus OUTPUT-FOLDER SCENARIO.json...
// Each input is named after its scenario file. A scenario that does not
// read, or whose input would not run as it does, stops the build.
#include "ScenarioCase.h"
#include "Scenario/ScenarioParser.h"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int Argc, char **Argv) {
  namespace fs = std::filesystem;
  if (Argc < 2) {
    std::cerr << "usage: zuld-scenario-corpus OUTPUT-FOLDER SCENARIO.json...\n";
    return 1;
  }
  const fs::path Folder = Argv[1];
  std::error_code Error;
  fs::create_directories(Folder, Error);
  if (Error) {
    std::cerr << Folder.string() << ": cannot create the folder: " << Error.message() << "\n";
    return 1;
  }
  for (int I = 2; I < Argc; ++I) {
    emu::tool::Scenario S;
    emu::tool::ScenarioError Parse;
    if (!emu::tool::LoadScenarioFile(Argv[I], S, Parse)) {
      std::cerr << Parse.ToString() << "\n";
      return 1;
    }
    const std::vector<uint8_t> Input = emu::fuzz::EncodeScenario(S);
    emu::tool::Scenario Back;
    const emu::fuzz::ScenarioDecode Decoded = emu::fuzz::DecodeScenario(Input.data(), Input.size(), Back);
    if (Decoded.Reject != emu::fuzz::ScenarioReject::None) {
      std::cerr << Argv[I] << ": its input " << emu::fuzz::ScenarioRejectName(Decoded.Reject) << " " << Decoded.Why << "\n";
      return 1;
    }
    if (Back.Events.size() != S.Events.size()) {
      std::cerr << Argv[I] << ": its input decodes to " << Back.Events.size() << " events, not " << S.Events.size() << "\n";
      return 1;
    }
    const fs::path Out = Folder / fs::path(Argv[I]).stem();
    std::ofstream File(Out, std::ios::binary | std::ios::trunc);
    File.write(reinterpret_cast<const char *>(Input.data()), std::streamsize(Input.size()));
    if (!File.flush()) {
      std::cerr << Out.string() << ": cannot write the input\n";
      return 1;
    }
  }
  return 0;
}
