#include "Scenario/JsonNode.h"

#include "Core/StatusNames.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace emu::tool {

using nlohmann::json;

void OffsetToLineColumn(std::string_view Text, size_t Offset, size_t &Line, size_t &Column) {
  Offset = std::min(Offset, Text.size());
  Line = 1;
  size_t LineStart = 0;
  for (size_t I = 0; I < Offset; ++I) {
    if (Text[I] == '\n') {
      ++Line;
      LineStart = I + 1;
    }
  }
  Column = Offset - LineStart + 1;
}

bool ParseUnsignedText(std::string_view Text, uint64_t &Value) {
  unsigned Base = 10;
  // Hex is written with a lower-case 0x, and a single _ may stand between
  // two digits: anything else is a typing slip, not a number.
  if (Text.size() > 2 && Text[0] == '0' && Text[1] == 'x') {
    Base = 16;
    Text.remove_prefix(2);
  }
  if (Text.empty() || Text.front() == '_' || Text.back() == '_' || Text.find("__") != std::string_view::npos) {
    return false;
  }
  uint64_t Result = 0;
  for (char C : Text) {
    if (C == '_') {
      continue;
    }
    unsigned Digit;
    if (C >= '0' && C <= '9') {
      Digit = unsigned(C - '0');
    } else if (Base == 16 && C >= 'a' && C <= 'f') {
      Digit = unsigned(C - 'a' + 10);
    } else if (Base == 16 && C >= 'A' && C <= 'F') {
      Digit = unsigned(C - 'A' + 10);
    } else {
      return false;
    }
    if (Result > (UINT64_MAX - Digit) / Base) {
      return false;
    }
    Result = Result * Base + Digit;
  }
  Value = Result;
  return true;
}

namespace {

// Quoted input is cut so that one message stays one readable line.
std::string Shorten(std::string Text) {
  if (Text.size() > 40) {
    Text = Text.substr(0, 37) + "...";
  }
  return Text;
}

std::string DescribeValue(const json &Value) {
  std::string Text = Shorten(Value.dump());
  switch (Value.type()) {
  case json::value_t::null: return "null";
  case json::value_t::boolean: return Text;
  case json::value_t::string: return "the string " + Text;
  case json::value_t::object: return "an object";
  case json::value_t::array: return "an array";
  default: return Text;
  }
}

std::string StripLibraryPrefix(const std::string &What) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
  size_t Colon = What.find(": ");
  std::string Rest = Colon == std::string::npos ? What : What.substr(Colon + 2);
  return Rest;
}

