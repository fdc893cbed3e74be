// A text list that records every call made on it and on its window, for
// tests of the window writer. `window()` can be told to yield nothing.
#ifndef VRX_TESTS_RECORDINGLIST_H
#define VRX_TESTS_RECORDINGLIST_H

#include <string>
#include <vector>

#include "vrx/datapool/Datapool.h"

namespace vrx {
namespace test {

class RecordingList : public datapool::DatapoolList {
 public:
  class Window : public datapool::ListWindow {
   public:
    explicit Window(RecordingList* list) : m_list(list) {}
    void setRange(std::uint32_t first, std::uint32_t count) override {
      m_list->calls.push_back("setRange " + std::to_string(first) + " " + std::to_string(count));
    }
    RecordingList* m_list;
  };

  datapool::ItemId id() const override { return 0; }
  int type() const override { return datapool::ItemType::kTextList; }
  void notify() override {}
  std::uint32_t length() const override { return 0; }
  void setLength(std::uint32_t n) override { calls.push_back("setLength " + std::to_string(n)); }
  void setWindowed(bool w) override { calls.push_back(std::string("setWindowed ") + (w ? "1" : "0")); }
  RefCountedPtr<datapool::ListWindow> window() override {
    calls.push_back("window");
    return hasWindow ? RefCountedPtr<datapool::ListWindow>(new Window(this)) : RefCountedPtr<datapool::ListWindow>();
  }
  std::int32_t at(std::uint32_t) const override { return 0; }
  void setAt(std::uint32_t index, const void* value) override {
    rows.push_back(std::to_string(index) + "=" + *static_cast<const char* const*>(value));
  }
  void append(std::int32_t) override { calls.push_back("append"); }

  bool hasWindow = true;
  std::vector<std::string> calls;
  std::vector<std::string> rows;
};

}  // namespace test
}  // namespace vrx

#endif
