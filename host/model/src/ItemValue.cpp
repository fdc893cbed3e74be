/*
 * Maps item types to their words in model files and turns the words of a value into a typed
 * ItemValue. The same parser serves datapool definitions and scenario writes, and the use decides
 * what is allowed: a definition may leave its value out, a write may not set images or text lists.
 * Callers split the line first and pass just the value's tokens.
 */
#include "vrx/host/ItemValue.h"

#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

namespace ItemType = datapool::ItemType;

const char* itemTypeName(int type) {
  switch (type) {
    case ItemType::kInteger: return "int";
    case ItemType::kBoolean: return "bool";
    case ItemType::kText: return "text";
    case ItemType::kImageReference: return "image";
    case ItemType::kIntegerList: return "intlist";
    case ItemType::kTextList: return "textlist";
    default: return "?";
  }
}

// Compares against itemTypeName, so both directions share one set of words. 0 stands for an
// unknown word, and callers test for it.
int itemTypeFromName(const std::string& name) {
  for (int t : {ItemType::kInteger, ItemType::kBoolean, ItemType::kText, ItemType::kImageReference,
                ItemType::kIntegerList, ItemType::kTextList}) {
    if (name == itemTypeName(t)) return t;
  }
  return 0;
}

// *value is assigned only on success; a refusal leaves it alone and puts a message naming the item
// in *why.
bool parseItemValue(int type, datapool::ItemId id, const std::vector<Token>& tokens, ValueUse use, ItemValue* value,
                    std::string* why) {
  const bool definition = use == ValueUse::kDefinition;
  auto fail = [&](const std::string& message) {
    *why = "item " + std::to_string(id) + ": " + message;
    return false;
  };
  ItemValue v;
  v.type = type;
  const std::size_t n = tokens.size();
  switch (type) {
    case ItemType::kInteger:
      // Without a token, a definition keeps the integer that a new ItemValue starts with; a
      // scenario write must say what it writes.
      if (n > 1 || (n == 0 && !definition)) return fail("an int takes one 32-bit integer");
      if (n == 1 && (tokens[0].quoted || !parseInt32(tokens[0].text, &v.integer)))
        return fail(echo(tokens[0].text) + " is not a 32-bit integer" + numberNote(tokens[0].text));
      break;
    case ItemType::kBoolean:
      if (n > 1 || (n == 0 && !definition)) return fail("a bool takes one of 0, 1, true, false");
      if (n == 1) {
        const std::string& t = tokens[0].text;
        // Quoting matters: true is a boolean, "true" in quotes is refused.
        if (!tokens[0].quoted && (t == "1" || t == "true")) v.integer = 1;
        else if (!tokens[0].quoted && (t == "0" || t == "false")) v.integer = 0;
        else return fail(echo(t) + " is not a boolean (0, 1, true, false)");
      }
      break;
    case ItemType::kText:
      if (n > 1 || (n == 0 && !definition) || (n == 1 && !tokens[0].quoted)) return fail("a text takes one quoted value");
      if (n == 1) v.text = tokens[0].text;
      break;
    case ItemType::kImageReference:
      if (!definition) return fail("a scenario cannot write an image");
      if (n != 0) return fail("an image takes no value");
      break;
    case ItemType::kIntegerList:
      // Checked before memory is reserved for the elements. No tokens at all is valid in both uses
      // and gives an empty list.
      if (n > kMaxListElements) return fail("list longer than " + std::to_string(kMaxListElements));
      v.integers.reserve(n);
      for (const Token& t : tokens) {
        std::int32_t element = 0;
        if (t.quoted || !parseInt32(t.text, &element)) return fail(echo(t.text) + " is not a 32-bit integer" + numberNote(t.text));
        v.integers.push_back(element);
      }
      break;
    case ItemType::kTextList:
      if (!definition) return fail("a scenario cannot write a textlist");
      if (n > kMaxListElements) return fail("list longer than " + std::to_string(kMaxListElements));
      for (const Token& t : tokens) {
        if (!t.quoted) return fail("list texts must be quoted: " + echo(t.text));
        v.texts.push_back(t.text);
      }
      break;
    default:
      return fail("has no type");
  }
  *value = std::move(v);
  return true;
}

}  // namespace host
}  // namespace vrx
