// The one grammar of item values, shared by the datapool file (an item's
// type and initial value) and the scenario (a value written from outside):
//
//   int <int32>            bool 0|1|true|false      text "<text>"
//   image                  intlist <int32>...        textlist ["<text>"...]
//
// Numbers follow the model files' number rule (ModelText.h). A datapool file
// may leave a value out (int and bool then start at 0, text empty); a
// scenario value is always given, and a scenario cannot write an image or a
// text list.
#ifndef VRX_HOST_ITEMVALUE_H
#define VRX_HOST_ITEMVALUE_H

#include <cstdint>
#include <string>
#include <vector>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/ModelText.h"

namespace vrx {
namespace host {

// A value of an item: its type and what that type holds.
struct ItemValue {
  int type = 0;  // a datapool::ItemType
  std::int32_t integer = 0;
  std::string text;
  std::vector<std::int32_t> integers;
  std::vector<std::string> texts;
};

struct ItemDefinition {
  datapool::ItemId id;
  ItemValue value;
};

// "int", "bool", ... for a datapool::ItemType ("?" for another number).
const char* itemTypeName(int type);
// The datapool::ItemType a type word names, 0 for none.
int itemTypeFromName(const std::string& name);

enum class ValueUse { kDefinition, kScenarioWrite };

// Reads `tokens` as a value of `type` for item `id`. False with `why` set
// ("item 3: 'x' is not a 32-bit integer") when they are not one.
bool parseItemValue(int type, datapool::ItemId id, const std::vector<Token>& tokens, ValueUse use, ItemValue* value,
                    std::string* why);

}  // namespace host
}  // namespace vrx

#endif
