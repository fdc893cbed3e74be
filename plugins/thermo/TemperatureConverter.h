// thermo's converter service interface, registered under its catalog name so
// that other components (the thermo runnable) can resolve it.
#ifndef THERMO_TEMPERATURECONVERTER_H
#define THERMO_TEMPERATURECONVERTER_H

#include "vrx/utils/smartptr/RefCounted.h"

namespace thermo {

class TemperatureConverter : public vrx::InterfaceBase {
 public:
  static const char* catalogName() { return "thermo::TemperatureConverter"; }
  ~TemperatureConverter() override = default;

  virtual float toFahrenheit(float celsius) = 0;
  virtual float toKelvin(float celsius) = 0;
};

}  // namespace thermo

#endif
