/*
 * Turns the text of a plugin list and of a scenario into structures, and a scenario's raw words
 * into typed item values. Both parsers split the content into lines, tokenize each line and stop
 * at the first error, which locate ties to the path and line number. They build a local result and
 * hand it over only on success, so the caller's object is untouched by a failure. Values of a
 * "set" stimulus stay as text with their quoted flags until scenarioValue is given the item's
 * type, because the scenario text does not carry it.
 */
#include "vrx/host/ModelFiles.h"

#include <algorithm>

#include "vrx/host/HostDatapool.h"
#include "vrx/host/ModelText.h"

namespace vrx {
namespace host {

namespace {
// Accepts only the 8-4-4-4-12 form: the hyphens sit at indexes 8, 13, 18 and 23, and upper-case
// hexadecimal digits are refused.
bool isEventId(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

bool parseModelFile(const std::string& path, const std::string& content, ModelFile* model, std::string* error) {
  std::vector<TextLine> lines;
  if (!splitModelLines(path, content, &lines, error)) return false;
  ModelFile parsed;
  for (const TextLine& line : lines) {
    std::vector<std::string> tokens;
    std::vector<bool> quoted;
    if (!tokenizeLine(path, line, &tokens, &quoted, error)) return false;
    // The count is tested first, so the first token is read only when it exists. The keyword must
    // be unquoted, while the plugin name may be quoted or not.
    if (tokens.size() != 2 || tokens[0] != "plugin" || quoted[0]) {
      *error = locate(path, line.number, "expected 'plugin <name>'");
      return false;
    }
    // Tested before the push, so exactly kMaxPlugins names still pass and the next one fails.
    if (parsed.plugins.size() >= kMaxPlugins) {
      *error = locate(path, line.number, "more than " + std::to_string(kMaxPlugins) + " plugins");
      return false;
    }
    parsed.plugins.push_back(tokens[1]);
  }
  if (parsed.plugins.empty()) {
    *error = path + ": names no plugin";
    return false;
  }
  *model = parsed;
  return true;
}

bool parseScenario(const std::string& path, const std::string& content, Scenario* scenario, std::string* error) {
  std::vector<TextLine> lines;
  if (!splitModelLines(path, content, &lines, error)) return false;
  Scenario parsed;
  bool haveDuration = false;
  for (const TextLine& line : lines) {
    std::vector<std::string> t;
    std::vector<bool> q;
    if (!tokenizeLine(path, line, &t, &q, error)) return false;
    // Returns false so that a caller can report and leave in one statement; it captures the
    // current line for the location.
    auto fail = [&](const std::string& message) {
      *error = locate(path, line.number, message);
      return false;
    };
    if (t[0] == "duration" && !q[0]) {
      if (t.size() != 2 || !parseUint64(t[1], &parsed.duration) || parsed.duration > kMaxDuration)
        return fail("expected 'duration <t>' with t at most " + std::to_string(kMaxDuration));
      // A second duration has already overwritten parsed.duration here, which does no harm because
      // the whole result is dropped.
      if (haveDuration) return fail("duration is given twice");
      haveDuration = true;
      continue;
    }
    if (t[0] != "at" || q[0] || t.size() < 3) return fail("expected 'duration <t>' or 'at <t> set|event ...'");
    if (parsed.stimuli.size() >= kMaxStimuli) return fail("more than " + std::to_string(kMaxStimuli) + " stimuli");
    Stimulus s;
    s.line = line.number;
    if (!parseUint64(t[1], &s.time) || s.time > kMaxDuration) return fail(echo(t[1]) + " is not a time");
    if (t[2] == "set") {
      // Four tokens are enough, so "at 5 set 12" yields an empty value list; whether that fits is
      // decided in scenarioValue.
      if (t.size() < 4 || q[3] || !parseUint32(t[3], &s.item)) return fail("expected 'at <t> set <id> <value>...'");
      if (t.size() - 4 > kMaxListElements) return fail("more than " + std::to_string(kMaxListElements) + " values");
      // The two ranges start at the same token, which keeps values[i] and quoted[i] paired: "at 5
      // set 12 1 2" gives two entries in each.
      s.values.assign(t.begin() + 4, t.end());
      s.quoted.assign(q.begin() + 4, q.end());
    } else if (t[2] == "event") {
      s.kind = Stimulus::kEvent;
      if (t.size() < 5) return fail("expected 'at <t> event <group> <event> [<int>...]'");
      s.group = t[3];
      s.event = t[4];
      if (!isEventId(s.group) || !isEventId(s.event))
        return fail("event identifiers are 36 characters: 8-4-4-4-12 lower-case hexadecimal groups");
      if (t.size() - 5 > kMaxListElements) return fail("more than " + std::to_string(kMaxListElements) + " integers");
      for (std::size_t i = 5; i < t.size(); ++i) {
        std::int32_t v = 0;
        if (q[i] || !parseInt32(t[i], &v)) return fail(echo(t[i]) + " is not a 32-bit integer");
        s.integers.push_back(v);
      }
    } else {
      return fail("unknown stimulus " + echo(t[2]) + " (set, event)");
    }
    parsed.stimuli.push_back(std::move(s));
  }
  // Waits until every line is read, because the duration line may follow the stimuli it limits.
  // Running before the sort, it reports the first offender in file order. A stimulus exactly at
  // the duration is allowed.
  for (const Stimulus& s : parsed.stimuli) {
    if (s.time > parsed.duration) {
      *error = locate(path, s.line, "stimulus at " + std::to_string(s.time) + " lies after the end of the run (" +
                                        std::to_string(parsed.duration) + ")");
      return false;
    }
  }
  std::stable_sort(parsed.stimuli.begin(), parsed.stimuli.end(),
                   [](const Stimulus& a, const Stimulus& b) { return a.time < b.time; });
  *scenario = std::move(parsed);
  return true;
}

// Sets the type before checking, so a failed call can leave value partly filled; use it only when
// the result is true.
bool scenarioValue(const Stimulus& s, int type, ItemValue* value, std::string* why) {
  value->type = type;
  const std::size_t n = s.values.size();
  switch (type) {
    case datapool::ItemType::kInteger:
      if (n != 1 || s.quoted[0] || !parseInt32(s.values[0], &value->integer)) {
        *why = "item " + std::to_string(s.item) + " is an int: one 32-bit integer expected";
        return false;
      }
      return true;
    case datapool::ItemType::kBoolean:
      if (n == 1 && !s.quoted[0] && (s.values[0] == "1" || s.values[0] == "true")) value->integer = 1;
      else if (n == 1 && !s.quoted[0] && (s.values[0] == "0" || s.values[0] == "false")) value->integer = 0;
      else {
        *why = "item " + std::to_string(s.item) + " is a bool: 0, 1, true or false expected";
        return false;
      }
      return true;
    case datapool::ItemType::kText:
      // The quotes are required, so a bare word or number is not taken as text.
      if (n != 1 || !s.quoted[0]) {
        *why = "item " + std::to_string(s.item) + " is a text: one quoted text expected";
        return false;
      }
      value->text = s.values[0];
      return true;
    case datapool::ItemType::kIntegerList:
      // Elements are appended, so the caller must pass a value whose list is empty. No elements at
      // all is valid and gives an empty list.
      for (std::size_t i = 0; i < n; ++i) {
        std::int32_t v = 0;
        if (s.quoted[i] || !parseInt32(s.values[i], &v)) {
          *why = "item " + std::to_string(s.item) + " is an intlist: " + echo(s.values[i]) + " is not a 32-bit integer";
          return false;
        }
        value->integers.push_back(v);
      }
      return true;
    default:
      *why = "item " + std::to_string(s.item) + " is a " + itemTypeName(type) + ", which a scenario cannot write";
      return false;
  }
}

}  // namespace host
}  // namespace vrx
