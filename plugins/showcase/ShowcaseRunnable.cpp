#include "ShowcaseRunnable.h"

#include <cstdio>

#include "ListWindowWriter.h"
#include "vrx/resourcer/ImageRef.h"

namespace showcase {

using vrx::datapool::DatapoolList;
using vrx::datapool::DatapoolValue;
using vrx::eventsystem::global::Event;
using vrx::eventsystem::global::EventId;
using vrx::eventsystem::global::EventParameter;
using vrx::eventsystem::global::kIntegerParameter;
using vrx::resourcer::ImageRef;
namespace ItemType = vrx::datapool::ItemType;

ShowcaseRunnable::ShowcaseRunnable(const RefCountedPtr<vrx::FactoryContext>& context,
                                   const RefCountedPtr<vrx::osal::MainTaskDispatcher>& dispatcher,
                                   const RefCountedPtr<vrx::datapool::Datapool>& datapool,
                                   const RefCountedPtr<vrx::eventsystem::global::EventQueue>& eventQueue)
    : DatapoolRunnable(context, dispatcher, datapool), m_eventQueue(eventQueue), m_frameCount(0) {
  m_tickTask.setExecuteDelegate(vrx::bind<&ShowcaseRunnable::onAnimationTick>(this));
}

void ShowcaseRunnable::run() {
  if (!m_datapool.valid() || m_resourcer.valid()) return;  // stopped, or already running
  m_resourcer = m_context->resolve<vrx::resourcer::Resourcer>(true);
  if (!m_resourcer.valid()) return;
  m_imageFilePath = locateModelFile(vrx::configuration::kImageFileSetting);
  loadDatapool();
  const EventId group = kGroupId;
  const EventId event = kListenedEventId;
  m_eventQueue->addListener(vrx::eventsystem::global::kAddListenerMode, group, event, this, vrx::bind<&ShowcaseRunnable::onEvent>(this));
  m_dispatcher->postDelayed(&m_tickTask, kTickInterval, kTickPriority);
}

void ShowcaseRunnable::stop() {
  const EventId group = kGroupId;
  const EventId event = kListenedEventId;
  m_eventQueue->removeListener(vrx::eventsystem::global::kRemoveListenerMode, group, event, this);
  // stop may run on a host thread while the main task runs a pass or a tick.
  // With the gate closed no notification posts any more and a task that
  // starts returns at once without re-posting. The first sync waits for a
  // task that started before (it may re-post itself); the removals then find
  // whatever is queued, and the second sync waits for a task that the main
  // task took in between, so that nothing of this runnable is queued or
  // running when the holders are emptied.
  closeNotificationGate();
  if (m_dispatcher.valid()) {
    m_dispatcher->sync();
    m_dispatcher->remove(&m_changeTask);
    m_dispatcher->remove(&m_tickTask);
    m_dispatcher->sync();
    m_dispatcher.reset();
  }
  m_datapool.reset();
  m_resourcer.reset();
}

void ShowcaseRunnable::onItemChanged(vrx::datapool::ItemId id) {
  if (id == 12) {
    std::int32_t value = 0;
    RefCountedPtr<DatapoolValue> source(m_datapool->getItem(ItemType::kInteger, 12));
    if (source.valid()) source->get(&value);
    RefCountedPtr<DatapoolValue> mirror(m_datapool->getItem(ItemType::kInteger, 11));
    if (mirror.valid()) mirror->set(&value);
  } else if (id > 18 && id <= 20) {
    fillListWindow();
  }
}

void ShowcaseRunnable::onChangesCommitted() { m_eventQueue->signal(); }

// Unlike rowfeed: the row count is required, the total is fixed.
void ShowcaseRunnable::fillListWindow() {
  std::uint32_t first = 0;
  RefCountedPtr<DatapoolValue> firstItem(m_datapool->getItem(ItemType::kInteger, 19));
  if (firstItem.valid()) firstItem->get(&first);
  RefCountedPtr<DatapoolValue> countItem(m_datapool->getItem(ItemType::kInteger, 20));
  if (!countItem.valid()) return;
  RefCountedPtr<DatapoolList> list(m_datapool->getItem(ItemType::kTextList, 18));
  if (!list.valid()) return;
  rowfeed::writeListWindow(list, first, static_cast<std::uint32_t>(countItem->value()), kListRows);
}

void ShowcaseRunnable::onEvent(RefCountedPtr<Event> event) {
  if (!event.valid() || event->parameterCount() == 0) return;
  RefCountedPtr<EventParameter> received = event->getParameter(kIntegerParameter, 0);
  if (!received.valid()) return;
  std::int32_t value = received->getInteger();
  const EventId group = kGroupId;
  const EventId replyId = kReplyEventId;
  RefCountedPtr<Event> reply = m_eventQueue->createEvent(group, replyId);
  if (!reply.valid()) return;
  RefCountedPtr<EventParameter> parameter = reply->parameter(kIntegerParameter);
  // A reply that cannot carry the integer would tell its listeners a wrong
  // value; it is not sent.
  if (!parameter.valid()) return;
  parameter->setInteger(&value);
  m_eventQueue->sendEvent(reply, vrx::eventsystem::global::kSendMode);
}

void ShowcaseRunnable::onAnimationTick() {
  // Started after stop began, or run by a host that kept a withdrawn task:
  // stop may be emptying the holders, so they are not even looked at.
  if (gateClosed()) return;
  ensureImageResources();
  ++m_frameCount;
  publishFrameParity();
  publishFrameCount();
  publishFrameCountText();
  publishFileImage();
  publishMandelbrotImage();
  m_datapool->commit();
  m_dispatcher->postDelayed(&m_tickTask, kTickInterval, kTickPriority);
}

void ShowcaseRunnable::publishFrameParity() {
  RefCountedPtr<DatapoolValue> item(m_datapool->getItem(ItemType::kBoolean, 13));
  const std::uint8_t odd = (m_frameCount % 2u) != 0 ? 1 : 0;
  if (item.valid()) item->set(&odd);
}

void ShowcaseRunnable::publishFrameCount() {
  RefCountedPtr<DatapoolValue> item(m_datapool->getItem(ItemType::kInteger, 16));
  const std::int32_t count = static_cast<std::int32_t>(m_frameCount);
  if (item.valid()) item->set(&count);
}

void ShowcaseRunnable::publishFrameCountText() {
  char text[16];  // "0x" and at most eight digits
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(m_frameCount));
  RefCountedPtr<DatapoolValue> item(m_datapool->getItem(ItemType::kText, 17));
  const char* value = text;
  if (item.valid()) item->set(&value);
}

