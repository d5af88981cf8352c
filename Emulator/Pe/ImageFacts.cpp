#include "Pe/ImageFacts.h"

#include "Pe/CoffSymbols.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

namespace {

std::string Reason(int Error) {
  switch (Error) {
  case ENOENT: return "no such file";
  case EACCES:
  case EPERM: return "permission denied";
  case ENOTDIR: return "a name on its path is a file, not a folder";
  case ELOOP: return "too many symbolic links";
  case ENAMETOOLONG: return "the name is too long";
  case EISDIR: return "is a folder";
  default: break;
  }
  std::string Text = std::strerror(Error);
  if (!Text.empty() && Text[0] >= 'A' && Text[0] <= 'Z') {
    Text[0] = static_cast<char>(Text[0] - 'A' + 'a');
  }
  return Text;
}

std::string MiB(uint64_t Bytes) { return std::to_string(Bytes >> 20) + " MiB"; }

// Closes the descriptor on every way out.
struct Descriptor {
  int Fd;
  ~Descriptor() {
    if (Fd >= 0) {
      ::close(Fd);
    }
  }
};

} // namespace

std::optional<std::string> ReadFileCapped(const std::string &Path, uint64_t Cap, std::string_view What, std::string &Contents) {
  Contents.clear();
  const std::string Prefix = Path + ": ";
  // Without O_NONBLOCK a FIFO nobody writes to would hold the open forever.
  Descriptor File{::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (File.Fd < 0) {
    return Prefix + Reason(errno);
  }
  struct stat Info {};
  if (::fstat(File.Fd, &Info) != 0) {
    return Prefix + Reason(errno);
  }
  if (S_ISDIR(Info.st_mode)) {
    return Prefix + "is a folder, not " + std::string(What);
  }
  const int Flags = ::fcntl(File.Fd, F_GETFL);
  if (Flags < 0 || ::fcntl(File.Fd, F_SETFL, Flags & ~O_NONBLOCK) != 0) {
    return Prefix + Reason(errno);
  }
  const std::string TooLarge = "is larger than the " + MiB(Cap) + " " + std::string(What) + " may be";
  if (S_ISREG(Info.st_mode) && static_cast<uint64_t>(Info.st_size) > Cap) {
    return Prefix + TooLarge + " (" + std::to_string(Info.st_size) + " bytes)";
  }
  // A device or a pipe says nothing of its size: read up to the cap, and one
  // byte more to know whether it ends there.
  if (S_ISREG(Info.st_mode)) {
    Contents.reserve(static_cast<size_t>(Info.st_size));
  }
  char Buffer[65536];
  for (;;) {
    const uint64_t Room = Cap - Contents.size() + 1;
    const ssize_t Got = ::read(File.Fd, Buffer, static_cast<size_t>(Room < sizeof Buffer ? Room : sizeof Buffer));
    if (Got < 0 && errno == EINTR) {
      continue;
    }
    if (Got < 0) {
      const int Error = errno;
      Contents.clear();
      return Prefix + (Error == EISDIR ? "is a folder, not " + std::string(What) : "cannot be read: " + Reason(Error));
    }
    if (Got == 0) {
      return std::nullopt;
    }
    if (Contents.size() + static_cast<uint64_t>(Got) > Cap) {
      Contents.clear();
      Contents.shrink_to_fit();
      return Prefix + TooLarge;
    }
    Contents.append(Buffer, static_cast<size_t>(Got));
  }
}

ImageFacts GatherImageFacts(const PeImage &Image, const std::vector<uint8_t> &File, const std::optional<std::string_view> &Map) {
  ImageFacts Facts;
  if (!Map) {
    // Without a map the image's own symbol table names the entry, if it
    // keeps one; with neither, AddressOfEntryPoint is all there is to check.
    auto Symbols = CoffSymbols(File, Image);
    auto Entry = Symbols.find(kEntrySymbol);
    if (Entry != Symbols.end()) {
      Facts.EntrySymbolRva = Entry->second;
    } else if (!Symbols.empty()) {
      Facts.EntrySymbolWhy = "the image's symbol table names no _ModuleEntryPoint";
    }
  } else if (!(Facts.EntrySymbolRva = FindMapSymbol(*Map, kEntrySymbol, Image))) {
    Facts.EntrySymbolWhy = "the link map names no _ModuleEntryPoint";
  }
  return Facts;
}

} // namespace emu
