// ZuldImageCheck: checks a linked firmware image against the rules an SMM
// image must meet, or prints its size by section.
//
//   ZuldImageCheck [--map FILE] [--expect-fail RULE,...] IMAGE
//   ZuldImageCheck --sizes IMAGE
//   ZuldImageCheck --version
//
// The entry is matched against _ModuleEntryPoint in the map when one is
// given, else in the image's own symbol table; with neither, the entry is
// AddressOfEntryPoint and only where it lies is checked. Exit status 0 when
// every rule holds (or, with --expect-fail, when exactly the listed rules
// fail), 2 when not, 1 for a usage or input error.
#include "Pe/CoffSymbols.h"
#include "Pe/ImageFacts.h"
#include "Pe/ImageRules.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

namespace emu {
namespace {

constexpr std::string_view kFormatRule = "format";

std::string JoinRules(const std::set<std::string> &Rules) {
  std::string Text;
  for (const std::string &R : Rules) {
    Text += (Text.empty() ? "" : ",") + R;
  }
  return Text.empty() ? "none" : Text;
}

// As the emulator's commands: 1 for a usage error or a file that cannot be
// read, 2 for a rule the image breaks.
constexpr int kExitUsage = 1;
constexpr int kExitBroken = 2;

int Fail(const std::string &Text) {
  std::cerr << "ZuldImageCheck: " << Text << "\n";
  return kExitUsage;
}

// What the symbol table after the sections costs the file; nothing of it is loaded.
std::string SymbolTableSize(const std::vector<uint8_t> &File, const PeImage &Image) {
  uint64_t SectionsEnd = 0;
  for (const PeSection &S : Image.Sections) {
    SectionsEnd = std::max<uint64_t>(SectionsEnd, uint64_t(S.RawOffset) + S.RawSize);
  }
  size_t Symbols = CoffSymbols(File, Image).size();
  if (Symbols == 0) {
    return "symbol table: none\n";
  }
  return "symbol table: " + std::to_string(Symbols) + " public symbols, " +
         std::to_string(File.size() > SectionsEnd ? File.size() - SectionsEnd : 0) + " bytes after the sections (not loaded)\n";
}

int Main(int Argc, char **Argv) {
  CLI::App App{
      "Checks a linked PE32+ image against the rules an SMM image must meet, or prints its size by section.\n"
      "Exit status 0 when every rule holds (with --expect-fail: when exactly those fail), 2 when not, 1 for a usage or input error."};
  std::string ImagePath;
  std::string MapPath;
  std::vector<std::string> ExpectedList;
  bool Sizes = false;
  std::vector<std::string> Known{std::string(kFormatRule)};
  for (std::string_view R : ImageRuleNames()) {
    Known.emplace_back(R);
  }
  App.add_option("image", ImagePath, "The image (PE32+)")->required();
  App.add_option("--map", MapPath, "The image's link map (lld-link /map); else the entry is named by the image's own symbol table");
  CLI::Option *Expect = App.add_option("--expect-fail", ExpectedList, "Pass when exactly these rules fail (comma-separated)")
                            ->delimiter(',')
                            ->check(CLI::IsMember(Known));
  App.add_flag("--sizes", Sizes, "Print the image's size by section instead of checking it");
  App.set_version_flag("--version",
                       std::string("ZuldImageCheck ") + ZULD_VERSION + " (" + std::to_string(ImageRuleNames().size()) + " image rules)");
  try {
    App.parse(Argc, Argv);
  } catch (const CLI::ParseError &E) {
    if (E.get_exit_code() == 0) {
      return App.exit(E); // --help, --version
    }
    return Fail(std::string(E.what()) + " (--help lists the options)");
  }
  std::optional<std::set<std::string>> Expected;
  if (Expect->count() != 0) {
    Expected = std::set<std::string>(ExpectedList.begin(), ExpectedList.end());
  }

  std::string Contents;
  if (std::optional<std::string> Why = ReadFileCapped(ImagePath, kMaxImageFileSize, "an image file", Contents)) {
    return Fail("the image " + *Why);
  }
  std::string MapText;
  if (!MapPath.empty()) {
    if (std::optional<std::string> Why = ReadFileCapped(MapPath, kMaxMapFileSize, "a link map", MapText)) {
      return Fail("the link map " + *Why);
    }
  }
  const std::vector<uint8_t> File(Contents.begin(), Contents.end());
  std::vector<RuleFailure> Failures;
  std::string ParseError;
  std::optional<PeImage> Image = PeImage::Parse(File, ParseError);
  if (!Image) {
    Failures.push_back({std::string(kFormatRule), ParseError});
  } else if (Sizes) {
    std::cout << ImagePath << ":\n" << DescribeSections(*Image) << SymbolTableSize(File, *Image);
    return 0;
  } else {
    const ImageFacts Facts = GatherImageFacts(*Image, File, MapPath.empty() ? std::nullopt : std::optional<std::string_view>(MapText));
    Failures = CheckImage(*Image, Facts);
  }

  std::set<std::string> Failed;
  for (const RuleFailure &F : Failures) {
    std::cout << "FAIL " << F.Rule << ": " << F.Found << '\n';
    Failed.insert(F.Rule);
  }
  if (!Expected) {
    if (Failed.empty()) {
      std::cout << ImagePath << ": all " << ImageRuleNames().size() << " rules hold\n";
    }
    return Failed.empty() ? 0 : kExitBroken;
  }
  if (Failed != *Expected) {
    std::cout << ImagePath << ": expected to break " << JoinRules(*Expected) << ", broke " << JoinRules(Failed) << '\n';
    return kExitBroken;
  }
  std::cout << ImagePath << ": broke exactly " << JoinRules(Failed) << ", as expected\n";
  return 0;
}

} // namespace
} // namespace emu

int main(int Argc, char **Argv) { return emu::Main(Argc, Argv); }
