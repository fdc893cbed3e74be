/*
 * Parses and writes the line-based text files of a model: plugins, settings, scenario and event
 * listeners, with datapool files handed on to DatapoolTable. The parsers build a local result and
 * hand it over only when the whole file is accepted, so a refused file leaves the caller's data as
 * it was. Scenarios take two passes: parseScenario checks the form and keeps written values as
 * text, then checkScenarioValues converts them once the item types are known. The writers quote
 * names where needed so that the matching parser reads them back.
 */
#include "vrx/host/ModelFiles.h"

#include <algorithm>
#include <cctype>

#include "vrx/configuration/Settings.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

// The hyphens at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12 digits. Upper-case digits are
// refused, so an identifier has a single spelling and can be compared as text.
bool isEventId(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Plugins keep their file order, and a name given twice is kept twice. The name may be quoted, the
// word plugin may not.
bool parseModelFile(const std::string& path, const std::string& content, ModelFile* model, std::string* error) {
  std::vector<TextLine> lines;
  if (!splitModelLines(path, content, &lines, error)) return false;
  ModelFile parsed;
  for (const TextLine& line : lines) {
    std::vector<Token> tokens;
    if (!tokenizeLine(path, line, &tokens, error)) return false;
    if (tokens.size() != 2 || tokens[0].text != "plugin" || tokens[0].quoted) {
      *error = locate(path, line.number, "expected 'plugin <name>'");
      return false;
    }
    if (parsed.plugins.size() >= kMaxPlugins) {
      *error = locate(path, line.number, "more than " + std::to_string(kMaxPlugins) + " plugins");
      return false;
    }
    parsed.plugins.push_back(tokens[1].text);
  }
  if (parsed.plugins.empty()) {
    *error = lineSafe(path) + ": names no plugin";
    return false;
  }
  *model = parsed;
  return true;
}

// Lines are cut by hand instead of tokenized, because a value runs to the end of the line and may
// hold blanks, quotes and further equals signs. For "text greeting = a = b" the name is "greeting"
// and the value "a = b".
bool parseSettingsFile(const std::string& path, const std::string& content,
                       std::map<std::string, SettingEntry>* settings, std::string* error) {
  std::vector<TextLine> lines;
  if (!splitModelLines(path, content, &lines, error)) return false;
  std::map<std::string, SettingEntry> values;
  for (const TextLine& line : lines) {
    const std::string& t = line.text;
    const std::size_t space = t.find_first_of(" \t");
    // Without a blank, the whole line becomes the kind word; a lone "text" passes the kind check
    // and is refused below for its missing parts.
    const std::string kindWord = t.substr(0, space);
    int kind = 0;
    if (kindWord == "text") {
      kind = configuration::kSettingText;
    } else if (kindWord == "path") {
      kind = configuration::kSettingFilePath;
    } else {
      *error = locate(path, line.number, "setting kind must be 'text' or 'path', not " + echo(kindWord));
      return false;
    }
    const std::size_t equals = t.find('=');
    if (space == std::string::npos || equals == std::string::npos || equals < space) {
      *error = locate(path, line.number, "expected " + echo(kindWord + " <name> = <value>"));
      return false;
    }
    std::string name = t.substr(space, equals - space);
    // If the name is all blanks, the search finds nothing and erase removes everything; the empty
    // name is then refused below.
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    std::string value = t.substr(equals + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
      *error = locate(path, line.number, "setting name must be one word");
      return false;
    }
    if (kind == configuration::kSettingFilePath && value.empty()) {
      *error = locate(path, line.number, "setting " + echo(name) + ": empty file path");
      return false;
    }
    // emplace never replaces an entry, so a repeated name is caught here, even when the two lines
    // differ in kind.
    if (!values.emplace(name, SettingEntry{kind, value}).second) {
      *error = locate(path, line.number, "setting " + echo(name) + " is given twice");
      return false;
    }
  }
  settings->swap(values);
  return true;
}

// Rewrites an error already made for this path. "m.cfg:12: some text" keeps "m.cfg:12" and loses
// the rest; an error with no line number after the path keeps just the path. The prefix is built
// with lineSafe and must match how the error was written, or the line number is lost too.
void hideOutsideInput(const std::string& path, const std::string& what, std::string* error) {
  // Keep the file and the line, drop what the line said.
  const std::string prefix = lineSafe(path) + ":";
  std::size_t digits = 0;
  if (error->compare(0, prefix.size(), prefix) == 0) {
    while (prefix.size() + digits < error->size() &&
           std::isdigit(static_cast<unsigned char>((*error)[prefix.size() + digits])))
      ++digits;
  }
  const std::string where = digits > 0 ? error->substr(0, prefix.size() + digits) : lineSafe(path);
  *error = where + ": not " + what + " line (not shown: the file lies outside the model folder)";
}

// Expands the table's compact rows into separate definitions, in file order, for callers that want
// a plain list.
bool parseDatapoolFile(const std::string& path, const std::string& content, std::vector<ItemDefinition>* items,
                       std::string* error, bool showInput) {
  DatapoolTable table;
  if (!table.parse(path, content, error, showInput)) return false;
  *items = table.definitions();
  return true;
}

// Stimuli come out sorted by time, whatever their order in the file. The duration line may stand
// anywhere, so stimuli are held against it only after the last line has been read.
bool parseScenario(const std::string& path, const std::string& content, Scenario* scenario, std::string* error) {
  std::vector<TextLine> lines;
  if (!splitModelLines(path, content, &lines, error)) return false;
  Scenario parsed;
  bool haveDuration = false;
  for (const TextLine& line : lines) {
    std::vector<Token> t;
    if (!tokenizeLine(path, line, &t, error)) return false;
    auto fail = [&](const std::string& message) {
      *error = locate(path, line.number, message);
      return false;
    };
    if (t[0].text == "duration" && !t[0].quoted) {
      if (t.size() != 2 || !parseUint64(t[1].text, &parsed.duration) || parsed.duration > kMaxDuration)
        return fail("expected 'duration <t>' with t at most " + std::to_string(kMaxDuration) +
                    (t.size() == 2 ? numberNote(t[1].text) : std::string()));
      if (haveDuration) return fail("duration is given twice");
      haveDuration = true;
      continue;
    }
    // The size test also guards the reads of t[1] and t[2] below.
    if (t[0].text != "at" || t[0].quoted || t.size() < 3) return fail("expected 'duration <t>' or 'at <t> set|event ...'");
    if (parsed.stimuli.size() >= kMaxStimuli) return fail("more than " + std::to_string(kMaxStimuli) + " stimuli");
    Stimulus s;
    s.line = line.number;
    if (!parseUint64(t[1].text, &s.time) || s.time > kMaxDuration) return fail(echo(t[1].text) + " is not a time" + numberNote(t[1].text));
    if (t[2].text == "set" && !t[2].quoted) {
      if (t.size() < 4 || t[3].quoted || !parseUint32(t[3].text, &s.item))
        return fail("expected 'at <t> set <id> <value>...'" + (t.size() < 4 ? std::string() : numberNote(t[3].text)));
      // At least four words are present here, so the unsigned subtraction cannot wrap.
      if (t.size() - 4 > kMaxListElements) return fail("more than " + std::to_string(kMaxListElements) + " values");
      // The item's type is not known yet, so the value words are joined back into text for
      // checkScenarioValues to split again. Quotes are put back, since a quoted 5 is a text and a
      // bare 5 an integer.
      for (std::size_t w = 4; w < t.size(); ++w) {
        if (w > 4) s.words += ' ';
        s.words += t[w].quoted ? quoteText(t[w].text) : t[w].text;
      }
    } else if (t[2].text == "event" && !t[2].quoted) {
      s.kind = Stimulus::kEvent;
      if (t.size() < 5) return fail("expected 'at <t> event <group> <event> [<int>...]'");
      s.group = t[3].text;
      s.event = t[4].text;
      if (!isEventId(s.group) || !isEventId(s.event))
        return fail("event identifiers are 36 characters: 8-4-4-4-12 lower-case hexadecimal groups");
      // As above, the size test before it keeps this subtraction from wrapping.
      if (t.size() - 5 > kMaxListElements) return fail("more than " + std::to_string(kMaxListElements) + " integers");
      for (std::size_t i = 5; i < t.size(); ++i) {
        std::int32_t v = 0;
        if (t[i].quoted || !parseInt32(t[i].text, &v)) return fail(echo(t[i].text) + " is not a 32-bit integer" + numberNote(t[i].text));
        s.integers.push_back(v);
      }
    } else {
      return fail("unknown stimulus " + echo(t[2].text) + " (set, event)");
    }
    parsed.stimuli.push_back(std::move(s));
  }
  // Runs before the sort, so the stimulus reported is the first offending one in file order. A
  // stimulus exactly at the duration is accepted.
  for (const Stimulus& s : parsed.stimuli) {
    if (s.time > parsed.duration) {
      *error = locate(path, s.line, "stimulus at " + std::to_string(s.time) + " lies after the end of the run (" +
                                        std::to_string(parsed.duration) + ")");
      return false;
    }
  }
  // Must be stable: stimuli with equal times keep their file order. Times 5, 2, 5 become 2, then
  // the first 5, then the last, so the later of two writes to one item stays later.
  std::stable_sort(parsed.stimuli.begin(), parsed.stimuli.end(),
                   [](const Stimulus& a, const Stimulus& b) { return a.time < b.time; });
  *scenario = std::move(parsed);
  return true;
}

// Writes a stimulus in the form parseScenario reads. The words of a set already carry their quotes
// and are copied as they are; an empty value leaves no trailing blank.
std::string scenarioLine(const Stimulus& s) {
  std::string line = "at " + std::to_string(s.time);
  if (s.kind == Stimulus::kSet) {
    line += " set " + std::to_string(s.item);
    if (!s.words.empty()) line += " " + s.words;
  } else {
    line += " event " + s.group + " " + s.event;
    for (std::int32_t v : s.integers) line += " " + std::to_string(v);
  }
  return line;
}

namespace {
// A name as one word of a model file: bare when it is printable ASCII that
// neither splits, quotes nor comments the line; else quoted.
std::string modelWord(const std::string& name) {
  // Bytes above 0x7F fail this test whether char is signed or not: they are either negative or too
  // large. An empty name needs quotes too, or the word would vanish from the line.
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > ' ' && c < 0x7F && c != '"' && c != '#';
  });
  return bare ? name : quoteText(name);
}
}  // namespace

