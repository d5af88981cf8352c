// The memory picture: which request blocks the buffer check would refuse
// after ready-to-lock, and an SVG that is well-formed and names every region.
#include "Commands/MemoryMap.h"
#include "Player/Runner.h"
#include "Scenario/ScenarioParser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace emu::tool {
namespace {

// Enough of XML 1.0 to tell a well-formed document from a broken one:
// prolog, nested elements with quoted attributes, character and entity
// references, comments, one root element.
class XmlChecker {
public:
  // Only a reference to the text is kept, so the string must outlive the checker. A temporary made
  // in the same full expression as the WellFormed call lives long enough, as in the table test
  // below.
  explicit XmlChecker(const std::string &Text) : mText(Text) {}

  // Good for one call per object, since the read position starts at 0 and is never rewound. Why is
  // filled on each failing path and left alone on success.
  bool WellFormed(std::string &Why) {
    SkipProlog();
    SkipSpace();
    if (!Element(Why)) {
      return false;
    }
    SkipSpace();
    // One root element is the limit. In "<svg/><svg/>" the first element ends at position 6 of 12,
    // so the second is reported as content after the root.
    if (mPos != mText.size()) {
      Why = "content after the root element at " + std::to_string(mPos);
      return false;
    }
    return true;
  }

private:
  // Reads one element from its '<' through its "/>" or end tag and leaves the position just past
  // it. Child elements are read by recursion, so the call stack holds the open tags and nesting
  // depth costs stack.
  bool Element(std::string &Why) {
    if (!Eat('<')) {
      Why = "expected '<' at " + std::to_string(mPos);
      return false;
    }
    std::string Name = ReadName();
    if (Name.empty()) {
      Why = "element without a name at " + std::to_string(mPos);
      return false;
    }
    std::vector<std::string> Attributes;
    for (;;) {
      // Space is noted here but demanded only once an attribute name follows: "/>" and ">" may
      // come straight after the tag name or a value, while a="1"b="2" is refused.
      bool Spaced = SkipSpace();
      if (Eat('/')) {
        return Expect('>', Why);
      }
      if (Eat('>')) {
        break;
      }
      std::string Attribute = ReadName();
      if (Attribute.empty() || !Spaced) {
        Why = "bad attribute in <" + Name + "> at " + std::to_string(mPos);
        return false;
      }
      // Names are compared within this start tag only; a child element collects its own list. The
      // second a in <svg a="1" a="2"/> ends here.
      for (const std::string &Seen : Attributes) {
        if (Seen == Attribute) {
          Why = "attribute " + Attribute + " twice in <" + Name + ">";
          return false;
        }
      }
      Attributes.push_back(Attribute);
      SkipSpace();
      if (!Expect('=', Why)) {
        return false;
      }
      SkipSpace();
      // At the end of the text this becomes 0, which is neither quote character, so a tag cut off
      // after '=' fails as unquoted, just as a=1 does.
      char Quote = mPos < mText.size() ? mText[mPos] : 0;
      if (Quote != '"' && Quote != '\'') {
        Why = "unquoted attribute " + Attribute;
        return false;
      }
      ++mPos;
      while (mPos < mText.size() && mText[mPos] != Quote) {
        if (mText[mPos] == '<') {
          Why = "'<' in attribute " + Attribute;
          return false;
        }
        if (mText[mPos] == '&' && !Reference(Why)) {
          return false;
        }
        if (mText[mPos] != '&') {
          ++mPos;
        }
      }
      if (!Eat(Quote)) {
        Why = "unterminated attribute " + Attribute;
        return false;
      }
    }
    // Content up to the matching end tag.
    for (;;) {
      // This test must stay first: it ensures there is a character for the indexing below and a
      // valid start for compare, which throws when the start lies beyond the end.
      if (mPos >= mText.size()) {
        Why = "<" + Name + "> is never closed";
        return false;
      }
      // Comments and end tags also begin with '<', so both are tried before the child element
      // case; otherwise Element would find no name after the '<' and refuse them.
      if (mText.compare(mPos, 4, "<!--") == 0) {
        size_t End = mText.find("-->", mPos);
        if (End == std::string::npos) {
          Why = "unterminated comment";
          return false;
        }
        mPos = End + 3;
      } else if (mText.compare(mPos, 2, "</") == 0) {
        mPos += 2;
        std::string Closing = ReadName();
        SkipSpace();
        // The innermost open element sees the end tag first. In "<svg><g></svg>" the call reading
        // g meets </svg> and fails, although svg is open further out.
        if (Closing != Name) {
          Why = "</" + Closing + "> closes <" + Name + ">";
          return false;
        }
        return Expect('>', Why);
      } else if (mText[mPos] == '<') {
        if (!Element(Why)) {
          return false;
        }
      } else if (mText[mPos] == '&') {
        if (!Reference(Why)) {
          return false;
        }
      } else if (mText[mPos] == '>') {
        Why = "stray '>' at " + std::to_string(mPos);
        return false;
      } else {
        ++mPos;
      }
    }
  }

