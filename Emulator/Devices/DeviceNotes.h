// What a device noticed about the way it was driven: unknown registers, wrong
// widths, writes to read-only registers, overruns. Odd accesses are answered
// as hardware would and recorded here, never asserted. Capped, so a runaway
// loop cannot exhaust host memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class DeviceNotes {
public:
  static constexpr size_t kCap = 4096;

  void Add(std::string Note) {
    ++mCount;
    if (mNotes.size() < kCap) {
      mNotes.push_back(std::move(Note));
    }
  }
  const std::vector<std::string> &All() const { return mNotes; }
  // Notes made, kept or not.
  uint64_t Count() const { return mCount; }
  bool Empty() const { return mCount == 0; }
  // True if any kept note contains Text.
  bool Contains(const std::string &Text) const {
    for (const std::string &Note : mNotes) {
      if (Note.find(Text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  void Clear() {
    mNotes.clear();
    mCount = 0;
  }

private:
  std::vector<std::string> mNotes;
  uint64_t mCount = 0;
};

// printf-style formatting for notes.
std::string FormatNote(const char *Format, ...) __attribute__((format(printf, 1, 2)));

// "1 access", "2 accesses".
inline std::string CountOf(uint64_t Count, const char *One, const char *Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

} // namespace emu
