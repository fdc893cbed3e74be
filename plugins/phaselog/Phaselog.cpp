/*
 * Builds phaselog's providers and stages on request and registers one factory function for each in
 * the catalog. The stage factories share a template that refuses an empty context, while the
 * provider factories construct unconditionally.
 */
#include "Phaselog.h"

namespace phaselog {

namespace {
using vrx::FactoryContext;
using vrx::InterfaceBase;
using vrx::RefCountedPtr;

// Stages check only the context; each resolves its optional log itself.
template <class StageClass>
RefCountedPtr<InterfaceBase> makeStage(const RefCountedPtr<FactoryContext>& context) {
  // The LoggingStage constructor dereferences the context in its initializer list, so an empty one
  // must be turned away before construction.
  if (!context.valid()) return RefCountedPtr<InterfaceBase>();
  return RefCountedPtr<InterfaceBase>(new StageClass(context));
}
}  // namespace

// Providers need nothing from the host and ignore the context, even an empty one.
RefCountedPtr<InterfaceBase> createEarlyStageProvider(const RefCountedPtr<FactoryContext>&) {
  return RefCountedPtr<InterfaceBase>(new EarlyStageProvider);
}

RefCountedPtr<InterfaceBase> createLateStageProvider(const RefCountedPtr<FactoryContext>&) {
  return RefCountedPtr<InterfaceBase>(new LateStageProvider);
}

RefCountedPtr<InterfaceBase> createPreparedStage(const RefCountedPtr<FactoryContext>& context) {
  return makeStage<PreparedStageImpl>(context);
}

RefCountedPtr<InterfaceBase> createEarlyStage(const RefCountedPtr<FactoryContext>& context) {
  return makeStage<EarlyStage>(context);
}

RefCountedPtr<InterfaceBase> createLateStage(const RefCountedPtr<FactoryContext>& context) {
  return makeStage<LateStage>(context);
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<vrx::model::StageProvider>(catalog, &createEarlyStageProvider);
  vrx::addFactory<vrx::model::StageProvider>(catalog, &createLateStageProvider);
  // Registered under the model's interface, whereas the next two use their own class.
  // PreparedStageImpl declares no catalogName, so the name it logs is the inherited one.
  vrx::addFactory<vrx::model::PreparedStage>(catalog, &createPreparedStage);
  // The catalogName strings of these two stages equal the stageName strings of their providers; a
  // rename has to change both.
  vrx::addFactory<EarlyStage>(catalog, &createEarlyStage);
  vrx::addFactory<LateStage>(catalog, &createLateStage);
}

}  // namespace phaselog
