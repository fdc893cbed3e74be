// @NAME@: a service, @NAME@::Greeter, that other components resolve by its
// catalog name, and a runnable that uses it. The service registers itself
// with the factory context, so every component that resolves it shares one.
#include "vrx/diagnostic/Log.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/plugin/EntryPoints.h"

namespace @NAME@ {

using vrx::RefCountedPtr;

// The service's interface: what other plugins would include.
class Greeter : public vrx::InterfaceBase {
 public:
  static const char* catalogName() { return "@NAME@::Greeter"; }
  virtual void greet(const char* who) = 0;
};

class LoggingGreeter : public Greeter {
 public:
  explicit LoggingGreeter(const RefCountedPtr<vrx::diagnostic::Log>& log) : m_log(log) {}
  void greet(const char* who) override { m_log->log(vrx::diagnostic::kPluginLogLevel, "@NAME@: hello, %s", who); }

 private:
  RefCountedPtr<vrx::diagnostic::Log> m_log;
};

RefCountedPtr<vrx::InterfaceBase> createGreeter(const RefCountedPtr<vrx::FactoryContext>& context) {
  auto log = context->resolve<vrx::diagnostic::Log>(true);
  if (!log.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  RefCountedPtr<Greeter> greeter(new LoggingGreeter(log));
  if (!greeter.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  context->registerInstance<Greeter>(greeter);  // later resolutions get this one
  return RefCountedPtr<vrx::InterfaceBase>(greeter);
}

class GreetingRunnable : public vrx::launcher::Runnable {
 public:
  explicit GreetingRunnable(const RefCountedPtr<Greeter>& greeter) : m_greeter(greeter) {}
  void run() override { m_greeter->greet("model"); }
  void stop() override {}

 private:
  RefCountedPtr<Greeter> m_greeter;
};

RefCountedPtr<vrx::InterfaceBase> createGreetingRunnable(const RefCountedPtr<vrx::FactoryContext>& context) {
  auto greeter = context->resolve<Greeter>(true);
  if (!greeter.valid()) return RefCountedPtr<vrx::InterfaceBase>();
  return RefCountedPtr<vrx::InterfaceBase>(new GreetingRunnable(greeter));
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<Greeter>(catalog, &createGreeter);
  vrx::addFactory<vrx::launcher::Runnable>(catalog, &createGreetingRunnable);
}

}  // namespace @NAME@

VRX_PLUGIN_ENTRY_POINTS(@NAME@::extendCatalog)
