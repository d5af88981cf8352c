// Linked into every fuzz program: the machine opens the module the program
// already loaded (it needs it at load, for the engine's coverage report), or
// else the one beside it when copied out of its build tree (into an engine's
// output folder), unless ZULD_MODULE names one. Before main, since a target
// may open the module at its first input.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <link.h>
#include <string>

namespace {

int FindLoaded(struct dl_phdr_info *Info, size_t, void *Data) {
  const char *Name = Info->dlpi_name;
  size_t Length = Name != nullptr ? std::strlen(Name) : 0;
  static const char kFile[] = "/ZuldMovraSmm.so";
  if (Length >= sizeof kFile - 1 && std::strcmp(Name + Length - (sizeof kFile - 1), kFile) == 0) {
    *static_cast<std::string *>(Data) = Name;
    return 1;
  }
  return 0;
}

[[gnu::constructor]] void UseModuleBesideTarget() {
  if (std::getenv("ZULD_MODULE") != nullptr) {
    return;
  }
  std::string Loaded;
  dl_iterate_phdr(FindLoaded, &Loaded);
  if (!Loaded.empty()) {
    setenv("ZULD_MODULE", Loaded.c_str(), 1);
    return;
  }
  std::error_code Error;
  std::filesystem::path Beside = std::filesystem::read_symlink("/proc/self/exe", Error).parent_path() / "ZuldMovraSmm.so";
  if (!Error && std::filesystem::exists(Beside, Error)) {
    setenv("ZULD_MODULE", Beside.c_str(), 1);
  }
}

} // namespace