  // Called with the position on '&'. On success it moves past the ';', on failure it stays so that
  // the message gives the position of the '&'.
  bool Reference(std::string &Why) {
    size_t End = mText.find(';', mPos);
    std::string Ref = End == std::string::npos ? "" : mText.substr(mPos + 1, End - mPos - 1);
    // Without a ';' the name is empty and matches nothing, which is how "a & b" is refused. The
    // size tests matter because find_first_not_of also returns npos when no characters are left:
    // without them "&#;" and "&#x;" would pass.
    bool Ok = Ref == "amp" || Ref == "lt" || Ref == "gt" || Ref == "quot" || Ref == "apos" ||
              (Ref.size() > 1 && Ref[0] == '#' && Ref.find_first_not_of("0123456789", 1) == std::string::npos) ||
              (Ref.size() > 2 && Ref[0] == '#' && Ref[1] == 'x' && Ref.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos);
    if (!Ok) {
      Why = "bad reference at " + std::to_string(mPos);
      return false;
    }
    mPos = End + 1;
    return true;
  }

  // An XML declaration counts only at offset 0 and may be absent. An unclosed one moves the
  // position to the end, so Element then fails for want of a '<'.
  void SkipProlog() {
    if (mText.compare(0, 5, "<?xml") == 0) {
      size_t End = mText.find("?>");
      mPos = End == std::string::npos ? mText.size() : End + 2;
    }
  }
  bool SkipSpace() {
    size_t Start = mPos;
    // The cast is needed because isspace is undefined for negative values, which bytes above 0x7F
    // become where char is signed.
    while (mPos < mText.size() && std::isspace(static_cast<unsigned char>(mText[mPos]))) {
      ++mPos;
    }
    return mPos != Start;
  }
  std::string ReadName() {
    size_t Start = mPos;
    while (mPos < mText.size() && (std::isalnum(static_cast<unsigned char>(mText[mPos])) || std::strchr(":_-.", mText[mPos]) != nullptr)) {
      ++mPos;
    }
    return mText.substr(Start, mPos - Start);
  }
  // Moves only on a match, so a caller can try one character after another at the same position.
  bool Eat(char C) {
    if (mPos < mText.size() && mText[mPos] == C) {
      ++mPos;
      return true;
    }
    return false;
  }
  bool Expect(char C, std::string &Why) {
    if (!Eat(C)) {
      Why = std::string("expected '") + C + "' at " + std::to_string(mPos);
      return false;
    }
    return true;
  }

  const std::string &mText;
  size_t mPos = 0;
};

TEST(XmlChecker, TellsBrokenDocumentsApart) {
  struct Case {
    const char *Text;
    bool Good;
  } Cases[] = {
      {"<?xml version=\"1.0\"?>\n<svg a=\"1\"><g><text>x &amp; y</text></g><rect/></svg>\n", true},
      {"<svg><g></svg>", false},
      {"<svg a=1/>", false},
      {"<svg><text>a & b</text></svg>", false},
      {"<svg/><svg/>", false},
      {"<svg a=\"1\" a=\"2\"/>", false},
  };
  for (const Case &C : Cases) {
    std::string Why;
    EXPECT_EQ(XmlChecker(C.Text).WellFormed(Why), C.Good) << C.Text << ": " << Why;
  }
}

// ASSERT_TRUE needs a function returning void, so a parse failure is recorded with EXPECT_TRUE and
// the test goes on, already failed, with whatever S holds.
Scenario MustParse(const std::string &Text) {
  Scenario S;
  ScenarioError Error;
  EXPECT_TRUE(ParseScenario(Text, "map.json", S, Error)) << Error.ToString();
  return S;
}

// One block per reason, against one SMRAM range, one untested GCD range,
// one read-only runtime region, and a 36-bit limit (no CPU HOB, old CPUID).
const char *const kRefusals = R"({
  "name": "refusals <&>",
  "platform": {
    "smram": [{"cpuStart": "0x7F000000", "size": "0x800000"}],
    "cpuHob": null,
    "cpuid": {"maxExtendedLeaf": "0x80000004"},
    "gcd": [{"base": "0x2F000000", "length": "0x1000000", "type": "reserved", "capabilities": "PRESENT|INITIALIZED"},
            {"base": "0x2E800000", "length": "0x1000", "type": "reserved", "capabilities": "PRESENT|INITIALIZED|TESTED"}],
    "memoryAttributesTable": {"descriptorSize": 48, "entries": [
      {"type": "bootServicesData", "physicalStart": "0x2D000000", "pages": 1, "attribute": "RO"},
      {"type": "runtimeServicesData", "physicalStart": "0x2E000000", "pages": 2, "attribute": "RUNTIME|RO"}]}
  },
  "events": [{"event": "load"},
    {"event": "smi", "rbx": "0x10000000", "label": "plain RAM"},
    {"event": "smi", "rbx": "0xFFFFFFFF00000000", "label": "EBX zero"},
    {"event": "smi", "rbx": "0x7EFFFFDD", "label": "last byte in SMRAM"},
    {"event": "smi", "rbx": "0x7EFFFFDC", "label": "ends where SMRAM starts"},
    {"event": "smi", "rbx": "0x2F000010", "label": "untested"},
    {"event": "smi", "rbx": "0x2E800000", "label": "tested reserved"},
    {"event": "smi", "rbx": "0x2E001FF0", "label": "runtime read-only"},
    {"event": "smi", "rbx": "0x2E002000", "label": "just past the region"},
    {"event": "smi", "rbx": "0x2D000000", "label": "boot services read-only"}]})";

