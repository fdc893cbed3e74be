// The host's settings service and its values. `getValue` returns a new value
// object of the requested kind, or an empty holder when the setting is absent
// or of another kind. Values are counted; a file-path value resolved with
// `setBase` belongs to the caller that asked for it.
//
// Threads: any; values are the caller's own.
#ifndef VRX_CONFIGURATION_SETTINGS_H
#define VRX_CONFIGURATION_SETTINGS_H

#include "vrx/utils/smartptr/RefCountedPtr.h"

namespace vrx {
namespace configuration {

// Kinds passed to getValue.
constexpr int kSettingText = 3;
constexpr int kSettingFilePath = 8;

// Settings the plugins read: the model folder (text, set by the host), and
// the file paths of a model's datapool file and image file, relative to it.
constexpr const char kModelFolderSetting[] = "vrx.model.default.path";
constexpr const char kDatapoolFileSetting[] = "datapoolFile";
constexpr const char kImageFileSetting[] = "ImageFile";

class SettingValue : public InterfaceBase {
 public:
  ~SettingValue() override = default;
  virtual int kind() const = 0;
};

class SettingText : public SettingValue {
 public:
  ~SettingText() override = default;
  virtual const char* text() const = 0;
};

class SettingPath : public SettingValue {
 public:
  ~SettingPath() override = default;
  // The path, resolved against the base once setBase was called.
  virtual const char* path() const = 0;
  virtual void setBase(const char* folder) = 0;
};

class Settings : public InterfaceBase {
 public:
  static const char* catalogName() { return "vrx::configuration::Settings"; }
  ~Settings() override = default;

  virtual void reservedSlot1() {}
  virtual void reservedSlot2() {}
  virtual RefCountedPtr<SettingValue> getValue(const char* name, int kind) = 0;
};

}  // namespace configuration
}  // namespace vrx

#endif