// The length of the well-formed UTF-8 sequence at Text[I], or 0 if there is none.
size_t Utf8SequenceLength(std::string_view Text, size_t I) {
  struct Form {
    uint8_t Mask; // the lead byte's marker bits
    uint8_t Marker;
    size_t Length;
    uint32_t Min; // smaller values have a shorter form
  };
  constexpr Form kForms[] = {{0x80, 0x00, 1, 0}, {0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  uint8_t Lead = uint8_t(Text[I]);
  for (const Form &F : kForms) {
    if ((Lead & F.Mask) != F.Marker) {
      continue;
    }
    if (Text.size() - I < F.Length) {
      return 0;
    }
    uint32_t Code = Lead & uint8_t(~F.Mask);
    for (size_t K = 1; K < F.Length; ++K) {
      uint8_t Next = uint8_t(Text[I + K]);
      if ((Next & 0xC0) != 0x80) {
        return 0;
      }
      Code = Code << 6 | (Next & 0x3F);
    }
    bool Surrogate = Code >= 0xD800 && Code <= 0xDFFF;
    return Code < F.Min || Code > 0x10FFFF || Surrogate ? 0 : F.Length;
  }
  return 0;
}

// The library quotes the bytes it stopped at; any that are not UTF-8 are
// shown as <FF> so that the message is text a terminal or a JSON document
// can carry.
std::string ShowInvalidBytes(std::string_view Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size();) {
    size_t Length = Utf8SequenceLength(Text, I);
    if (Length == 0) {
      char Byte[8];
      std::snprintf(Byte, sizeof(Byte), "<%02X>", unsigned(uint8_t(Text[I])));
      Out += Byte;
      ++I;
    } else {
      Out.append(Text.substr(I, Length));
      I += Length;
    }
  }
  return Out;
}

// Characters that reorder or hide the text around them, or end a line
// where a viewer takes U+2028 and U+2029 for one: a line that shows one thing
// and says another.
bool IsInvisibleFormat(uint32_t Code) {
  return (Code >= 0x200B && Code <= 0x200F) || (Code >= 0x2028 && Code <= 0x202E) || (Code >= 0x2060 && Code <= 0x2069) || Code == 0x061C ||
         Code == 0xFEFF;
}

uint32_t CodePointAt(std::string_view Text, size_t I, size_t Length) {
  uint32_t Code = uint8_t(Text[I]) & (0xFF >> (Length + 1));
  for (size_t K = 1; K < Length; ++K) {
    Code = Code << 6 | (uint8_t(Text[I + K]) & 0x3F);
  }
  return Code;
}

std::string Escaped(std::string_view Text, bool KeepLineBreaks) {
  std::string Out;
  Out.reserve(Text.size());
  char Shown[12];
  for (size_t I = 0; I < Text.size();) {
    uint8_t Byte = uint8_t(Text[I]);
    size_t Length = Utf8SequenceLength(Text, I);
    bool Kept = KeepLineBreaks && (Byte == '\n' || Byte == '\t');
    if (Length >= 2 && IsInvisibleFormat(CodePointAt(Text, I, Length))) {
      std::snprintf(Shown, sizeof(Shown), "<U+%04X>", unsigned(CodePointAt(Text, I, Length)));
      Out += Shown;
      I += Length;
    } else if (Length == 0 || (Length == 1 && (Byte < 0x20 || Byte == 0x7F) && !Kept)) {
      std::snprintf(Shown, sizeof(Shown), "<%02X>", unsigned(Byte));
      Out += Shown;
      ++I;
    } else if (Length == 2 && Byte == 0xC2 && uint8_t(Text[I + 1]) < 0xA0) {
      // C1 controls: a terminal takes U+009B as the start of a command.
      std::snprintf(Shown, sizeof(Shown), "<U+%04X>", unsigned(uint8_t(Text[I + 1])));
      Out += Shown;
      I += 2;
    } else {
      Out.append(Text.substr(I, Length));
      I += Length;
    }
  }
  return Out;
}

} // namespace

std::string TerminalText(std::string_view Text) { return Escaped(Text, true); }

std::string LineText(std::string_view Text) { return Escaped(Text, false); }

namespace {

// Builds the document as the library reads it, with no recursion, and refuses
// it at the first value past a bound: too deep, a list longer than its cap, a
// key given twice (which the library would settle silently by keeping the
// last). Keeps the JSON pointer of the open container, so every refusal is
// located and costs no more than the token it names.
class DocumentReader final : public json::json_sax_t {
public:
  DocumentReader(std::string_view Text, const JsonBounds &Bounds) : mText(Text), mBounds(Bounds) {}

  json &Document() { return mDocument; }
  std::string Pointer() const { return mPointer.empty() ? "/" : mPointer; }

