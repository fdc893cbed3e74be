// @NAME@: a stage provider that places the stage @NAME@::Stage between the
// Loaded and the Running stage, and that stage's object, which logs when the
// model enters and leaves it.
#include "vrx/diagnostic/Log.h"
#include "vrx/model/Stage.h"
#include "vrx/plugin/EntryPoints.h"

namespace @NAME@ {

using vrx::RefCountedPtr;

class Stage : public vrx::model::Stage {
 public:
  static const char* catalogName() { return "@NAME@::Stage"; }
  explicit Stage(const RefCountedPtr<vrx::diagnostic::Log>& log) : m_log(log) {
    if (m_log.valid()) m_log->log(vrx::diagnostic::kPluginLogLevel, "@NAME@: stage entered");
  }
  ~Stage() override {
    if (m_log.valid()) m_log->log(vrx::diagnostic::kPluginLogLevel, "@NAME@: stage left");
  }

 private:
  RefCountedPtr<vrx::diagnostic::Log> m_log;  // optional: the stage works without it
};

class Provider : public vrx::model::StageProvider {
 public:
  const char* previousStage() const override { return vrx::model::kLoadedStage; }
  const char* nextStage() const override { return vrx::model::kRunningStage; }
  const char* stageName() const override { return Stage::catalogName(); }
};

RefCountedPtr<vrx::InterfaceBase> createStage(const RefCountedPtr<vrx::FactoryContext>& context) {
  return RefCountedPtr<vrx::InterfaceBase>(new Stage(context->resolve<vrx::diagnostic::Log>(true)));
}

RefCountedPtr<vrx::InterfaceBase> createProvider(const RefCountedPtr<vrx::FactoryContext>&) {
  return RefCountedPtr<vrx::InterfaceBase>(new Provider);
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<vrx::model::StageProvider>(catalog, &createProvider);
  vrx::addFactory<Stage>(catalog, &createStage);
}

}  // namespace @NAME@

VRX_PLUGIN_ENTRY_POINTS(@NAME@::extendCatalog)
