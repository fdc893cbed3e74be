// A model folder read and checked as a whole before anything is created:
// model.cfg, settings.cfg and scenario.cfg, and the datapool file the
// "datapoolFile" setting names. A broken file is refused with one line, and
// the scenario's values are converted against the datapool file's items.
#ifndef VRX_HOST_MODELFOLDER_H
#define VRX_HOST_MODELFOLDER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vrx/host/FileRead.h"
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
  // The datapool file's items (none without one), and the file they were
  // read from with its identity then, so that a load of the same unchanged
  // file can take them instead of parsing it again.
  std::shared_ptr<const DatapoolTable> datapool = std::make_shared<DatapoolTable>();
  std::string datapoolPath;
  FileStamp datapoolStamp;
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
