// phaselog: two stage providers that place phaselog::EarlyStage and
// phaselog::LateStage into the model's stage sequence, those two stages, and
// an implementation of the standard prepared stage. Stages only log when they
// are loaded (made) and unloaded (destroyed).
#ifndef PHASELOG_PHASELOG_H
#define PHASELOG_PHASELOG_H

#include "vrx/diagnostic/Log.h"
#include "vrx/model/Stage.h"
#include "vrx/plugin/Catalog.h"
#include "vrx/plugin/FactoryContext.h"

namespace phaselog {

// Shared body of the three stages. The stage name is Self's catalog name.
// Holds the context for its whole life and the log when the host has one.
template <class Interface, class Self>
class LoggingStage : public Interface {
 public:
  explicit LoggingStage(const vrx::RefCountedPtr<vrx::FactoryContext>& context)
      : m_context(context), m_log(m_context->template resolve<vrx::diagnostic::Log>(true)) {
    if (m_log.valid()) m_log->log(vrx::diagnostic::kPluginLogLevel, " %s stage has been loaded", Self::catalogName());
  }
  ~LoggingStage() override {
    if (m_log.valid()) m_log->log(vrx::diagnostic::kPluginLogLevel, " %s stage has been unloaded", Self::catalogName());
  }

 private:
  vrx::RefCountedPtr<vrx::FactoryContext> m_context;
  vrx::RefCountedPtr<vrx::diagnostic::Log> m_log;
};

class PreparedStageImpl : public LoggingStage<vrx::model::PreparedStage, PreparedStageImpl> {
 public:
  using LoggingStage::LoggingStage;
};

class EarlyStage : public LoggingStage<vrx::model::Stage, EarlyStage> {
 public:
  static const char* catalogName() { return "phaselog::EarlyStage"; }
  using LoggingStage::LoggingStage;
};

class LateStage : public LoggingStage<vrx::model::Stage, LateStage> {
 public:
  static const char* catalogName() { return "phaselog::LateStage"; }
  using LoggingStage::LoggingStage;
};

class EarlyStageProvider : public vrx::model::StageProvider {
 public:
  const char* previousStage() const override { return "vrx::model::InitializedStage"; }
  const char* nextStage() const override { return "vrx::model::PreparedStage"; }
  const char* stageName() const override { return "phaselog::EarlyStage"; }
};

class LateStageProvider : public vrx::model::StageProvider {
 public:
  const char* previousStage() const override { return "vrx::model::LoadedStage"; }
  const char* nextStage() const override { return "vrx::model::RunningStage"; }
  const char* stageName() const override { return "phaselog::LateStage"; }
};

using Factory = vrx::RefCountedPtr<vrx::InterfaceBase>(const vrx::RefCountedPtr<vrx::FactoryContext>&);
Factory createEarlyStageProvider;
Factory createLateStageProvider;
Factory createPreparedStage;
Factory createEarlyStage;
Factory createLateStage;
void extendCatalog(vrx::Catalog* catalog);

}  // namespace phaselog

#endif