// A name with a blank stays one word: my plugin is written as plugin "my plugin", which
// parseModelFile accepts.
std::string writeModelFile(const ModelFile& model) {
  std::string out;
  for (const std::string& name : model.plugins) out += "plugin " + modelWord(name) + "\n";
  return out;
}

// Tells a file from a bare name: "./x" and "libx.so" are files, "x" is not. A plain ".so" is not
// either, since something must precede the ending.
bool namesPluginFile(const std::string& name) {
  return name.find('/') != std::string::npos || (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0);
}

std::string writeListeners(const EventNames& listened) {
  std::string out;
  for (const auto& l : listened) out += modelWord(l.first) + " " + modelWord(l.second) + "\n";
  return out;
}

// Reads what writeListeners wrote. Names are taken as they come, quoted or bare, without the
// isEventId test; no lines at all give an empty list and success.
bool parseListeners(const std::string& path, const std::string& content, EventNames* listened, std::string* error) {
  std::vector<TextLine> lines;
  if (!splitModelLines(path, content, &lines, error)) return false;
  EventNames parsed;
  for (const TextLine& line : lines) {
    std::vector<Token> tokens;
    if (!tokenizeLine(path, line, &tokens, error)) return false;
    if (tokens.size() != 2) {
      *error = locate(path, line.number, "expected '<group> <event>'");
      return false;
    }
    parsed.emplace_back(tokens[0].text, tokens[1].text);
  }
  *listened = std::move(parsed);
  return true;
}

