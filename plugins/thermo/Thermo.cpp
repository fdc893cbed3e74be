/*
 * Converts Celsius to Fahrenheit and Kelvin in single precision and logs each result before
 * returning it. The converter's factory needs a log and the runnable's factory needs a converter;
 * each gives an empty reference when its service does not resolve. The converter factory also
 * registers its instance with the context, through which the runnable's factory resolves its own.
 */
#include "Thermo.h"

namespace thermo {

float TemperatureConverterImpl::toFahrenheit(float celsius) {
  // Single precision, one rounding per step, in this order.
  float f = celsius * 9.0f;
  // For 38 C the product is 342, the quotient about 68.4 and the sum about 100.4 F.
  f = f / 5.0f;
  f = f + 32.0f;
  m_log.get()->log(vrx::diagnostic::kPluginLogLevel, "Conversion to Fahrenheit from  Celsius: %f C -> %f F", static_cast<double>(celsius),
                   static_cast<double>(f));
  return f;
}

float TemperatureConverterImpl::toKelvin(float celsius) {
  const float k = celsius + 273.15f;
  m_log.get()->log(vrx::diagnostic::kPluginLogLevel, "Conversion to Kelvin from  Celsius: %f C -> %f K", static_cast<double>(celsius),
                   static_cast<double>(k));
  return k;
}

void ConverterRunnable::run() {
  // Both results are dropped: the run shows only as two log lines, about 100.4 F and 288.15 K.
  m_converter->toFahrenheit(38.0f);
  m_converter->toKelvin(15.0f);
}

vrx::RefCountedPtr<vrx::InterfaceBase> createTemperatureConverter(
    const vrx::RefCountedPtr<vrx::FactoryContext>& context) {
  if (!context.valid()) return vrx::RefCountedPtr<vrx::InterfaceBase>();
  vrx::RefCountedPtr<vrx::diagnostic::Log> log = context->resolve<vrx::diagnostic::Log>(true);
  if (!log.valid()) return vrx::RefCountedPtr<vrx::InterfaceBase>();
  vrx::RefCountedPtr<TemperatureConverter> converter(new TemperatureConverterImpl(log));
  // Offered even when host memory ran out: the context then learns there is none.
  context->registerInstance<TemperatureConverter>(converter);
  return converter;
}

vrx::RefCountedPtr<vrx::InterfaceBase> createConverterRunnable(
    const vrx::RefCountedPtr<vrx::FactoryContext>& context) {
  // Checked first because the next line dereferences the context.
  if (!context.valid()) return vrx::RefCountedPtr<vrx::InterfaceBase>();
  vrx::RefCountedPtr<TemperatureConverter> converter = context->resolve<TemperatureConverter>(true);
  if (!converter.valid()) return vrx::RefCountedPtr<vrx::InterfaceBase>();
  return vrx::RefCountedPtr<vrx::InterfaceBase>(new ConverterRunnable(converter));
}

void extendCatalog(vrx::Catalog* catalog) {
  vrx::addFactory<TemperatureConverter>(catalog, &createTemperatureConverter);
  vrx::addFactory<vrx::launcher::Runnable>(catalog, &createConverterRunnable);
}

}  // namespace thermo
