// The stand-ins of a build without the x86 decoder (ZULD_DECODER=OFF), such
// as the fuzzing engine's, whose base has no decoder library: the host
// build of the module runs as before, its stores and loads logged by the
// compiler's hooks or, on a fault, stepped; the image is refused.
#include "Image/ImageLoader.h"
#include "Image/InstructionDecoder.h"

#include <cstdlib>

namespace emu {

bool DecoderPresent() { return false; }

DecodedInstruction DecodeInstruction(const uint8_t *, size_t) { return DecodedInstruction(); }

namespace {

const std::string kNone;

} // namespace

std::string LoadedImage::DefaultPath() {
  const char *Env = std::getenv("ZULD_IMAGE");
  return Env != nullptr ? Env : "";
}

LoadedImage::LoadedImage(const std::string &, Pool &SmramPool, const std::string &) : mPool(SmramPool) {
  throw ImageRefused("this build has no x86 decoder: the image cannot be run");
}

// No LoadedImage is ever made, so nothing below is reached.
LoadedImage::~LoadedImage() = default;
bool LoadedImage::InCode(uint64_t) const { return false; }
EFI_IMAGE_ENTRY_POINT LoadedImage::EntryPoint() const { return nullptr; }
void *LoadedImage::Lookup(const char *) const { return nullptr; }
bool LoadedImage::HasSymbols() const { return false; }
const std::string &LoadedImage::Path() const { return kNone; }
const std::string &LoadedImage::Sha256() const { return kNone; }
std::string LoadedImage::SymbolAt(uint64_t) const { return ""; }
std::string LoadedImage::Describe(uint64_t) const { return ""; }
void LoadedImage::Drop() {}
uint8_t LoadedImage::PatchedAt(uint64_t) const { return 0; }

} // namespace emu
