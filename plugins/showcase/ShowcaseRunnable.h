// showcase: an application-interaction demo built on DatapoolRunnable.
//  - mirrors item 12 into item 11 and keeps the 999-row window of list 18
//    filled from items 19 (first row) and 20 (row count);
//  - answers the event 3fb0949e-... of its group with 12ec2e58-..., carrying
//    the same integer;
//  - every 500 time units on the main task: advances the frame counter,
//    publishes it (items 16, 17, 13), the "ImageFile" image (item 14) and a
//    zooming Mandelbrot frame (item 15), commits and re-posts itself.
//
// Ownership: the runnable is one host block (palette included) holding
// counted references to its services; its tasks, its listener delegate and
// its two providers point at it as plain pointers, so it must outlive their
// registrations. `stop` withdraws the listener and both tasks.
//
// Threads: onEvent runs on the event queue's thread and touches only the
// event queue; everything else that touches the datapool runs on the main
// task. No locks.
//
// A second `run` while running does nothing (the resourcer is held); `run`
// after `stop` does nothing (the datapool is gone). A second `stop` only
// repeats the listener removal, which then finds nothing.
#ifndef SHOWCASE_SHOWCASERUNNABLE_H
#define SHOWCASE_SHOWCASERUNNABLE_H

#include "DatapoolRunnable.h"
#include "ImageResources.h"
#include "vrx/eventsystem/global/EventQueue.h"
#include "vrx/plugin/Catalog.h"
#include "vrx/resourcer/Resourcer.h"

namespace showcase {

constexpr const char* kGroupId = "d9eb3fc6-b9f6-4ff0-a46b-7c318b5dc719";
constexpr const char* kListenedEventId = "3fb0949e-e8bb-4761-9442-498412daa5c9";
constexpr const char* kReplyEventId = "12ec2e58-1634-4462-857d-218bbdbee673";
constexpr std::uint32_t kTickInterval = 500;
constexpr int kTickPriority = vrx::osal::kPluginTaskPriority;
constexpr int kResourceCategory = 39;
constexpr std::uint32_t kListRows = 999;

class ShowcaseRunnable : public vrx::DatapoolRunnable {
 public:
  ShowcaseRunnable(const RefCountedPtr<vrx::FactoryContext>& context,
                   const RefCountedPtr<vrx::osal::MainTaskDispatcher>& dispatcher,
                   const RefCountedPtr<vrx::datapool::Datapool>& datapool,
                   const RefCountedPtr<vrx::eventsystem::global::EventQueue>& eventQueue);
  ~ShowcaseRunnable() override = default;

  void run() override;
  void stop() override;
  void onItemChanged(vrx::datapool::ItemId id) override;
  void onChangesCommitted() override;

  void onEvent(RefCountedPtr<vrx::eventsystem::global::Event> event);
  void onAnimationTick();

  std::uint32_t frameCount() const { return m_frameCount; }
  ResourceTypeId memImageId() const { return m_memImageId; }
  ResourceTypeId mandelbrotImageId() const { return m_mandelbrotImageId; }
  vrx::osal::MainTask* tickTask() { return &m_tickTask; }
  vrx::osal::MainTask* changeTask() { return &m_changeTask; }

 private:
  void fillListWindow();
  void publishFrameParity();
  void publishFrameCount();
  void publishFrameCountText();
  void ensureImageResources();
  void publishFileImage();
  void publishMandelbrotImage();

  RefCountedPtr<vrx::eventsystem::global::EventQueue> m_eventQueue;
  vrx::DelegateTask m_tickTask;
  RefCountedPtr<vrx::resourcer::Resourcer> m_resourcer;
  RefCountedPtr<vrx::configuration::SettingPath> m_imageFilePath;
  MandelbrotImageProvider m_mandelbrotProvider;
  ResourceTypeId m_memImageId;
  ResourceTypeId m_mandelbrotImageId;
  PaletteImageProvider m_paletteProvider;
  std::uint32_t m_frameCount;
};

RefCountedPtr<vrx::InterfaceBase> createShowcaseRunnable(const RefCountedPtr<vrx::FactoryContext>& context);
void extendCatalog(vrx::Catalog* catalog);

}  // namespace showcase

#endif