// The SMRAM rows pin the boundary for a 36-byte block: from 0x7EFFFFDC it ends exactly at
// 0x7F000000 and passes, while one byte higher its last byte is 0x7F000000 and it is refused. The
// runtime region covers two pages, 0x2E000000 up to 0x2E002000, so a block at that end address
// passes. For 0xFFFFFFFF00000000 the low 32 bits, EBX, are zero.
TEST(MemoryMap, MarksTheBlocksRefusedAfterReadyToLock) {
  Scenario S = MustParse(kRefusals);
  MemoryMap Map = BuildMemoryMap(S, MachineRam(), RegisterWindowSize());
  EXPECT_EQ(Map.AddressLimit, (uint64_t(1) << 36) - 1);
  struct Expectation {
    const char *Label;
    bool Refused;
    const char *Reason;
  } Expected[] = {
      {"plain RAM", false, ""},
      {"EBX zero", true, "EBX is 0"},
      {"last byte in SMRAM", true, "overlaps SMRAM 0"},
      {"ends where SMRAM starts", false, ""},
      {"untested", true, "in untested 0"},
      {"tested reserved", false, ""},
      {"runtime read-only", true, "in read-only runtime 1"},
      {"just past the region", false, ""},
      {"boot services read-only", false, ""},
  };
  for (const Expectation &E : Expected) {
    const MapRegion *Found = nullptr;
    for (const MapRegion &R : Map.Regions) {
      // Blocks are found by their event label, so labels in the scenario must stay unique; with
      // duplicates the last one would be checked.
      if (R.Kind == RegionKind::Block && R.Detail == E.Label) {
        Found = &R;
      }
    }
    // Has to be an ASSERT: the lines below dereference the pointer.
    ASSERT_NE(Found, nullptr) << E.Label;
    EXPECT_EQ(Found->Refused, E.Refused) << E.Label;
    EXPECT_EQ(Found->Reason, E.Reason) << E.Label;
  }
}

// The rows cover each source in turn: a HOB of 39 bits wins over CPUID's 46, a HOB of 50 is capped
// at 48, CPUID's 46 counts once leaf 0x80000008 exists, and with 0x80000007 as the highest leaf
// the limit falls back to 36 bits. A limit is the last address, hence the minus one.
TEST(MemoryMap, AddressLimitComesFromTheHobBeforeCpuid) {
  struct Case {
    const char *Platform;
    uint64_t Limit;
  } Cases[] = {
      {R"({"cpuHob": {"sizeOfMemorySpace": 39}, "cpuid": {"physicalAddressBits": 46}})", (uint64_t(1) << 39) - 1},
      {R"({"cpuHob": {"sizeOfMemorySpace": 50}})", (uint64_t(1) << 48) - 1},
      {R"({"cpuHob": null, "cpuid": {"maxExtendedLeaf": "0x80000008", "physicalAddressBits": 46}})", (uint64_t(1) << 46) - 1},
      {R"({"cpuHob": null, "cpuid": {"maxExtendedLeaf": "0x80000007", "physicalAddressBits": 46}})", (uint64_t(1) << 36) - 1},
  };
  for (const Case &C : Cases) {
    Scenario S = MustParse(std::string(R"({"platform": )") + C.Platform + R"(, "events": []})");
    EXPECT_EQ(AddressLimitFor(S.Platform), C.Limit) << C.Platform;
  }
}

// Uses the refusals scenario because its name holds '<', '&' and '>', which must come out escaped,
// and because its regions give every class checked below.
TEST(MemoryMap, SvgIsWellFormedAndNamesEveryRegion) {
  Scenario S = MustParse(kRefusals);
  MemoryMap Map = BuildMemoryMap(S, MachineRam(), RegisterWindowSize());
  std::string Svg = MapSvg(Map);
  std::string Why;
  EXPECT_TRUE(XmlChecker(Svg).WellFormed(Why)) << Why;
  EXPECT_NE(Svg.find("refusals &lt;&amp;&gt;"), std::string::npos);
  for (const MapRegion &R : Map.Regions) {
    // The leading '>' closes a tag, so the name must begin an element's text; a match inside an
    // attribute does not count. This relies on region names that need no escaping.
    EXPECT_NE(Svg.find(">" + R.Name), std::string::npos) << R.Name;
  }
  for (const char *Kind : {"ram", "smram", "untested", "runtimeReadOnly", "window", "block"}) {
    EXPECT_NE(Svg.find(std::string("class=\"") + Kind + "\""), std::string::npos) << Kind;
  }
  std::string Text = MapText(Map);
  // The plain text form has no tags, so the bare name is looked for.
  for (const MapRegion &R : Map.Regions) {
    EXPECT_NE(Text.find(R.Name), std::string::npos) << R.Name;
  }
}

} // namespace
} // namespace emu::tool
