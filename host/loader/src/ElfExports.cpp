#include "vrx/host/ElfExports.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vrx/host/FileRead.h"

namespace vrx {
namespace host {

namespace {

// [offset, offset + size) lies within a file of `total` bytes, computed
// without overflow whatever the three values are.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

bool readAt(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool exportedSymbols(const std::string& path, std::vector<std::string>* symbols, std::string* error) {
  ElfSymbols all;
  if (!readElfSymbols(path, &all, error)) return false;
  *symbols = std::move(all.exported);
  return true;
}

bool readElfSymbols(const std::string& path, ElfSymbols* out, std::string* error) {
  // Only the headers, the section table and the dynamic symbol and string
  // tables are read, each checked against the file's size first: a damaged
  // or crafted file costs at most those reads.
  Closer file{-1};
  std::uint64_t fileSize = 0;
  if (openRegularFile(path, &file.fd, &fileSize, error) != FileProblem::kNone) return false;
  auto fail = [&](const char* why) {
    *error = path + ": " + why;
    return false;
  };
  Elf64_Ehdr header;
  if (fileSize < sizeof header || !readAt(file.fd, 0, &header, sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return fail("not an ELF file");
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return fail("not a 64-bit ELF file");
  if (header.e_type != ET_DYN) return fail("not a shared library");
  const std::uint64_t tableSize = static_cast<std::uint64_t>(header.e_shnum) * sizeof(Elf64_Shdr);
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || !within(header.e_shoff, tableSize, fileSize))
    return fail("damaged section table");
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!readAt(file.fd, header.e_shoff, sections.data(), static_cast<std::size_t>(tableSize)))
    return fail("damaged section table");
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_DYNSYM) continue;
    if (s.sh_link >= sections.size()) return fail("damaged symbol table");
    const Elf64_Shdr& strings = sections[s.sh_link];
    if (!within(s.sh_offset, s.sh_size, fileSize) || !within(strings.sh_offset, strings.sh_size, fileSize) ||
        s.sh_size > kMaxSymbolTableBytes || strings.sh_size > kMaxSymbolTableBytes)
      return fail("damaged symbol table");
    std::vector<Elf64_Sym> table(static_cast<std::size_t>(s.sh_size / sizeof(Elf64_Sym)));
    std::string names(static_cast<std::size_t>(strings.sh_size), '\0');
    if (!readAt(file.fd, s.sh_offset, table.data(), table.size() * sizeof(Elf64_Sym)) ||
        !readAt(file.fd, strings.sh_offset, &names[0], names.size()))
      return fail("damaged symbol table");
    ElfSymbols found;
    for (std::size_t i = 1; i < table.size(); ++i) {
      const Elf64_Sym& sym = table[i];
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      // Unique symbols (one copy per process, as of template statics) are
      // exported as global ones are.
      if ((bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) || sym.st_name >= names.size()) continue;
      const char* name = names.data() + sym.st_name;
      std::string text(name, strnlen(name, names.size() - sym.st_name));
      if (sym.st_shndx == SHN_UNDEF) {
        // Weak references may stay unresolved; strong ones must be provided.
        if (bind == STB_GLOBAL && !text.empty()) found.undefined.push_back(std::move(text));
        continue;
      }
      if (ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT) continue;
      found.exported.push_back(std::move(text));
    }
    std::sort(found.exported.begin(), found.exported.end());
    std::sort(found.undefined.begin(), found.undefined.end());
    *out = std::move(found);
    return true;
  }
  return fail("has no dynamic symbol table");
}

}  // namespace host
}  // namespace vrx
