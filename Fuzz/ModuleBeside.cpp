// Linked into every fuzz program: one copied out of its build tree (into an
// engine's output folder) loads the module beside itself, unless ZULD_MODULE
// names one. Before main, since a target may open the module at its first
// input.
#include <cstdlib>
#include <filesystem>

namespace {

[[gnu::constructor]] void UseModuleBesideTarget() {
  if (std::getenv("ZULD_MODULE") != nullptr) {
    return;
  }
  std::error_code Error;
  std::filesystem::path Beside = std::filesystem::read_symlink("/proc/self/exe", Error).parent_path() / "ZuldMovraSmm.so";
  if (!Error && std::filesystem::exists(Beside, Error)) {
    setenv("ZULD_MODULE", Beside.c_str(), 1);
  }
}

} // namespace
