#include "FirmwareModule.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace emu::test {
namespace {

struct OpenModule {
  void *Handle = nullptr;
  std::string Error;

  OpenModule() {
    const char *Path = std::getenv("ZULD_MODULE");
    if (Path == nullptr || *Path == '\0') {
      Path = ZULD_MODULE_FILE;
    }

    // Local binding keeps the module's memcpy and friends out of the
    // process's symbol scope, and the process's out of the module's.
    Handle = dlopen(Path, RTLD_NOW | RTLD_LOCAL);
    if (Handle == nullptr) {
      const char *Reason = dlerror();
      Error = std::string("cannot open ") + Path + ": " + (Reason != nullptr ? Reason : "unknown error");
    }
  }
};

OpenModule &Module() {
  static OpenModule Instance;
  return Instance;
}

} // namespace

void *FirmwareSymbol(const char *Name) {
  OpenModule &M = Module();
  if (M.Handle == nullptr) {
    return nullptr;
  }

  dlerror();
  void *Symbol = dlsym(M.Handle, Name);
  if (Symbol == nullptr) {
    M.Error = std::string("module has no symbol ") + Name;
  }

  return Symbol;
}

const char *FirmwareModuleError() { return Module().Error.c_str(); }

} // namespace emu::test
