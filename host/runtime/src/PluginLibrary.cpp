/*
 * Loads a plugin through the dynamic linker and, separately, lists the symbols an ELF library
 * exports by reading its file without loading it. open resolves both entry points and compares
 * version texts before any object exists, so a PluginLibrary always has two usable functions and
 * an open handle. That handle is closed by the destructor, after which nothing that points into
 * the library may be used.
 */
#include "vrx/host/PluginLibrary.h"

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vrx/plugin/Version.h"

namespace vrx {
namespace host {

// Takes over the handle; the caller must not close it afterwards.
PluginLibrary::PluginLibrary(std::string path, void* handle, const char* (*getVersion)(),
                             void (*extend)(Catalog*))
    : m_path(std::move(path)), m_handle(handle), m_getVersion(getVersion), m_extendCatalog(extend) {}

// Code and static data of the plugin may be unmapped here, so objects whose code lives in it have
// to be gone first.
PluginLibrary::~PluginLibrary() { dlclose(m_handle); }

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string& path, std::string* error) {
  // RTLD_LOCAL: plugins export the same two names; each must keep its own.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Read at once, since dlerror reports the latest failure and clears it.
    const char* why = dlerror();
    *error = "plugin " + path + " cannot be loaded: " + (why ? why : "unknown error");
    return nullptr;
  }
  auto getVersion = reinterpret_cast<const char* (*)()>(dlsym(handle, "vrx_plugin_getVersion"));
  auto extend = reinterpret_cast<void (*)(Catalog*)>(dlsym(handle, "vrx_plugin_extendCatalog"));
  if (getVersion == nullptr || extend == nullptr) {
    *error = "plugin " + path + " is not a plugin: it does not export " +
             (getVersion == nullptr ? "vrx_plugin_getVersion" : "vrx_plugin_extendCatalog");
    dlclose(handle);
    return nullptr;
  }
  const char* version = getVersion();
  // The whole text must match; there is no range of compatible versions. The error is composed
  // before dlclose because version points into the plugin's memory.
  if (version == nullptr || std::strcmp(version, vrx::plugin::kVersionText) != 0) {
    *error = "plugin " + path + " refused: built for \"" + (version ? version : "(null)") + "\", host is \"" +
             vrx::plugin::kVersionText + "\"";
    dlclose(handle);
    return nullptr;
  }
  return std::unique_ptr<PluginLibrary>(new PluginLibrary(path, handle, getVersion, extend));
}

const char* PluginLibrary::version() const { return m_getVersion(); }

// Returns the half-open range of catalog entries the plugin added: a count going from 3 to 5 gives
// {3, 5}, entries 3 and 4. Equal numbers mean it added none.
std::pair<std::uint32_t, std::uint32_t> PluginLibrary::extendCatalog(Catalog* catalog) const {
  const std::uint32_t first = catalog->count;
  m_extendCatalog(catalog);
  return {first, catalog->count};
}

// Appends to symbols and then sorts the whole vector, including names it already held. Each
// failure comes before the first append, so it leaves the vector as it was.
bool exportedSymbols(const std::string& path, std::vector<std::string>* symbols, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto fail = [&](const char* why) {
    *error = path + ": " + why;
    return false;
  };
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0)
    return fail("not an ELF file");
  Elf64_Ehdr header;
  // Copied rather than cast, because the bytes in the string need not be aligned for the ELF
  // structures; the symbols below are handled the same way.
  std::memcpy(&header, image.data(), sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64) return fail("not a 64-bit ELF file");
  if (header.e_type != ET_DYN) return fail("not a shared library");
  const std::uint64_t tableEnd =
      static_cast<std::uint64_t>(header.e_shoff) + static_cast<std::uint64_t>(header.e_shnum) * sizeof(Elf64_Shdr);
  // The entry size must equal the structure's, since the table is copied as one array.
  if (header.e_shentsize != sizeof(Elf64_Shdr) || tableEnd > image.size()) return fail("damaged section table");
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_type != SHT_DYNSYM) continue;
    if (s.sh_link >= sections.size()) return fail("damaged symbol table");
    // For a dynamic symbol section, sh_link is the index of the string table holding its names.
    const Elf64_Shdr& strings = sections[s.sh_link];
    if (s.sh_offset + s.sh_size > image.size() || strings.sh_offset + strings.sh_size > image.size())
      return fail("damaged symbol table");
    const std::size_t n = s.sh_size / sizeof(Elf64_Sym);
    // Starts at 1 because ELF reserves symbol 0 as an undefined entry.
    for (std::size_t i = 1; i < n; ++i) {
      Elf64_Sym sym;
      std::memcpy(&sym, image.data() + s.sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
      const unsigned bind = ELF64_ST_BIND(sym.st_info);
      // Undefined symbols are imports, and local ones cannot be bound from outside; weak
      // definitions count as exports.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT || sym.st_name >= strings.sh_size) continue;
      const char* name = image.data() + strings.sh_offset + sym.st_name;
      // Bounds the name by the rest of the string table, in case its terminator is absent: with a
      // table of 100 bytes and st_name 90, at most 10 are read.
      const std::size_t maxLen = strings.sh_size - sym.st_name;
      symbols->emplace_back(name, strnlen(name, maxLen));
    }
    std::sort(symbols->begin(), symbols->end());
    // Only the first dynamic symbol section is used.
    return true;
  }
  return fail("has no dynamic symbol table");
}

}  // namespace host
}  // namespace vrx
