#include "vrx/host/CodePlace.h"

#ifdef VRX_WITH_LIBDW
#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#endif

namespace vrx {
namespace host {

namespace {
#ifdef VRX_WITH_LIBDW
// libdw and what it pulls in (libelf, three decompressors) cost a start-up
// a good part of a millisecond, and only a crash report needs them: they are
// opened then (a crash's frames in the parent, after the child ended).
struct DebugInfo {
  bool loaded = false;
  decltype(&dwfl_build_id_find_elf) find_elf = nullptr;
  decltype(&dwfl_offline_section_address) section_address = nullptr;
  decltype(&dwfl_begin) begin = nullptr;
  decltype(&dwfl_report_offline) report_offline = nullptr;
  decltype(&dwfl_report_end) report_end = nullptr;
  decltype(&dwfl_module_info) module_info = nullptr;
  decltype(&dwfl_module_addrname) module_addrname = nullptr;
  decltype(&dwfl_module_getsrc) module_getsrc = nullptr;
  decltype(&dwfl_lineinfo) lineinfo = nullptr;
  decltype(&dwfl_end) end = nullptr;
  decltype(&dwfl_module_addrdie) module_addrdie = nullptr;
  decltype(&dwarf_getscopes) getscopes = nullptr;
  decltype(&dwarf_tag) tag = nullptr;
  decltype(&dwarf_attr_integrate) attr_integrate = nullptr;
  decltype(&dwarf_formudata) formudata = nullptr;
  decltype(&dwarf_getsrcfiles) getsrcfiles = nullptr;
  decltype(&dwarf_filesrc) filesrc = nullptr;

  static const DebugInfo& get() {
    static const DebugInfo info = open();
    return info;
  }

