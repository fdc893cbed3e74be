// Model stages. A stage object exists while its stage is loaded; the host
// makes it when the model enters the stage and releases it when it leaves.
// A stage provider names a stage of its own and the two standard stages it
// lies between.
//
// Threads: the host makes, asks and releases stage objects and providers on
// the main task.
#ifndef VRX_MODEL_STAGE_H
#define VRX_MODEL_STAGE_H

#include "vrx/utils/smartptr/RefCounted.h"

namespace vrx {
namespace model {

/// A stage object: alive while its stage is loaded.
class Stage : public InterfaceBase {
 public:
  ~Stage() override = default;
};

/// The object of the standard prepared stage.
class PreparedStage : public Stage {
 public:
  /// The name it is registered and resolved by.
  static const char* catalogName() { return "vrx::model::PreparedStage"; }
  ~PreparedStage() override = default;
};

/// Names a stage of its own and where it lies among the standard stages.
class StageProvider : public InterfaceBase {
 public:
  /// The name it is registered and resolved by.
  static const char* catalogName() { return "vrx::model::StageProvider"; }
  ~StageProvider() override = default;

  /// The standard stage the new stage follows.
  virtual const char* previousStage() const = 0;
  /// The standard stage the new stage comes before.
  virtual const char* nextStage() const = 0;
  /// The new stage's name; also the catalog name of its stage object.
  virtual const char* stageName() const = 0;
};

/// Names of the standard stages, in lifecycle order.
constexpr const char* kInitializedStage = "vrx::model::InitializedStage";
constexpr const char* kPreparedStage = "vrx::model::PreparedStage";
constexpr const char* kLoadedStage = "vrx::model::LoadedStage";
constexpr const char* kRunningStage = "vrx::model::RunningStage";

}  // namespace model
}  // namespace vrx

#endif
