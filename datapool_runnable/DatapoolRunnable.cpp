#include "DatapoolRunnable.h"

#include <thread>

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
  RefCountedPtr<SettingText> folder(settings->getValue(configuration::kModelFolderSetting, configuration::kSettingText));
  if (!folder.valid()) return RefCountedPtr<SettingPath>();
  RefCountedPtr<SettingPath> file(settings->getValue(settingName, configuration::kSettingFilePath));
  if (!file.valid()) return RefCountedPtr<SettingPath>();
  file->setBase(folder->text());
  return file;
}

void DatapoolRunnable::loadDatapool() {
  RefCountedPtr<configuration::SettingPath> file = locateModelFile(configuration::kDatapoolFileSetting);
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
  // Entering and leaving are single atomic steps on the gate word, ordered
  // with closeNotificationGate's: either this call entered before the gate
  // closed (and stop waits for it to leave) or it sees the gate closed and
  // touches nothing.
  if ((m_gate.fetch_add(1, std::memory_order_acq_rel) & kGateClosed) != 0) {
    m_gate.fetch_sub(1, std::memory_order_release);
    return kNoDispatcher;
  }
  const int posted = m_dispatcher.valid() ? m_dispatcher->post(&m_changeTask, kChangeTaskPriority) : kNoDispatcher;
  m_gate.fetch_sub(1, std::memory_order_release);
  return posted;
}

void DatapoolRunnable::closeNotificationGate() {
  m_gate.fetch_or(kGateClosed, std::memory_order_acq_rel);
  // A notification inside the gate only posts; the wait is that long.
  while ((m_gate.load(std::memory_order_acquire) & ~kGateClosed) != 0) std::this_thread::yield();
}

void DatapoolRunnable::handleDatapoolChanges() {
  // A pass still queued, or started, when stop began.
  if (gateClosed() || !m_datapool.valid()) return;
  datapool::ItemIdArray ids;
  m_datapool->update();
  if (!m_datapool->getChangedItemIds(ids)) return;
  for (datapool::ItemId id : ids) onItemChanged(id);
  m_datapool->commit();
  onChangesCommitted();
}

}  // namespace vrx
