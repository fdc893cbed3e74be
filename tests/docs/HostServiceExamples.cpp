// The examples of docs/host-services.md, compiled and run: a component that
// uses each host service the way the document shows. Every part between an
// opening marker comment and its closing one must stand in the document
// exactly as it is here; the last test checks that it does.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vrx/configuration/Settings.h"
#include "vrx/datapool/TypedItems.h"
#include "vrx/diagnostic/Log.h"
#include "vrx/eventsystem/global/EventQueue.h"
#include "vrx/host/PngFile.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/osal/MainTaskDispatcher.h"
#include "vrx/resourcer/ImageRef.h"
#include "vrx/resourcer/MemoryImage.h"
#include "vrx/resourcer/Resourcer.h"
#include "vrx/testing/PluginTest.h"
#include "vrx/utils/DelegateGen.h"

namespace {

using vrx::RefCountedPtr;
namespace global = vrx::eventsystem::global;

constexpr const char* kGroup = "d9eb3fc6-b9f6-4ff0-a46b-7c318b5dc719";
constexpr const char* kEvent = "3fb0949e-e8bb-4761-9442-498412daa5c9";

// [image-maker]
// The images a plugin makes go back to the provider named as their creator
// when their last holder lets go: it frees them in the plugin's own code.
// It converts nothing.
class ImageMaker : public vrx::resourcer::ResourceProvider {
 public:
  RefCountedPtr<vrx::resourcer::Resource> convert(const RefCountedPtr<vrx::resourcer::Resource>&,
                                                  std::int32_t* status) override {
    if (status != nullptr) *status = vrx::resourcer::kResourceNoConverter;
    return RefCountedPtr<vrx::resourcer::Resource>();
  }
  void destroy(vrx::resourcer::Resource* resource) override { delete resource; }
};
// [/image-maker]

class Example : public vrx::launcher::Runnable {
 public:
  Example(const RefCountedPtr<vrx::FactoryContext>& context, const RefCountedPtr<vrx::diagnostic::Log>& log,
          const RefCountedPtr<vrx::datapool::Datapool>& datapool,
          const RefCountedPtr<vrx::osal::MainTaskDispatcher>& dispatcher,
          const RefCountedPtr<global::EventQueue>& events, const RefCountedPtr<vrx::resourcer::Resourcer>& resourcer)
      : m_context(context), m_log(log), m_datapool(datapool), m_dispatcher(dispatcher), m_events(events),
        m_resourcer(resourcer) {}

  void run() override {
    // [write-item]
    // On the main task: write, then commit to publish the pass's writes.
    vrx::datapool::writeItem(*m_datapool, 11, std::int32_t{42});
    vrx::datapool::writeItem(*m_datapool, 13, true);
    m_datapool->commit();
    // [/write-item]

    // [read-setting]
    // Settings are resolved when needed; a missing one is an empty holder.
    RefCountedPtr<vrx::configuration::Settings> settings = m_context->resolve<vrx::configuration::Settings>(true);
    RefCountedPtr<vrx::configuration::SettingText> greeting;
    if (settings.valid())
      greeting = RefCountedPtr<vrx::configuration::SettingText>(
          settings->getValue("greeting", vrx::configuration::kSettingText));
    if (greeting.valid()) m_log->log(vrx::diagnostic::kPluginLogLevel, "greeting: %s", greeting->text());
    // [/read-setting]

    // [post-task]
    // The task is a member: the dispatcher holds it as a plain pointer until
    // it runs or is removed. Delays are milliseconds.
    m_task.setExecuteDelegate(vrx::bind<&Example::onTask>(this));
    m_dispatcher->postDelayed(&m_task, 250, vrx::osal::kPluginTaskPriority);
    // [/post-task]

    // [listen]
    // Deliveries may come on any thread; after removeListener none does.
    m_events->addListener(global::kAddListenerMode, kGroup, kEvent, this, vrx::bind<&Example::onEvent>(this));
    // [/listen]
  }

  void stop() override {
    m_events->removeListener(global::kRemoveListenerMode, kGroup, kEvent, this);
    m_dispatcher->remove(&m_task);
  }

  void onTask() { m_log->log(vrx::diagnostic::kPluginLogLevel, "task ran"); }
  void onEvent(RefCountedPtr<global::Event> event) {
    RefCountedPtr<global::EventParameter> p = event->getParameter(global::kIntegerParameter, 0);
    if (p.valid()) m_received = p->getInteger();
  }

