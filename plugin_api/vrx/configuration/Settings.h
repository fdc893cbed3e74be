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

/// Kinds passed to getValue.
constexpr int kSettingText = 3;
constexpr int kSettingFilePath = 8;

/// Settings the plugins read: the model folder (text, set by the host), and
/// the file paths of a model's datapool file and image file, relative to it.
constexpr const char kModelFolderSetting[] = "vrx.model.default.path";
constexpr const char kDatapoolFileSetting[] = "datapoolFile";
constexpr const char kImageFileSetting[] = "ImageFile";

/// A setting's value, of one of the kinds above.
class SettingValue : public InterfaceBase {
 public:
  ~SettingValue() override = default;
  /// kSettingText or kSettingFilePath.
  virtual int kind() const = 0;
};

/// A text setting's value.
class SettingText : public SettingValue {
 public:
  ~SettingText() override = default;
  /// The text; valid while the value is held.
  virtual const char* text() const = 0;
};

/// A file path setting's value.
class SettingPath : public SettingValue {
 public:
  ~SettingPath() override = default;
  /// The path, resolved against the base once setBase was called.
  virtual const char* path() const = 0;
  /// Resolves a relative path against `folder` (the model folder, usually).
  virtual void setBase(const char* folder) = 0;
};

/// The host's settings service; any thread.
class Settings : public InterfaceBase {
 public:
  /// The name it is registered and resolved by.
  static const char* catalogName() { return "vrx::configuration::Settings"; }
  ~Settings() override = default;

  virtual void reservedSlot1() {}  ///< Placeholder that keeps the later slots in place.
  virtual void reservedSlot2() {}  ///< Placeholder that keeps the later slots in place.
  /// A new value object for setting `name` of `kind`; empty when the setting
  /// is absent or of another kind.
  virtual RefCountedPtr<SettingValue> getValue(const char* name, int kind) = 0;
};

}  // namespace configuration
}  // namespace vrx

#endif
