// libFuzzer targets for the model file parsers and the plugin export reader.
// Build one per target with -DVRX_FUZZ_SETTINGS, _DATAPOOL, _SCENARIO, _MODEL
// or _ELF (see scripts/fuzz). Any input must either parse or be refused with
// one short line that names the file and holds no control character;
// anything else aborts, so the fuzzer reports it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "vrx/host/HostDatapool.h"
#include "vrx/host/HostSettings.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ElfExports.h"
#include "vrx/host/PluginLibrary.h"

#if defined(VRX_FUZZ_ELF)
#include <unistd.h>
#endif

namespace {

void checkRefusal(const std::string& error, const std::string& file) {
  bool control = false;
  for (unsigned char c : error) control = control || c < 0x20 || c == 0x7F;
  if (error.rfind(file, 0) != 0 || control || error.size() > 512) {
    std::fprintf(stderr, "bad refusal (%zu bytes): %.600s\n", error.size(), error.c_str());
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
  ok = vrx::host::parseSettingsFile("fuzz.cfg", content, &values, &error);
#elif defined(VRX_FUZZ_DATAPOOL)
  std::vector<vrx::host::ItemDefinition> items;
  ok = vrx::host::parseDatapoolFile("fuzz.cfg", content, &items, &error);
#elif defined(VRX_FUZZ_SCENARIO)
  vrx::host::Scenario scenario;
  ok = vrx::host::parseScenario("fuzz.cfg", content, &scenario, &error);
#elif defined(VRX_FUZZ_MODEL)
  vrx::host::ModelFile model;
  ok = vrx::host::parseModelFile("fuzz.cfg", content, &model, &error);
#elif defined(VRX_FUZZ_ELF)
  // The reader works on a file: one per process, rewritten for each input.
  static const std::string path = "/tmp/vrx-fuzz-elf-" + std::to_string(getpid()) + ".so";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  std::vector<std::string> symbols;
  ok = vrx::host::exportedSymbols(path, &symbols, &error);
  if (!ok) checkRefusal(error, path);
  return 0;
#else
#error "choose a target: VRX_FUZZ_SETTINGS, _DATAPOOL, _SCENARIO, _MODEL or _ELF"
#endif
  if (!ok) checkRefusal(error, "fuzz.cfg");
  return 0;
}
