// JSON read with its place kept: a document built under bounds, and values
// taken from it by kind, each refusal naming the JSON pointer (or, for a
// syntax error, the line and column) of what was wrong and what was expected.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace emu::tool {

// Thrown by the readers below; the caller turns it into its own error.
struct JsonFailure {
  std::string Where; // "12:5" for a syntax error, a JSON pointer otherwise
  std::string Message;
};

// The line and column (both from 1) of the character at Offset.
void OffsetToLineColumn(std::string_view Text, size_t Offset, size_t &Line, size_t &Column);

// Numbers as a scenario writes them: a JSON integer, or a string in decimal
// or 0x-hex, with optional '_' between digits. False if Text is neither.
bool ParseUnsignedText(std::string_view Text, uint64_t &Value);

std::string EscapePointerToken(const std::string &Token);

// "0x1F".
std::string HexText(uint64_t Value);

// A list whose entries are capped below the document's general bound.
struct JsonListCap {
  std::string_view Pointer;
  size_t Max;
  const char *What; // "the event list"
};

struct JsonBounds {
  size_t MaxDepth;
  size_t MaxEntries; // in any array or object not in Caps
  std::span<const JsonListCap> Caps;
};

// The document, refused at the first value past a bound (too deep, a list
// past its cap), at a key given twice, or at a syntax error. Built with no
// recursion, so every refusal costs no more than the token it names.
nlohmann::json ReadJsonDocument(std::string_view Text, const JsonBounds &Bounds);

// Text for a terminal: bytes that are not UTF-8, and control characters
// other than newline and tab (ESC, BEL, ...; C1 controls too), shown as <1B>
// or <U+009B>, so that nothing from a scenario file or a module's output can
// drive the terminal it is shown on. Bidi controls and zero-width
// characters (U+202E, U+2066, U+200B, ...) are shown as <U+202E> too: they
// make a line read otherwise than it is.
std::string TerminalText(std::string_view Text);

// One field of a line (a name, a label, a key, a file name, a message): as
// TerminalText, and newline and tab shown as <0A> and <09> as well, so that a
// file cannot start a line of its own in what the tool prints.
std::string LineText(std::string_view Text);

// The JSON library's message for E without its prefix, any bytes that are not
// UTF-8 shown as <FF>.
std::string JsonLibraryMessage(const std::exception &E);

// A value in the document and where it is. Every accessor refuses a value
// of the wrong kind or out of range with a JsonFailure at Pointer.
struct JsonNode {
  const nlohmann::json *Value;
  std::string Pointer;

  [[noreturn]] void Fail(const std::string &Message) const;

  JsonNode At(const std::string &Key) const; // refused when missing
  JsonNode At(size_t Index) const;
  bool Has(const std::string &Key) const;
  bool IsNull() const;
  bool IsObject() const;
  size_t Size() const;
  // The keys of an object, sorted as the document keeps them.
  std::vector<std::string> Keys() const;
  // The value as a message shows it: "null", "the string \"x\"", "an object".
  std::string Describe() const;

  // An object whose keys all come from Known; an unknown one is an error.
  void ExpectObject(std::initializer_list<const char *> Known, const char *What) const;
  void ExpectArray(const char *What) const;

  uint64_t Unsigned(uint64_t Max = UINT64_MAX) const;
  // A hex string may give the 32-bit two's-complement pattern of a negative value.
  int64_t Signed(int64_t Min, int64_t Max) const;
  bool Bool() const;
  std::string String() const;
  // A status by name ("EFI_OUT_OF_RESOURCES", "Out of Resources") or value.
  uint64_t Status() const;
  // A number, or names from Table joined by '|' ("DEBUG_ERROR|DEBUG_INFO").
  uint64_t Flags(const std::map<std::string, uint64_t> &Table, const char *What) const;
  // A name from Table or a plain number.
  uint32_t Enum(const std::map<std::string, uint32_t> &Table, const char *What) const;
  // Hex bytes, blanks allowed between them: "00 11 22" or "001122".
  std::vector<uint8_t> Bytes(size_t MaxCount) const;
};

} // namespace emu::tool