bool checkScenarioValues(const std::string& path, const DatapoolTable& items, bool haveDatapool, Scenario* scenario,
                         std::string* error) {
  return checkScenarioValues(
      path,
      [&items](datapool::ItemId id) {
        const DatapoolTable::Row* row = items.find(id);
        return row != nullptr ? static_cast<int>(row->type) : 0;
      },
      haveDatapool, scenario, error);
}

// Searches the list from the start for each written item, and the first definition with that
// identifier decides the type.
bool checkScenarioValues(const std::string& path, const std::vector<ItemDefinition>& items, bool haveDatapool,
                         Scenario* scenario, std::string* error) {
  return checkScenarioValues(
      path,
      [&items](datapool::ItemId id) {
        const auto it = std::find_if(items.begin(), items.end(), [id](const ItemDefinition& i) { return i.id == id; });
        return it != items.end() ? it->value.type : 0;
      },
      haveDatapool, scenario, error);
}

// The other two overloads only supply the type lookup, where 0 means no such item. Values are
// stored into the caller's stimuli one by one, so after a failure the earlier ones are already
// converted.
bool checkScenarioValues(const std::string& path, const ItemTypeOf& typeOf, bool haveDatapool, Scenario* scenario,
                         std::string* error) {
  for (Stimulus& s : scenario->stimuli) {
    // Events carry integers that parseScenario has already converted.
    if (s.kind != Stimulus::kSet) continue;
    const int type = typeOf(s.item);
    std::string why;
    if (type == 0) {
      why = haveDatapool ? "item " + std::to_string(s.item) + " is not in the datapool file"
                         : "the model has no datapoolFile setting to write item " + std::to_string(s.item) + " to";
    } else {
      std::vector<Token> tokens;
      // Both calls report through why, so the result of parseItemValue is not needed: it fills why
      // whenever it refuses.
      if (tokenize(s.words, &tokens, &why))
        parseItemValue(type, s.item, tokens, ValueUse::kScenarioWrite, &s.value, &why);
    }
    if (!why.empty()) {
      *error = locate(path, s.line, why);
      return false;
    }
  }
  return true;
}

}  // namespace host
}  // namespace vrx