void ShowcaseRunnable::ensureImageResources() {
  if (!m_resourcer.valid() || !m_resourcer->isReady()) return;
  if (m_memImageId.valid() && m_mandelbrotImageId.valid()) return;
  m_memImageId = m_resourcer->lookupType("mem_image");
  if (!m_memImageId.valid()) return;
  m_paletteProvider.setImageType(m_memImageId);
  m_resourcer->registerType(kResourceCategory, "mandelbrot_image");
  m_mandelbrotImageId = m_resourcer->lookupType("mandelbrot_image");
  if (m_mandelbrotImageId.valid()) m_resourcer->registerConverter(&m_paletteProvider, m_mandelbrotImageId, m_memImageId);
}

void ShowcaseRunnable::publishFileImage() {
  if (!m_imageFilePath.valid() || !m_resourcer.valid()) return;
  const ResourceTypeId type = m_resourcer->lookupType("image");
  ImageRef ref(m_resourcer->createHandle(kResourceCategory, vrx::resourcer::kHandleForHostImage, type), m_resourcer.raw());
  RefCountedPtr<vrx::resourcer::Image> image = ref.getImage();
  if (image.valid()) image->setFilePath(m_imageFilePath->path());
  RefCountedPtr<DatapoolValue> item(m_datapool->getItem(ItemType::kImageReference, 14));
  if (item.valid()) item->set(&ref);
}

void ShowcaseRunnable::publishMandelbrotImage() {
  if (!m_mandelbrotImageId.valid() || !m_resourcer.valid()) return;
  ImageRef ref(m_resourcer->createHandle(kResourceCategory, vrx::resourcer::kHandleForContent, ResourceTypeId()), m_resourcer.raw());
  {
    // After setContent the resourcer holds the only reference to the frame.
    RefCountedPtr<Resource> frame(m_mandelbrotProvider.createFrame(m_mandelbrotImageId, m_frameCount));
    ref.setContent(frame);
  }
  RefCountedPtr<DatapoolValue> item(m_datapool->getItem(ItemType::kImageReference, 15));
  if (item.valid()) item->set(&ref);
}

RefCountedPtr<vrx::InterfaceBase> createShowcaseRunnable(const RefCountedPtr<vrx::FactoryContext>& context) {
  if (!context.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  RefCountedPtr<vrx::osal::MainTaskDispatcher> dispatcher = context->resolve<vrx::osal::MainTaskDispatcher>(true);
  if (!dispatcher.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  RefCountedPtr<vrx::datapool::Datapool> datapool = context->resolve<vrx::datapool::Datapool>(true);
  if (!datapool.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  RefCountedPtr<vrx::eventsystem::global::EventQueue> eventQueue =
      context->resolve<vrx::eventsystem::global::EventQueue>(true);
  if (!eventQueue.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  return RefCountedPtr<vrx::InterfaceBase>(new ShowcaseRunnable(context, dispatcher, datapool, eventQueue));
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<vrx::launcher::Runnable>(catalog, &createShowcaseRunnable);
}

}  // namespace showcase
