// The framework version text every plugin reports and the host compares.
#ifndef VRX_PLUGIN_VERSION_H
#define VRX_PLUGIN_VERSION_H

namespace vrx {
namespace plugin {

constexpr const char kVersionText[] = "ORVANE VRX 6.5.0.134162";

}  // namespace plugin
}  // namespace vrx

#endif
