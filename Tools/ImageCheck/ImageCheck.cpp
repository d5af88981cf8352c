// ZuldImageCheck: checks a linked firmware image against the rules an SMM
// image must meet, or prints its size by section.
//
//   ZuldImageCheck [--map FILE] [--expect-fail RULE,...] IMAGE
//   ZuldImageCheck --sizes IMAGE
//
// Exit status 0 when every rule holds (or, with --expect-fail, when exactly the
// listed rules fail), 1 when not, 2 for a usage or input error.
#include "Pe/ImageFacts.h"
#include "Pe/ImageRules.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

namespace emu {
namespace {

constexpr std::string_view kFormatRule = "format";

std::set<std::string> SplitRules(const std::string &List) {
  std::set<std::string> Rules;
  std::stringstream In(List);
  std::string Item;
  while (std::getline(In, Item, ',')) {
    if (!Item.empty()) {
      Rules.insert(Item);
    }
  }
  return Rules;
}

std::string JoinRules(const std::set<std::string> &Rules) {
  std::string Text;
  for (const std::string &R : Rules) {
    Text += (Text.empty() ? "" : ",") + R;
  }
  return Text.empty() ? "none" : Text;
}

int Usage() {
  std::cerr << "usage: ZuldImageCheck [--map FILE] [--expect-fail RULE,...] IMAGE\n"
               "       ZuldImageCheck --sizes IMAGE\n"
               "rules: format";
  for (std::string_view R : ImageRuleNames()) {
    std::cerr << ' ' << R;
  }
  std::cerr << '\n';
  return 2;
}

int Main(int Argc, char **Argv) {
  std::string MapPath;
  std::optional<std::set<std::string>> Expected;
  bool Sizes = false;
  std::string ImagePath;
  for (int I = 1; I < Argc; ++I) {
    const std::string_view Arg = Argv[I];
    if ((Arg == "--map" || Arg == "--expect-fail") && I + 1 < Argc) {
      const std::string Value = Argv[++I];
      if (Arg == "--map") {
        MapPath = Value;
      } else {
        Expected = SplitRules(Value);
      }
    } else if (Arg == "--sizes") {
      Sizes = true;
    } else if (!Arg.empty() && Arg[0] != '-' && ImagePath.empty()) {
      ImagePath = Arg;
    } else {
      return Usage();
    }
  }
  if (ImagePath.empty()) {
    return Usage();
  }
  if (Expected) {
    for (const std::string &R : *Expected) {
      const auto &Names = ImageRuleNames();
      if (R != kFormatRule && std::find(Names.begin(), Names.end(), R) == Names.end()) {
        std::cerr << "unknown rule " << R << '\n';
        return Usage();
      }
    }
  }

  std::string Contents;
  if (!ReadWholeFile(ImagePath, Contents)) {
    std::cerr << ImagePath << ": cannot read\n";
    return 2;
  }
  std::vector<RuleFailure> Failures;
  std::string ParseError;
  std::optional<PeImage> Image = PeImage::Parse(std::vector<uint8_t>(Contents.begin(), Contents.end()), ParseError);
  if (!Image) {
    Failures.push_back({std::string(kFormatRule), ParseError});
  } else if (Sizes) {
    std::cout << ImagePath << ":\n" << DescribeSections(*Image);
    return 0;
  } else {
    std::string Map;
    const ImageFacts Facts = GatherImageFacts(*Image, ImagePath, MapPath, Map);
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
    return Failed.empty() ? 0 : 1;
  }
  if (Failed != *Expected) {
    std::cout << ImagePath << ": expected to break " << JoinRules(*Expected) << ", broke " << JoinRules(Failed) << '\n';
    return 1;
  }
  std::cout << ImagePath << ": broke exactly " << JoinRules(Failed) << ", as expected\n";
  return 0;
}

} // namespace
} // namespace emu

int main(int Argc, char **Argv) { return emu::Main(Argc, Argv); }
