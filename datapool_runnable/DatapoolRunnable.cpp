#include "DatapoolRunnable.h"

namespace vrx {

DatapoolRunnable::DatapoolRunnable(const RefCountedPtr<FactoryContext>& context,
                                   const RefCountedPtr<osal::MainTaskDispatcher>& dispatcher,
                                   const RefCountedPtr<datapool::Datapool>& datapool)
    : m_context(context), m_datapool(datapool), m_dispatcher(dispatcher) {
  m_changeTask.setExecuteDelegate(bind<&DatapoolRunnable::handleDatapoolChanges>(this));
}

void DatapoolRunnable::run() {
  if (!m_datapool.valid()) return;
  loadDatapool();
}

void DatapoolRunnable::stop() { m_datapool.reset(); }

RefCountedPtr<configuration::SettingPath> DatapoolRunnable::locateModelFile(const char* settingName) {
  using configuration::SettingPath;
  using configuration::SettingText;
  RefCountedPtr<configuration::Settings> settings = m_context->resolve<configuration::Settings>(true);
  if (!settings.valid()) return RefCountedPtr<SettingPath>();
  RefCountedPtr<SettingText> folder(settings->getValue("vrx.model.default.path", configuration::kSettingText));
  if (!folder.valid()) return RefCountedPtr<SettingPath>();
  RefCountedPtr<SettingPath> file(settings->getValue(settingName, configuration::kSettingFilePath));
  if (!file.valid()) return RefCountedPtr<SettingPath>();
  file->setBase(folder->text());
  return file;
}

void DatapoolRunnable::loadDatapool() {
  RefCountedPtr<configuration::SettingPath> file = locateModelFile("datapoolFile");
  if (!file.valid()) return;
  datapool::DatapoolLoader* loader = m_datapool->loader();  // before the path is asked for
  loader->load(file->path(), 0, 0);
  m_datapool->registerChangeHandler(bind<&DatapoolRunnable::onDatapoolChanged>(this));
  m_datapool->update();
  notifyAllItems();
}

void DatapoolRunnable::notifyAllItems() {
  datapool::ItemIdArray ids;
  if (!m_datapool->getItemIds(ids)) return;
  for (datapool::ItemId id : ids) {
    RefCountedPtr<datapool::DatapoolItem> item = m_datapool->getItem(datapool::ItemType::kAny, id);
    if (item.valid()) item->notify();
  }
}

int DatapoolRunnable::onDatapoolChanged() {
  // Empty only after the showcase's stop: nothing may be posted then.
  if (!m_dispatcher.valid()) return kNoDispatcher;
  return m_dispatcher->post(&m_changeTask, kChangeTaskPriority);
}

void DatapoolRunnable::handleDatapoolChanges() {
  if (!m_datapool.valid()) return;  // a pass still queued at stop
  datapool::ItemIdArray ids;
  m_datapool->update();
  if (!m_datapool->getChangedItemIds(ids)) return;
  for (datapool::ItemId id : ids) onItemChanged(id);
  m_datapool->commit();
  onChangesCommitted();
}

}  // namespace vrx