  bool null() override { return Put(nullptr); }
  bool boolean(bool Value) override { return Put(Value); }
  bool number_integer(json::number_integer_t Value) override { return Put(Value); }
  bool number_unsigned(json::number_unsigned_t Value) override { return Put(Value); }
  bool number_float(json::number_float_t Value, const json::string_t &) override { return Put(Value); }
  bool string(json::string_t &Value) override { return Put(std::move(Value)); }
  bool binary(json::binary_t &Value) override { return Put(json::binary(std::move(Value))); }
  bool start_object(size_t) override { return Open(json::value_t::object); }
  bool start_array(size_t) override { return Open(json::value_t::array); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(json::string_t &Key) override {
    Frame &Top = mStack.back();
    Admit(Top);
    auto [It, Inserted] = Top.Container->get_ref<json::object_t &>().try_emplace(std::move(Key));
    if (!Inserted) {
      throw JsonFailure{mPointer + "/" + EscapePointerToken(It->first), "field \"" + Shorten(It->first) + "\" is given twice"};
    }
    Top.Key = &It->first;
    Top.Slot = &It->second;
    return true;
  }

  bool parse_error(size_t Position, const std::string &LastToken, const json::exception &Error) override {
    // The library counts the bytes it read, the offending one included.
    size_t Offset = Position == 0 ? 0 : Position - 1;
    std::string Message = StripLibraryPrefix(Error.what());
    if (Error.id == 406) {
      // A number too large even for a double; point at its first digit.
      Offset = Position - std::min(Position, LastToken.size());
      Message = "number out of range: " + Shorten(LastToken) + "; numbers here are integers of at most 64 bits";
    }
    size_t Line = 0;
    size_t Column = 0;
    OffsetToLineColumn(mText, Offset, Line, Column);
    throw JsonFailure{std::to_string(Line) + ":" + std::to_string(Column), ShowInvalidBytes(Message)};
  }

private:
  struct Frame {
    json *Container;
    size_t PointerLength; // mPointer's length while this container is open
    size_t Max;
    const char *What;
    size_t Entries = 0;
    const std::string *Key = nullptr; // object: the last key, whose value comes next
    json *Slot = nullptr;
  };

  // One more entry in F, refused past its cap.
  void Admit(Frame &F) const {
    if (F.Entries == F.Max) {
      throw JsonFailure{Pointer(), std::string("too many entries in ") + F.What + ": more than " + std::to_string(F.Max)};
    }
    ++F.Entries;
  }

  json &Store(json &&Value) {
    if (mStack.empty()) {
      mDocument = std::move(Value);
      return mDocument;
    }
    Frame &Top = mStack.back();
    if (Top.Container->is_object()) {
      *Top.Slot = std::move(Value);
      return *Top.Slot;
    }
    Admit(Top);
    json::array_t &Array = Top.Container->get_ref<json::array_t &>();
    Array.push_back(std::move(Value));
    return Array.back();
  }

  bool Put(json &&Value) {
    Store(std::move(Value));
    return true;
  }

  bool Open(json::value_t Kind) {
    json &Container = Store(json(Kind));
    if (!mStack.empty()) {
      const Frame &Parent = mStack.back();
      mPointer += '/';
      mPointer += Parent.Container->is_array() ? std::to_string(Parent.Entries - 1) : EscapePointerToken(*Parent.Key);
    }
    if (mStack.size() == mBounds.MaxDepth) {
      throw JsonFailure{Pointer(), "nested deeper than " + std::to_string(mBounds.MaxDepth) + " levels"};
    }
    size_t Max = mBounds.MaxEntries;
    const char *What = Kind == json::value_t::array ? "an array" : "an object";
    for (const JsonListCap &Cap : mBounds.Caps) {
      if (Cap.Pointer == mPointer) {
        Max = Cap.Max;
        What = Cap.What;
      }
    }
    mStack.push_back(Frame{&Container, mPointer.size(), Max, What});
    return true;
  }

  bool Close() {
    mStack.pop_back();
    mPointer.resize(mStack.empty() ? 0 : mStack.back().PointerLength);
    return true;
  }

  std::string_view mText;
  const JsonBounds &mBounds;
  json mDocument;
  std::vector<Frame> mStack;
  std::string mPointer;
};

} // namespace

std::string EscapePointerToken(const std::string &Token) {
  std::string Out;
  // A key of megabytes would make a message of megabytes: past a line's
  // worth the place is shown cut, as quoted input is.
  constexpr size_t kMaxShown = 64;
  for (char C : Token.size() > kMaxShown ? Token.substr(0, kMaxShown - 3) + "..." : Token) {
    if (C == '~') {
      Out += "~0";
    } else if (C == '/') {
      Out += "~1";
    } else {
      Out += C;
    }
  }
  return Out;
}

std::string HexText(uint64_t Value) {
  char Buffer[24];
  std::snprintf(Buffer, sizeof(Buffer), "0x%llX", static_cast<unsigned long long>(Value));
  return Buffer;
}

std::string JsonLibraryMessage(const std::exception &E) { return ShowInvalidBytes(StripLibraryPrefix(E.what())); }

json ReadJsonDocument(std::string_view Text, const JsonBounds &Bounds) {
  // The parser takes a NUL byte for the end of the input and would accept
  // a document with anything after one; JSON has no place for it.
  if (size_t Nul = Text.find('\0'); Nul != std::string_view::npos) {
    size_t Line = 0;
    size_t Column = 0;
    OffsetToLineColumn(Text, Nul, Line, Column);
    throw JsonFailure{std::to_string(Line) + ":" + std::to_string(Column), "a NUL byte, which JSON never holds"};
  }
  DocumentReader Reader(Text, Bounds);
  try {
    json::sax_parse(Text.begin(), Text.end(), &Reader);
  } catch (const json::exception &E) {
    // Every library error is meant to arrive through parse_error; should one
    // not, it is still a located error rather than the end of the process.
    throw JsonFailure{Reader.Pointer(), JsonLibraryMessage(E)};
  }
  return std::move(Reader.Document());
}

void JsonNode::Fail(const std::string &Message) const { throw JsonFailure{Pointer.empty() ? "/" : Pointer, Message}; }

JsonNode JsonNode::At(const std::string &Key) const {
  auto It = Value->find(Key);
  if (It == Value->end()) {
    Fail("missing field \"" + Key + "\"");
  }
  return JsonNode{&*It, Pointer + "/" + EscapePointerToken(Key)};
}

JsonNode JsonNode::At(size_t Index) const { return JsonNode{&(*Value)[Index], Pointer + "/" + std::to_string(Index)}; }

bool JsonNode::Has(const std::string &Key) const { return Value->contains(Key); }

bool JsonNode::IsNull() const { return Value->is_null(); }

bool JsonNode::IsObject() const { return Value->is_object(); }

size_t JsonNode::Size() const { return Value->size(); }

std::vector<std::string> JsonNode::Keys() const {
  std::vector<std::string> Out;
  for (auto It = Value->begin(); It != Value->end(); ++It) {
    Out.push_back(It.key());
  }
  return Out;
}

std::string JsonNode::Describe() const { return DescribeValue(*Value); }

void JsonNode::ExpectObject(std::initializer_list<const char *> Known, const char *What) const {
  if (!Value->is_object()) {
    Fail(std::string("expected ") + What + " (an object), got " + Describe());
  }
  for (auto It = Value->begin(); It != Value->end(); ++It) {
    bool Found = false;
    for (const char *Key : Known) {
      Found = Found || It.key() == Key;
    }
    if (!Found) {
      std::string List;
      for (const char *Key : Known) {
        List += List.empty() ? "" : ", ";
        List += Key;
      }
      JsonNode{nullptr, Pointer + "/" + EscapePointerToken(It.key())}.Fail("unknown field \"" + Shorten(It.key()) + "\" in " + What +
                                                                           "; expected one of: " + List);
    }
  }
}

void JsonNode::ExpectArray(const char *What) const {
  if (!Value->is_array()) {
    Fail(std::string("expected ") + What + " (an array), got " + Describe());
  }
}

uint64_t JsonNode::Unsigned(uint64_t Max) const {
  uint64_t Result = 0;
  if (Value->is_number_unsigned()) {
    Result = Value->get<uint64_t>();
  } else if (Value->is_string()) {
    if (!ParseUnsignedText(Value->get_ref<const std::string &>(), Result)) {
      Fail("expected a number (decimal, or hex such as \"0x1F\"), got " + Describe());
    }
  } else {
    Fail("expected an unsigned number or a hex string such as \"0x1F\", got " + Describe());
  }
  if (Result > Max) {
    Fail("value " + HexText(Result) + " is out of range; at most " + HexText(Max));
  }
  return Result;
}

int64_t JsonNode::Signed(int64_t Min, int64_t Max) const {
  if (Value->is_number_integer() && !Value->is_number_unsigned()) {
    int64_t Result = Value->get<int64_t>();
    if (Result < Min || Result > Max) {
      Fail("value " + std::to_string(Result) + " is out of range [" + std::to_string(Min) + ", " + std::to_string(Max) + "]");
    }
    return Result;
  }
  uint64_t Result = Unsigned();
  if (Min < 0 && Result > uint64_t(Max) && Result <= 0xFFFFFFFFull) {
    return int64_t(int32_t(uint32_t(Result)));
  }
  if (Result > uint64_t(Max)) {
    Fail("value " + std::to_string(Result) + " is out of range [" + std::to_string(Min) + ", " + std::to_string(Max) + "]");
  }
  return int64_t(Result);
}

bool JsonNode::Bool() const {
  if (!Value->is_boolean()) {
    Fail("expected true or false, got " + Describe());
  }
  return Value->get<bool>();
}

std::string JsonNode::String() const {
  if (!Value->is_string()) {
    Fail("expected a string, got " + Describe());
  }
  return Value->get<std::string>();
}

uint64_t JsonNode::Status() const {
  if (Value->is_string()) {
    uint64_t Result = 0;
    const std::string &Text = Value->get_ref<const std::string &>();
    if (StatusFromName(Text, Result) || ParseUnsignedText(Text, Result)) {
      return Result;
    }
    Fail("expected a status such as \"EFI_SUCCESS\" or \"EFI_OUT_OF_RESOURCES\", or its value, got " + Describe());
  }
  return Unsigned();
}

uint64_t JsonNode::Flags(const std::map<std::string, uint64_t> &Table, const char *What) const {
  if (!Value->is_string()) {
    return Unsigned();
  }
  const std::string &Text = Value->get_ref<const std::string &>();
  uint64_t Number = 0;
  if (ParseUnsignedText(Text, Number)) {
    return Number;
  }
  uint64_t Result = 0;
  // Every part names something: an empty text or part is refused, as the
  // schema's pattern refuses it.
  for (size_t Start = 0;;) {
    size_t End = Text.find('|', Start);
    std::string Part = Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    Part.erase(0, Part.find_first_not_of(" \t"));
    Part.erase(Part.find_last_not_of(" \t") + 1);
    auto It = Table.find(Part);
    if (It == Table.end()) {
      std::string List;
      for (const auto &Entry : Table) {
        List += List.empty() ? "" : ", ";
        List += Entry.first;
      }
      Fail("unknown " + std::string(What) + " \"" + Part + "\"; expected a number or names joined by '|' from: " + List);
    }
    Result |= It->second;
    if (End == std::string::npos) {
      break;
    }
    Start = End + 1;
  }
  return Result;
}

uint32_t JsonNode::Enum(const std::map<std::string, uint32_t> &Table, const char *What) const {
  if (Value->is_string()) {
    auto It = Table.find(Value->get_ref<const std::string &>());
    if (It != Table.end()) {
      return It->second;
    }
    // A number written as a string is judged as a number, past 32 bits too.
    uint64_t Number = 0;
    if (ParseUnsignedText(Value->get_ref<const std::string &>(), Number)) {
      return uint32_t(Unsigned(UINT32_MAX));
    }
    std::string List;
    for (const auto &Entry : Table) {
      List += List.empty() ? "" : ", ";
      List += Entry.first;
    }
    Fail("unknown " + std::string(What) + " " + Describe() + "; expected a number or one of: " + List);
  }
  return uint32_t(Unsigned(UINT32_MAX));
}

std::vector<uint8_t> JsonNode::Bytes(size_t MaxCount) const {
  std::string Text = String();
  std::string Digits;
  for (char C : Text) {
    if (C == ' ' || C == '\t' || C == '\n' || C == ':' || C == '-') {
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(C))) {
      Fail("expected hex bytes such as \"00 11 22 33\", found '" + std::string(1, C) + "'");
    }
    Digits += C;
  }
  if (Digits.size() % 2 != 0) {
    Fail("expected hex bytes such as \"00 11 22 33\": an odd number of hex digits");
  }
  if (Digits.empty()) {
    Fail("expected at least one hex byte");
  }
  if (Digits.size() / 2 > MaxCount) {
    Fail("too many bytes: " + std::to_string(Digits.size() / 2) + ", at most " + std::to_string(MaxCount));
  }
  std::vector<uint8_t> Out;
  for (size_t I = 0; I < Digits.size(); I += 2) {
    Out.push_back(uint8_t(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  }
  return Out;
}

} // namespace emu::tool
