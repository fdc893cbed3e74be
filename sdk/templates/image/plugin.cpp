// @NAME@: a runnable that publishes a generated image every 100 ms: a bar of
// 16 x 4 pixels in image item 1 of the model's datapool, one more column
// filled at each tick (empty again after the sixteenth).
//
// It is built on the SDK's DatapoolRunnable, whose `run` loads the datapool
// file the "datapoolFile" setting names.
#include <cstdint>
#include <new>

#include "DatapoolRunnable.h"
#include "vrx/plugin/EntryPoints.h"
#include "vrx/resourcer/ImageRef.h"
#include "vrx/resourcer/MemoryImage.h"
#include "vrx/resourcer/Resourcer.h"

namespace @NAME@ {

using vrx::RefCountedPtr;
namespace resourcer = vrx::resourcer;

constexpr vrx::datapool::ItemId kBarItem = 1;
constexpr std::uint32_t kWidth = 16;
constexpr std::uint32_t kHeight = 4;
constexpr unsigned kInterval = 100;  // ms

// The images this plugin makes come back here when their last holder lets
// go, and are freed by the code that allocated them. It converts nothing.
class ImageMaker : public resourcer::ResourceProvider {
 public:
  RefCountedPtr<resourcer::Resource> convert(const RefCountedPtr<resourcer::Resource>&, std::int32_t* status) override {
    if (status != nullptr) *status = resourcer::kResourceNoConverter;
    return RefCountedPtr<resourcer::Resource>();
  }
  void destroy(resourcer::Resource* resource) override { delete resource; }
};

class BarRunnable : public vrx::DatapoolRunnable {
 public:
  BarRunnable(const RefCountedPtr<vrx::FactoryContext>& context,
              const RefCountedPtr<vrx::osal::MainTaskDispatcher>& dispatcher,
              const RefCountedPtr<vrx::datapool::Datapool>& datapool)
      : DatapoolRunnable(context, dispatcher, datapool) {
    m_tick.setExecuteDelegate(vrx::bind<&BarRunnable::onTick>(this));
  }

  void run() override {
    DatapoolRunnable::run();  // the datapool file, loaded
    m_resourcer = m_context->resolve<resourcer::Resourcer>(true);
    if (!m_resourcer.valid() || !m_resourcer->isReady()) return;  // no images to publish
    m_memImage = m_resourcer->lookupType("mem_image");
    publish();
    m_dispatcher->postDelayed(&m_tick, kInterval, vrx::osal::kPluginTaskPriority);
  }
  // Withdraws the tick before the datapool goes.
  void stop() override {
    m_dispatcher->remove(&m_tick);
    DatapoolRunnable::stop();
  }
  void onItemChanged(vrx::datapool::ItemId) override {}

  // Main task.
  void onTick() {
    ++m_ticks;
    publish();
    m_dispatcher->postDelayed(&m_tick, kInterval, vrx::osal::kPluginTaskPriority);
  }

 private:
  // A MemoryImage of the host's "mem_image" type: depth 3 (blue, green, red
  // bytes), kHeight rows of m_stride bytes, the first `filled` columns
  // orange, the rest dark grey. No host memory: nothing is published.
  void publish() {
    const std::uint32_t filled = m_ticks % (kWidth + 1);
    RefCountedPtr<resourcer::MemoryImage> bar(
        vrx::keepIfCounted(new (std::nothrow) resourcer::MemoryImage(m_memImage, &m_maker)));
    if (!bar.valid()) return;
    bar->m_depth = 3;
    bar->m_width = kWidth;
    bar->m_height = kHeight;
    bar->m_stride = kWidth * 3;
    bar->m_buffer = RefCountedPtr<resourcer::PixelBuffer>(new resourcer::PixelBuffer(bar->m_stride * kHeight));
    if (!bar->m_buffer.valid() || bar->pixels() == nullptr) return;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* pixel = bar->rowData(y) + 3 * x;
        const bool on = x < filled;
        pixel[0] = on ? 0x20 : 0x30;  // blue
        pixel[1] = on ? 0x90 : 0x30;  // green
        pixel[2] = on ? 0xF0 : 0x30;  // red
      }
    }
    // An entry for content this plugin sets; the item keeps its own
    // reference to it, ours goes with `ref`.
    resourcer::ImageRef ref(m_resourcer->createHandle(39, resourcer::kHandleForContent, resourcer::ResourceTypeId()),
                            m_resourcer.raw());
    ref.setContent(RefCountedPtr<resourcer::Resource>(bar));
    RefCountedPtr<vrx::datapool::DatapoolValue> item(m_datapool->getItem(vrx::datapool::ItemType::kImageReference, kBarItem));
    if (item.valid()) item->set(&ref);
    m_datapool->commit();
  }

  ImageMaker m_maker;  // outlives its images: the host lets go of them before it releases this runnable
  RefCountedPtr<resourcer::Resourcer> m_resourcer;
  resourcer::ResourceTypeId m_memImage;
  vrx::DelegateTask m_tick;  // holds this runnable as a plain pointer
  unsigned m_ticks = 0;
};

// The DatapoolRunnable's services first; a missing one, or no host memory,
// gives nothing.
RefCountedPtr<vrx::InterfaceBase> createBarRunnable(const RefCountedPtr<vrx::FactoryContext>& context) {
  auto dispatcher = context->resolve<vrx::osal::MainTaskDispatcher>(true);
  if (!dispatcher.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  auto datapool = context->resolve<vrx::datapool::Datapool>(true);
  if (!datapool.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  return RefCountedPtr<vrx::InterfaceBase>(new BarRunnable(context, dispatcher, datapool));
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<vrx::launcher::Runnable>(catalog, &createBarRunnable);
}

}  // namespace @NAME@

VRX_PLUGIN_ENTRY_POINTS(@NAME@::extendCatalog)
