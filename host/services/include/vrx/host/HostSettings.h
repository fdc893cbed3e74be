// The stand-in host's settings: named values of the text or the file-path
// kind, read from a model folder's settings file, plus the values the host
// supplies itself ("vrx.model.default.path").
//
// Settings file lines:   text <name> = <value>   or   path <name> = <value>
// Blank lines and '#' comments are ignored; a name may appear once.
//
// getValue makes a new value object per call, so resolving a path with
// setBase affects only the caller's copy. Thread-safe.
#ifndef VRX_HOST_HOSTSETTINGS_H
#define VRX_HOST_HOSTSETTINGS_H

#include <map>
#include <mutex>
#include <string>

#include "vrx/configuration/Settings.h"
#include "vrx/host/ModelFiles.h"

namespace vrx {
namespace host {

class HostSettings : public configuration::Settings {
 public:
  RefCountedPtr<configuration::SettingValue> getValue(const char* name, int kind) override;

  void set(const std::string& name, int kind, const std::string& value);
  // Replaces nothing unless the whole file parses.
  bool loadFile(const std::string& path, std::string* error);
  bool find(const std::string& name, SettingEntry* entry) const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, SettingEntry> m_values;
};

}  // namespace host
}  // namespace vrx

#endif
