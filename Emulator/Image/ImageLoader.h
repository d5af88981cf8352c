// The shipped PE32+ image, loaded as an SMM core loads a driver: the file is
// checked against the same rules as the image checker applies, placed in
// whole pages of SMRAM taken from the SMM pool, relocated (DIR64) to where
// it landed, and each section protected by its characteristics (code
// executable and read-only, read-only data read-only, data writable). A
// fresh load per machine: the file's bytes are placed again, so the module
// starts with the data it shipped with.
//
// One change to the placed code, as a debugger makes it: each pushfq that
// feeds a pop (the way the interrupt flag is read) becomes int3, so that the
// image reads the emulated flag. The file itself is never changed. The patch
// points are found by walking the code with the trap decoder; no
// disassembler runs.
//
// Names of functions and globals come from a link map when one is given,
// else from the image's own COFF symbol table; an image with neither loads
// and runs all the same, and its addresses are told as module offsets.
#pragma once

#include "Core/Efi.h"
#include "Core/Pool.h"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu {

// Why an image was not loaded; nothing of it is left in SMRAM.
class ImageRefused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct CheckedImage;

class LoadedImage {
public:
  // ZULD_IMAGE from the environment, else the one this build made (empty
  // when the build made none).
  static std::string DefaultPath();

  // Reads Path (and the link map MapPath, when not empty), checks it and
  // places it in pages of SmramPool. Throws ImageRefused with the reasons.
  LoadedImage(const std::string &Path, Pool &SmramPool, const std::string &MapPath = "");
  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  uint64_t Base() const { return mBase; }
  uint64_t Size() const { return mSize; }
  bool Contains(uint64_t Address) const { return Address >= mBase && Address - mBase < mSize; }
  bool InCode(uint64_t Address) const;
  EFI_IMAGE_ENTRY_POINT EntryPoint() const;
  // A public symbol (of the map, else of the image), at its loaded address;
  // null if none.
  void *Lookup(const char *Name) const;
  // Whether the image (or its map) names any public symbol at all.
  bool HasSymbols() const;
  const std::string &Path() const;
  const std::string &Sha256() const;
  // The public symbol at or below Address (the function it lies in); empty
  // when none is.
  std::string SymbolAt(uint64_t Address) const;
  // "ZuldMovraSmm.efi+0x1234"
  std::string Describe(uint64_t Address) const;

  // A failed load: the pages stay readable, for a report, but nothing in
  // them runs or is written any more.
  void Drop();

  // The instruction byte the loader replaced with int3 at Address, or 0.
  uint8_t PatchedAt(uint64_t Address) const;

private:
  std::shared_ptr<const CheckedImage> mChecked;
  Pool &mPool;
  uint64_t mBase = 0;
  uint64_t mSize = 0;
};

} // namespace emu