  // [publish-image]
  // An entry of the host's "image" type shows a PNG file; the image item
  // keeps its own reference to the entry, ours goes with `ref`.
  void publishImage(const char* path) {
    const vrx::resourcer::ResourceTypeId image = m_resourcer->lookupType("image");
    vrx::resourcer::ImageRef ref(m_resourcer->createHandle(39, vrx::resourcer::kHandleForHostImage, image),
                                 m_resourcer.raw());
    RefCountedPtr<vrx::resourcer::Image> shown = ref.getImage();
    if (shown.valid()) shown->setFilePath(path);
    RefCountedPtr<vrx::datapool::DatapoolValue> item(
        m_datapool->getItem(vrx::datapool::ItemType::kImageReference, 14));
    if (item.valid()) item->set(&ref);
    m_datapool->commit();
  }
  // [/publish-image]

  // [publish-memory-image]
  // Generated pixels: a MemoryImage of the host's "mem_image" type, depth 3
  // (three bytes a pixel, in the order blue, green, red), m_height rows of
  // m_stride bytes in a PixelBuffer, set as the content of an entry made for
  // content. A bar of `width` pixels, the first `filled` blue, the rest red.
  void publishBar(std::uint32_t width, std::uint32_t filled) {
    const vrx::resourcer::ResourceTypeId memImage = m_resourcer->lookupType("mem_image");
    RefCountedPtr<vrx::resourcer::MemoryImage> bar(
        vrx::keepIfCounted(new (std::nothrow) vrx::resourcer::MemoryImage(memImage, &m_imageMaker)));
    if (!bar.valid()) return;  // no memory
    bar->m_depth = 3;
    bar->m_width = width;
    bar->m_height = 2;
    bar->m_stride = width * 3;
    bar->m_buffer = RefCountedPtr<vrx::resourcer::PixelBuffer>(
        new vrx::resourcer::PixelBuffer(bar->m_stride * bar->m_height));
    if (!bar->m_buffer.valid() || bar->pixels() == nullptr) return;  // no memory: `bar` goes to destroy
    for (std::uint32_t y = 0; y < bar->m_height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint8_t* pixel = bar->rowData(y) + 3 * x;
        pixel[0] = x < filled ? 255 : 0;  // blue
        pixel[1] = 0;                     // green
        pixel[2] = x < filled ? 0 : 255;  // red
      }
    }
    vrx::resourcer::ImageRef ref(
        m_resourcer->createHandle(39, vrx::resourcer::kHandleForContent, vrx::resourcer::ResourceTypeId()),
        m_resourcer.raw());
    ref.setContent(RefCountedPtr<vrx::resourcer::Resource>(bar));
    RefCountedPtr<vrx::datapool::DatapoolValue> item(
        m_datapool->getItem(vrx::datapool::ItemType::kImageReference, 15));
    if (item.valid()) item->set(&ref);
    m_datapool->commit();
  }
  // [/publish-memory-image]

  std::int32_t received() const { return m_received; }

 private:
  RefCountedPtr<vrx::FactoryContext> m_context;
  RefCountedPtr<vrx::diagnostic::Log> m_log;
  RefCountedPtr<vrx::datapool::Datapool> m_datapool;
  RefCountedPtr<vrx::osal::MainTaskDispatcher> m_dispatcher;
  RefCountedPtr<global::EventQueue> m_events;
  RefCountedPtr<vrx::resourcer::Resourcer> m_resourcer;
  vrx::DelegateTask m_task;
  std::int32_t m_received = 0;
  ImageMaker m_imageMaker;  // outlives every image it made: the host lets go of them before of this component
};

// [resolve]
// A factory resolves what its component needs, required flag set; the first
// missing service ends it with an empty result, and so does host memory
// (new yields null).
RefCountedPtr<vrx::InterfaceBase> createExample(const RefCountedPtr<vrx::FactoryContext>& context) {
  auto log = context->resolve<vrx::diagnostic::Log>(true);
  auto datapool = context->resolve<vrx::datapool::Datapool>(true);
  auto dispatcher = context->resolve<vrx::osal::MainTaskDispatcher>(true);
  auto events = context->resolve<global::EventQueue>(true);
  auto resourcer = context->resolve<vrx::resourcer::Resourcer>(true);
  if (!log.valid() || !datapool.valid() || !dispatcher.valid() || !events.valid() || !resourcer.valid())
    return RefCountedPtr<vrx::InterfaceBase>();
  return RefCountedPtr<vrx::InterfaceBase>(new Example(context, log, datapool, dispatcher, events, resourcer));
}
// [/resolve]

