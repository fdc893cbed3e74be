// GoogleMock doubles of the host services, for tests that check the order of
// calls a plugin makes. They are counted objects like the real services.
#ifndef VRX_TESTS_MOCKS_H
#define VRX_TESTS_MOCKS_H

#include <gmock/gmock.h>

#include "vrx/configuration/Settings.h"
#include "vrx/datapool/Datapool.h"
#include "vrx/osal/MainTaskDispatcher.h"

namespace vrx {
namespace test {

// GoogleMock verifies expectations when the mock is destroyed, so the last counted reference must
// be dropped before the test ends. A call without an expectation or default action returns a
// default value: false, null or an empty pointer.
class MockDatapool : public datapool::Datapool {
 public:
  // A raw pointer carries no reference, so a test that returns a loader here must keep it alive
  // itself.
  MOCK_METHOD(datapool::DatapoolLoader*, loader, (), (override));
  MOCK_METHOD(bool, commit, (), (override));
  MOCK_METHOD(bool, update, (), (override));
  MOCK_METHOD(bool, getItemIds, (datapool::ItemIdArray&), (override));
  MOCK_METHOD(bool, getChangedItemIds, (datapool::ItemIdArray&), (override));
  MOCK_METHOD(bool, registerChangeHandler, (const Delegate<int()>&), (override));
  MOCK_METHOD(RefCountedPtr<datapool::DatapoolItem>, getItem, (int, datapool::ItemId), (override));
};

class MockLoader : public datapool::DatapoolLoader {
 public:
  MOCK_METHOD(bool, load, (const char*, int, int), (override));
};

class MockDispatcher : public osal::MainTaskDispatcher {
 public:
  // Returns 0 unless the test sets an action, so a test that depends on another result must say
  // so.
  MOCK_METHOD(int, post, (osal::MainTask*, int), (override));
  MOCK_METHOD(int, postDelayed, (osal::MainTask*, std::uint32_t, int), (override));
  MOCK_METHOD(bool, remove, (osal::MainTask*), (override));
  MOCK_METHOD(void, sync, (), (override));
};

class MockSettings : public configuration::Settings {
 public:
  MOCK_METHOD(RefCountedPtr<configuration::SettingValue>, getValue, (const char*, int), (override));
};

class MockPath : public configuration::SettingPath {
 public:
  // Fixed rather than mocked, so code that checks the kind before using the value needs no
  // expectation for it.
  int kind() const override { return configuration::kSettingFilePath; }
  // Null unless the test sets an action. The `const` qualifier is needed for this to override the
  // const base method.
  MOCK_METHOD(const char*, path, (), (const, override));
  MOCK_METHOD(void, setBase, (const char*), (override));
};

class MockText : public configuration::SettingText {
 public:
  int kind() const override { return configuration::kSettingText; }
  MOCK_METHOD(const char*, text, (), (const, override));
};

// An item that counts its notifications.
class CountingItem : public datapool::DatapoolItem {
 public:
  // The id is whatever the test passes in; the type is integer for every instance.
  explicit CountingItem(datapool::ItemId id) : m_id(id) {}
  datapool::ItemId id() const override { return m_id; }
  int type() const override { return datapool::ItemType::kInteger; }
  // A plain int, not an atomic, so notifications must not arrive from several threads at once.
  void notify() override { ++notified; }
  datapool::ItemId m_id;
  int notified = 0;
};

}  // namespace test
}  // namespace vrx

#endif
