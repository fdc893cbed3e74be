// Reading what a plugin file exports without loading it (the runner's
// --check): the dynamic symbol table of an ELF64 shared object. The file is
// someone else's, so every offset, size and count read from it is checked
// against the file's size before use, and only the headers, the section
// table and the dynamic symbol and string tables are read.
#ifndef VRX_HOST_ELFEXPORTS_H
#define VRX_HOST_ELFEXPORTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vrx {
namespace host {

// Largest dynamic symbol or string table the export reader accepts.
constexpr std::uint64_t kMaxSymbolTableBytes = 16u << 20;

// Names of the functions and objects a shared library exports (defined,
// global, weak or unique, default visibility), read from its dynamic symbol
// table.
// False with `error` set when the file is not a readable ELF shared object.
bool exportedSymbols(const std::string& path, std::vector<std::string>* symbols, std::string* error);

struct ElfSymbols {
  std::vector<std::string> exported;   // as exportedSymbols lists them
  std::vector<std::string> undefined;  // strong references the loader must resolve, sorted
};
bool readElfSymbols(const std::string& path, ElfSymbols* symbols, std::string* error);

}  // namespace host
}  // namespace vrx

#endif
