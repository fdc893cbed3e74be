// libFuzzer targets for the model file parsers. Build one per parser with
// -DVRX_FUZZ_SETTINGS, -DVRX_FUZZ_DATAPOOL or -DVRX_FUZZ_SCENARIO (see
// scripts/fuzz). Any input must either parse or be refused with one line
// that names the file; anything else aborts, so the fuzzer reports it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "vrx/host/HostDatapool.h"
#include "vrx/host/HostSettings.h"
#include "vrx/host/ModelFiles.h"

namespace {

void checkRefusal(const std::string& error) {
  if (error.rfind("fuzz.cfg", 0) != 0 || error.find('\n') != std::string::npos) {
    std::fprintf(stderr, "bad refusal: %s\n", error.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  std::string error;
  bool ok = false;
#if defined(VRX_FUZZ_SETTINGS)
  std::map<std::string, vrx::host::SettingEntry> values;
  ok = vrx::host::HostSettings::parse("fuzz.cfg", content, &values, &error);
#elif defined(VRX_FUZZ_DATAPOOL)
  std::vector<vrx::host::ItemDefinition> items;
  ok = vrx::host::HostDatapool::parse("fuzz.cfg", content, &items, &error);
#elif defined(VRX_FUZZ_SCENARIO)
  vrx::host::Scenario scenario;
  ok = vrx::host::parseScenario("fuzz.cfg", content, &scenario, &error);
#else
#error "choose a parser: VRX_FUZZ_SETTINGS, VRX_FUZZ_DATAPOOL or VRX_FUZZ_SCENARIO"
#endif
  if (!ok) checkRefusal(error);
  return 0;
}
