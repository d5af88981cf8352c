// The module as a host shared object. It is opened once per process; right
// after opening, its writable data (.data and .bss, outside the read-only
// after relocation range) is copied, and before each machine the copy is put
// back, so every machine starts the module with the globals it was loaded
// with. One machine owns the module at a time.
#pragma once

#include "Core/Efi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class ModuleImage {
public:
  // ZULD_MODULE from the environment, else the build's own module.
  static std::string DefaultPath();

  // Opens the module (once per process) and takes ownership for Owner.
  // Throws std::runtime_error when the module cannot be opened or another
  // owner holds it.
  static ModuleImage &Acquire(const void *Owner);
  static void Release(const void *Owner);
  static bool Owned();

  // Puts back the data the module had when it was opened.
  void RestoreData();

  void *Lookup(const char *Name) const;
  template <class T> T *Symbol(const char *Name) const { return reinterpret_cast<T *>(Lookup(Name)); }

  EFI_IMAGE_ENTRY_POINT EntryPoint() const;
  // The exported symbol at or below Address; empty when none is.
  std::string SymbolAt(uint64_t Address) const;
  uint64_t Base() const { return mBase; }
  const std::string &Path() const { return mPath; }
  bool Contains(uint64_t Address) const { return Address >= mLow && Address < mHigh; }
  // The mapping, code and data.
  uint64_t Low() const { return mLow; }
  uint64_t High() const { return mHigh; }

private:
  explicit ModuleImage(std::string Path);

  struct Segment {
    uint64_t Address;
    std::vector<uint8_t> Initial;
  };

  std::string mPath;
  void *mHandle = nullptr;
  uint64_t mBase = 0;
  uint64_t mLow = 0;
  uint64_t mHigh = 0;
  std::vector<Segment> mSegments;
};

} // namespace emu
