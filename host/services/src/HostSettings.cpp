/*
 * Keeps named settings, each with a kind and a text, and hands them out as separate value objects.
 * getValue copies the entry under the lock and builds the object afterwards, so a value already
 * handed out does not follow later changes. set changes one entry, while loadFile merges a whole
 * parsed file.
 */
#include "vrx/host/NoMemory.h"
#include "vrx/host/HostSettings.h"

#include "vrx/host/FileRead.h"
#include "vrx/host/ModelText.h"

namespace vrx {
namespace host {

namespace {

using configuration::kSettingFilePath;
using configuration::kSettingText;

class TextValue : public configuration::SettingText {
 public:
  explicit TextValue(std::string text) : m_text(std::move(text)) {}
  int kind() const override { return kSettingText; }
  const char* text() const override { return m_text.c_str(); }

 private:
  std::string m_text;
};

class PathValue : public configuration::SettingPath {
 public:
  // Initialized from m_raw, as raw has been moved from by then. This relies on m_raw being
  // declared before m_resolved.
  explicit PathValue(std::string raw) : m_raw(std::move(raw)), m_resolved(m_raw) {}
  int kind() const override { return kSettingFilePath; }
  const char* path() const override { return m_resolved.c_str(); }
  // Relative paths are taken relative to the folder; absolute ones stay.
  void setBase(const char* folder) override { m_resolved = pathInFolder(folder != nullptr ? folder : "", m_raw); }

 private:
  std::string m_raw;
  std::string m_resolved;
};

}  // namespace

RefCountedPtr<configuration::SettingValue> HostSettings::getValue(const char* name, int kind) {
  SettingEntry entry;
  // The kind must match too: a path asked for as text gives an empty pointer, just like an unknown
  // name.
  if (name == nullptr || !find(name, &entry) || entry.kind != kind) return RefCountedPtr<configuration::SettingValue>();
  RefCountedPtr<configuration::SettingValue> value(kind == kSettingText
                                                       ? static_cast<configuration::SettingValue*>(new TextValue(entry.value))
                                                       : new PathValue(entry.value));
  if (!value.valid()) reportNoMemory(std::string("settings: no value for ") + name);
  return value;
}

void HostSettings::set(const std::string& name, int kind, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values[name] = SettingEntry{kind, value};
}

// Copies the entry out, so the caller never holds a reference into the map once the lock is gone.
bool HostSettings::find(const std::string& name, SettingEntry* entry) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_values.find(name);
  if (it == m_values.end()) return false;
  *entry = it->second;
  return true;
}


bool HostSettings::loadFile(const std::string& path, std::string* error) {
  std::string content;
  std::map<std::string, SettingEntry> values;
  // Parsed into a separate map first, so a file that cannot be read or parsed leaves the current
  // settings untouched.
  if (!readModelFile(path, &content, error) || !parseSettingsFile(path, content, &values, error)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Names in the file replace existing ones; settings the file does not mention stay.
  for (auto& v : values) m_values[v.first] = v.second;
  return true;
}

}  // namespace host
}  // namespace vrx
