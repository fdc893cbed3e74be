// A model folder read and checked as a whole before anything is created:
// model.cfg, settings.cfg and scenario.cfg, and the datapool file the
// "datapoolFile" setting names. A broken file is refused with one line, and
// the scenario's values are converted against the datapool file's items.
#ifndef VRX_HOST_MODELFOLDER_H
#define VRX_HOST_MODELFOLDER_H

#include <map>
#include <string>
#include <vector>

#include "vrx/host/ModelFiles.h"

namespace vrx {
namespace host {

struct ModelFolder {
  std::string dir;           // as given
  std::string absoluteDir;   // resolved, for "vrx.model.default.path"
  ModelFile model;
  std::map<std::string, SettingEntry> settings;
  Scenario scenario;
  bool hasDatapool = false;  // a "datapoolFile" path setting exists
  std::vector<ItemDefinition> datapoolItems;
};

// False with one line in `error` when `dir` is not a model folder or one of
// its files is broken.
// `scenarioFile`, when not empty, is read instead of the folder's scenario.cfg.
bool readModelFolder(const std::string& dir, ModelFolder* folder, std::string* error,
                     const std::string& scenarioFile = std::string());
// Only the folder's model.cfg (the plugins it names), with the same checks
// and messages: what --check reads.
bool readModelConfig(const std::string& dir, ModelFile* model, std::string* error);

}  // namespace host
}  // namespace vrx

#endif