class HostServiceExamples : public vrx::testing::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    addFactory(vrx::launcher::Runnable::catalogName(), &createExample);
    setDatapool("11 int 0\n13 bool 0\n14 image\n15 image\n");
    setTextSetting("greeting", "hello");
  }
};

TEST_F(HostServiceExamples, EachServiceDoesWhatTheDocumentSays) {
  RefCountedPtr<Example> example(startRunnable());
  ASSERT_TRUE(example.valid());
  EXPECT_EQ(item(11), "42");
  EXPECT_EQ(item(13), "true");
  EXPECT_EQ(logLines(), (std::vector<std::string>{"greeting: hello"}));
  advance(250);
  EXPECT_EQ(logLines().back(), "task ran");
  sendEvent(kGroup, kEvent, {7});
  EXPECT_EQ(example->received(), 7);
  vrx::host::RgbImage badge;
  badge.width = 4;
  badge.height = 2;
  badge.rgb.assign(24, 90);
  std::string error;
  ASSERT_TRUE(vrx::host::writePng(modelFolder() + "/badge.png", badge, &error)) << error;
  example->publishImage((modelFolder() + "/badge.png").c_str());
  EXPECT_EQ(item(14), "image 4x2");
  EXPECT_EQ(imagePixels(14).rgb, badge.rgb);

  example->publishBar(3, 1);
  EXPECT_EQ(item(15), "mem_image 3x2");
  const vrx::host::RgbImage bar = imagePixels(15);
  ASSERT_EQ(bar.width, 3u);
  ASSERT_EQ(bar.height, 2u);
  const std::vector<std::uint8_t> blueRedRed = {0, 0, 255, 255, 0, 0, 255, 0, 0};
  std::vector<std::uint8_t> twoRows = blueRedRed;
  twoRows.insert(twoRows.end(), blueRedRed.begin(), blueRedRed.end());
  EXPECT_EQ(bar.rgb, twoRows);
  // A second bar replaces the first, which goes back to the maker.
  example->publishBar(3, 3);
  std::vector<std::uint8_t> allBlue;
  for (int pixel = 0; pixel < 6; ++pixel) allBlue.insert(allBlue.end(), {0, 0, 255});
  EXPECT_EQ(imagePixels(15).rgb, allBlue);
  EXPECT_EQ(imagePixels(11).width, 0u);  // not an image item
}

TEST(HostServiceExamplesDocument, EveryExampleStandsInTheDocumentAsCompiled) {
  std::ifstream source(VRX_EXAMPLES_SOURCE), doc(VRX_HOST_SERVICES_DOC);
  ASSERT_TRUE(source && doc);
  std::stringstream s, d;
  s << source.rdbuf();
  d << doc.rdbuf();
  const std::string code = s.str(), text = d.str();
  std::size_t examples = 0;
  for (std::size_t at = code.find("// ["); at != std::string::npos; at = code.find("// [", at + 1)) {
    const std::size_t lineStart = code.rfind('\n', at) + 1;
    if (code.find_first_not_of(' ', lineStart) != at) continue;  // markers stand alone on their line
    const std::size_t nameEnd = code.find(']', at);
    const std::string name = code.substr(at + 4, nameEnd - at - 4);
    if (name.empty() || name[0] == '/') continue;
    const std::size_t begin = code.find('\n', at) + 1;
    const std::size_t end = code.find("// [/" + name + "]", begin);
    ASSERT_NE(end, std::string::npos) << name;
    std::string snippet = code.substr(begin, code.rfind('\n', end) + 1 - begin);
    // The document shows the lines without their indentation in the class.
    std::string unindented;
    std::istringstream lines(snippet);
    std::string line;
    std::size_t indent = std::string::npos;
    std::vector<std::string> all;
    while (std::getline(lines, line)) {
      all.push_back(line);
      if (!line.empty()) indent = std::min(indent, line.find_first_not_of(' '));
    }
    for (const std::string& l : all) unindented += (l.size() >= indent ? l.substr(indent) : l) + "\n";
    EXPECT_NE(text.find(unindented), std::string::npos) << "docs/host-services.md lacks the example " << name
                                                        << " as compiled:\n" << unindented;
    ++examples;
  }
  EXPECT_EQ(examples, 8u);  // resolve, write-item, read-setting, post-task, listen, publish-image,
                            // image-maker, publish-memory-image
}

}  // namespace
