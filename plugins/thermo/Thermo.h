// thermo: a converter service that logs every conversion, and a runnable that
// resolves the converter and converts two temperatures when it runs.
#ifndef THERMO_THERMO_H
#define THERMO_THERMO_H

#include "TemperatureConverter.h"
#include "vrx/diagnostic/Log.h"
#include "vrx/launcher/Runnable.h"
#include "vrx/plugin/Catalog.h"
#include "vrx/plugin/FactoryContext.h"

namespace thermo {

// Owns one reference to the log, never empty (the factory needs a log).
class TemperatureConverterImpl : public TemperatureConverter {
 public:
  explicit TemperatureConverterImpl(const vrx::RefCountedPtr<vrx::diagnostic::Log>& log) : m_log(log) {}

  float toFahrenheit(float celsius) override;
  float toKelvin(float celsius) override;

 private:
  vrx::RefCountedPtr<vrx::diagnostic::Log> m_log;
};

class ConverterRunnable : public vrx::launcher::Runnable {
 public:
  explicit ConverterRunnable(const vrx::RefCountedPtr<TemperatureConverter>& converter)
      : m_converter(converter) {}

  void run() override;
  void stop() override {}

 private:
  vrx::RefCountedPtr<TemperatureConverter> m_converter;
};

vrx::RefCountedPtr<vrx::InterfaceBase> createTemperatureConverter(
    const vrx::RefCountedPtr<vrx::FactoryContext>& context);
vrx::RefCountedPtr<vrx::InterfaceBase> createConverterRunnable(
    const vrx::RefCountedPtr<vrx::FactoryContext>& context);
void extendCatalog(vrx::Catalog* catalog);

}  // namespace thermo

#endif
