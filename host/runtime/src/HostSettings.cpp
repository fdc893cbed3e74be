/*
 * Keeps named settings, each a text or a file path, in one map under a mutex, and hands them out
 * as ref-counted value objects. Entries come from a settings file, which is read and parsed
 * without the lock and then merged, or from single assignments; in both cases the later entry
 * replaces the earlier one of that name. A lookup copies the entry under the lock and builds a new
 * object from the copy, so later changes to the map don't reach values already handed out.
 */
#include "vrx/host/NoMemory.h"
#include "vrx/host/HostSettings.h"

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

// The raw path is kept beside the resolved one so that each setBase starts from the raw text:
// "a.cfg" with base "/m" gives "/m/a.cfg", and a later base "/n" gives "/n/a.cfg", not a path
// built on the first. A pointer from path() may dangle after setBase.
class PathValue : public configuration::SettingPath {
 public:
  explicit PathValue(std::string raw) : m_raw(std::move(raw)), m_resolved(m_raw) {}
  int kind() const override { return kSettingFilePath; }
  const char* path() const override { return m_resolved.c_str(); }
  // Relative paths are taken relative to the folder; absolute ones stay.
  void setBase(const char* folder) override {
    if (folder == nullptr || *folder == '\0' || (!m_raw.empty() && m_raw[0] == '/')) {
      m_resolved = m_raw;
      return;
    }
    std::string base(folder);
    if (base.back() != '/') base += '/';
    m_resolved = base + m_raw;
  }

 private:
  // Must stay declared before m_resolved, whose initializer copies it.
  std::string m_raw;
  std::string m_resolved;
};

}  // namespace

RefCountedPtr<configuration::SettingValue> HostSettings::getValue(const char* name, int kind) {
  SettingEntry entry;
  // A name stored with the other kind gives the same empty pointer as an unknown name.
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

bool HostSettings::find(const std::string& name, SettingEntry* entry) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_values.find(name);
  if (it == m_values.end()) return false;
  *entry = it->second;
  return true;
}

// Fills a local map and swaps it into *out only at the end, so a refused line leaves *out as it
// was.
bool HostSettings::parse(const std::string& path, const std::string& content,
                         std::map<std::string, SettingEntry>* out, std::string* error) {
  std::vector<TextLine> lines;
  if (!splitModelLines(path, content, &lines, error)) return false;
  std::map<std::string, SettingEntry> values;
  for (const TextLine& line : lines) {
    const std::string& t = line.text;
    const std::size_t space = t.find_first_of(" \t");
    const std::string kindWord = t.substr(0, space);
    int kind = 0;
    if (kindWord == "text") {
      kind = kSettingText;
    } else if (kindWord == "path") {
      kind = kSettingFilePath;
    } else {
      *error = locate(path, line.number, "setting kind must be 'text' or 'path', not " + echo(kindWord));
      return false;
    }
    // The first '=' splits the line, so a value may itself contain '=': "text a = b=c" gives name
    // "a" and value "b=c".
    const std::size_t equals = t.find('=');
    if (space == std::string::npos || equals == std::string::npos || equals < space) {
      *error = locate(path, line.number, "expected " + echo(kindWord + " <name> = <value>"));
      return false;
    }
    std::string name = t.substr(space, equals - space);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    std::string value = t.substr(equals + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
      *error = locate(path, line.number, "setting name must be one word");
      return false;
    }
    if (kind == kSettingFilePath && value.empty()) {
      *error = locate(path, line.number, "setting " + echo(name) + ": empty file path");
      return false;
    }
    // Names are shared by both kinds: "text a" and "path a" in one file collide.
    if (!values.emplace(name, SettingEntry{kind, value}).second) {
      *error = locate(path, line.number, "setting " + echo(name) + " is given twice");
      return false;
    }
  }
  out->swap(values);
  return true;
}

bool HostSettings::loadFile(const std::string& path, std::string* error) {
  std::string content;
  std::map<std::string, SettingEntry> values;
  if (!readModelFile(path, &content, error) || !parse(path, content, &values, error)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Reached only when the whole file parsed; settings the file doesn't name keep their values.
  for (auto& v : values) m_values[v.first] = v.second;
  return true;
}

}  // namespace host
}  // namespace vrx