 private:
  template <class F>
  static bool find(void* library, const char* name, F* function) {
    *function = reinterpret_cast<F>(::dlsym(library, name));
    return *function != nullptr;
  }
  static DebugInfo open() {
    DebugInfo d;
    void* library = ::dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return d;  // kept open: the report may come again
    d.loaded = find(library, "dwfl_build_id_find_elf", &d.find_elf) &&
               find(library, "dwfl_offline_section_address", &d.section_address) &&
               find(library, "dwfl_begin", &d.begin) && find(library, "dwfl_report_offline", &d.report_offline) &&
               find(library, "dwfl_report_end", &d.report_end) && find(library, "dwfl_module_info", &d.module_info) &&
               find(library, "dwfl_module_addrname", &d.module_addrname) &&
               find(library, "dwfl_module_getsrc", &d.module_getsrc) && find(library, "dwfl_lineinfo", &d.lineinfo) &&
               find(library, "dwfl_end", &d.end) && find(library, "dwfl_module_addrdie", &d.module_addrdie) &&
               find(library, "dwarf_getscopes", &d.getscopes) && find(library, "dwarf_tag", &d.tag) &&
               find(library, "dwarf_attr_integrate", &d.attr_integrate) &&
               find(library, "dwarf_formudata", &d.formudata) && find(library, "dwarf_getsrcfiles", &d.getsrcfiles) &&
               find(library, "dwarf_filesrc", &d.filesrc);
    return d;
  }
};
#endif

#ifdef VRX_WITH_LIBDW
// `path` opened for reading when it is a regular file, else -1: never a
// FIFO, a device or a socket that a plugin's files may name, which would
// block the supervisor or read for ever.
int openRegular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat file {};
  if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Finds a plugin's separate debug information (its .gnu_debuglink, or the
// alternative file of its .gnu_debugaltlink) beside it, in .debug/ beside
// it or under /usr/lib/debug, opening only regular files. In place of
// libdw's standard search, which opens what it finds as it is and may ask
// a debuginfod server.
int findDebuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char* fileName, const char* debuglink,
                  GElf_Word, char** found) {
  if (fileName == nullptr) return -1;
  const std::string file = fileName;
  const std::size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
  const std::string name = debuglink != nullptr ? std::string(debuglink)
                                                : file.substr(slash == std::string::npos ? 0 : slash + 1) + ".debug";
  if (name.empty()) return -1;
  struct stat self {};
  const bool haveSelf = ::stat(fileName, &self) == 0;
  const std::string candidates[] = {name[0] == '/' ? name : folder + "/" + name, folder + "/.debug/" + name,
                                    "/usr/lib/debug" + (folder[0] == '/' ? folder : "/" + folder) + "/" + name};
  for (const std::string& candidate : candidates) {
    const int fd = openRegular(candidate);
    if (fd < 0) continue;
    struct stat it {};
    if (haveSelf && ::fstat(fd, &it) == 0 && it.st_dev == self.st_dev && it.st_ino == self.st_ino) {
      ::close(fd);  // the library itself: no separate information
      continue;
    }
    *found = ::strdup(candidate.c_str());
    return fd;
  }
  return -1;
}

// Code of the kit's headers, compiled into the plugin: a place there is
// named by the author's line that the kit's function was inlined into.
bool inKit(const std::string& file) {
  for (const char* folder : {"vrx/utils/", "vrx/container/", "vrx/osal/"})
    if (file.find(folder) != std::string::npos) return true;
  return false;
}

// Where `file`:`line` (the innermost place of `at`) lies in kit code inlined
// into the author's function: the call of the outermost kit function instead.
void leaveKit(const DebugInfo& dw, Dwfl_Module* module, Dwarf_Addr at, std::string* file, int* line) {
  if (!inKit(*file)) return;
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dw.module_addrdie(module, at, &bias);
  Dwarf_Files* files = nullptr;
  std::size_t fileCount = 0;
  if (cu == nullptr || dw.getsrcfiles(cu, &files, &fileCount) != 0) return;
  Dwarf_Die* scopes = nullptr;
  const int n = dw.getscopes(cu, at - bias, &scopes);
  // Innermost first: each inlined call's place lies in the scope around it.
  for (int i = 0; i < n && inKit(*file); ++i) {
    if (dw.tag(&scopes[i]) != DW_TAG_inlined_subroutine) continue;
    Dwarf_Attribute fileAttribute, lineAttribute;
    Dwarf_Word fileIndex = 0, callLine = 0;
    if (dw.attr_integrate(&scopes[i], DW_AT_call_file, &fileAttribute) == nullptr ||
        dw.attr_integrate(&scopes[i], DW_AT_call_line, &lineAttribute) == nullptr ||
        dw.formudata(&fileAttribute, &fileIndex) != 0 || dw.formudata(&lineAttribute, &callLine) != 0 ||
        fileIndex >= fileCount)
      break;
    const char* name = dw.filesrc(files, fileIndex, nullptr, nullptr);
    if (name == nullptr) break;
    *file = name;
    *line = static_cast<int>(callLine);
  }
  std::free(scopes);
}
#endif

}  // namespace

CodePlace describeCode(const std::string& path, std::uintptr_t offset) {
  CodePlace place;
#ifdef VRX_WITH_LIBDW
  const DebugInfo& dw = DebugInfo::get();
  if (!dw.loaded) return place;
  // The plugin's file may have been replaced since it was loaded.
  const int fd = openRegular(path);
  if (fd < 0) return place;
  char* const noDebugPath = nullptr;
  const Dwfl_Callbacks callbacks = {dw.find_elf, &findDebuginfo, dw.section_address,
                                    const_cast<char**>(&noDebugPath)};
  Dwfl* dwfl = dw.begin(&callbacks);
  if (dwfl == nullptr) {
    ::close(fd);
    return place;
  }
  Dwfl_Module* module = dw.report_offline(dwfl, "plugin", path.c_str(), fd);  // takes the descriptor
  dw.report_end(dwfl, nullptr, nullptr);
  if (module != nullptr) {
    Dwarf_Addr low = 0;
    dw.module_info(module, nullptr, &low, nullptr, nullptr, nullptr, nullptr, nullptr);
    const Dwarf_Addr at = low + offset;
    if (const char* name = dw.module_addrname(module, at)) {
      int status = -1;
      char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
      place.function = status == 0 && plain != nullptr ? plain : name;
      std::free(plain);
    }
    int line = 0;
    const char* source = nullptr;
    if (Dwfl_Line* found = dw.module_getsrc(module, at))
      source = dw.lineinfo(found, nullptr, &line, nullptr, nullptr, nullptr);
    if (source != nullptr) {
      std::string file = source;
      leaveKit(dw, module, at, &file, &line);
      place.source = file.substr(file.rfind('/') + 1) + ":" + std::to_string(line);
    }
  }
  dw.end(dwfl);
#else
  (void)path;
  (void)offset;
#endif
  return place;
}

}  // namespace host
}  // namespace vrx
