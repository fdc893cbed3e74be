/*
 * Loads a model folder into one ModelFolder: the required model.cfg, optional settings and
 * scenario, and the datapool file if the settings name one. The order matters: settings give the
 * datapool's path, and its items give the types for converting scenario values. Everything is
 * collected in a local object and handed over at the end, so a refused folder leaves the caller's
 * object untouched. When a file resolves to a place outside the folder, parse errors keep its name
 * and line but not its content.
 */
#include "vrx/host/ModelFolder.h"

#include <limits.h>
#include <stdlib.h>

#include "vrx/configuration/Settings.h"
#include "vrx/host/FileRead.h"
#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

namespace {

// Reads an optional file: absent is fine (false, no error); one that is there
// and is not a regular file is refused, not skipped.
bool readOptional(const std::string& path, std::string* content, bool* present, std::string* error) {
  // Only a truly absent file passes as optional. A link that points nowhere counts as unreadable
  // and is refused like a directory would be.
  const FileProblem problem = readRegularFile(path, kMaxModelFileBytes, content, error);
  *present = problem == FileProblem::kNone;
  return problem == FileProblem::kNone || problem == FileProblem::kMissing;
}

}  // namespace

bool readModelConfig(const std::string& dir, ModelFile* model, std::string* error) {
  if (!isDirectory(dir)) {
    *error = lineSafe(dir) + ": not a model folder";
    return false;
  }
  std::string content;
  bool present = false;
  const std::string modelFile = dir + "/model.cfg";
  if (!readOptional(modelFile, &content, &present, error)) return false;
  if (!present) {
    *error = lineSafe(dir) + ": not a model folder (no model.cfg)";
    return false;
  }
  if (parseModelFile(modelFile, content, model, error)) return true;
  // model.cfg may be a link to some other file, whose words must not show up in the message.
  if (!isInsideFolder(modelFile, dir)) hideOutsideInput(modelFile, "a model.cfg", error);
  return false;
}

bool readModelFolder(const std::string& dir, ModelFolder* folder, std::string* error,
                     const std::string& scenarioOverride) {
  ModelFolder read;
  read.dir = dir;
  if (!readModelConfig(dir, &read.model, error)) return false;
  char resolved[PATH_MAX];
  // If the path cannot be resolved, the folder is kept as it was given, which may be relative.
  read.absoluteDir = ::realpath(dir.c_str(), resolved) != nullptr ? std::string(resolved) : dir;

  std::string content;
  bool present = false;

  const std::string settingsFile = dir + "/settings.cfg";
  if (!readOptional(settingsFile, &content, &present, error)) return false;
  if (present && !parseSettingsFile(settingsFile, content, &read.settings, error)) {
    if (!isInsideFolder(settingsFile, dir)) hideOutsideInput(settingsFile, "a settings.cfg", error);
    return false;
  }

  const std::string scenarioFile = scenarioOverride.empty() ? dir + "/scenario.cfg" : scenarioOverride;
  if (!readOptional(scenarioFile, &content, &present, error)) return false;
  // A missing scenario.cfg is fine, but a scenario the caller asked for by name must exist.
  if (!scenarioOverride.empty() && !present) {
    *error = lineSafe(scenarioOverride) + ": no such file";
    return false;
  }
  if (present && !parseScenario(scenarioFile, content, &read.scenario, error)) {
    if (!isInsideFolder(scenarioFile, dir)) hideOutsideInput(scenarioFile, "a scenario.cfg", error);
    return false;
  }

  // The datapool file is checked before anything is created, so a broken one
  // is refused as a whole instead of failing half-way through a run.
  auto datapoolFile = read.settings.find(configuration::kDatapoolFileSetting);
  // The setting counts only when its kind is path; a text setting of the same name leaves the
  // model without a datapool.
  read.hasDatapool =
      datapoolFile != read.settings.end() && datapoolFile->second.kind == configuration::kSettingFilePath;
  if (read.hasDatapool) {
    const std::string& value = datapoolFile->second.value;
    // A relative value is taken from the model folder, not from the working directory.
    const std::string path = pathInFolder(dir, value);
    auto table = std::make_shared<DatapoolTable>();
    // Unlike the optional files, a datapool file that is named but missing is an error. The stamp
    // comes from the same open descriptor as the content, so the two belong together.
    if (readRegularFile(path, kMaxDatapoolFileBytes, &content, error, &read.datapoolStamp) != FileProblem::kNone ||
        !table->parse(path, content, error, isInsideFolder(path, dir)))
      return false;
    read.datapool = std::move(table);
    read.datapoolPath = path;
    // Swapping with a temporary frees the buffer, which may be as large as the datapool file;
    // clear could keep its capacity.
    std::string().swap(content);
  }
  // Scenario values are converted once, here, against their items' types.
  if (!checkScenarioValues(scenarioFile, *read.datapool, read.hasDatapool, &read.scenario, error)) {
    if (!isInsideFolder(scenarioFile, dir)) hideOutsideInput(scenarioFile, "a scenario.cfg", error);
    return false;
  }
  *folder = std::move(read);
  return true;
}

}  // namespace host
}  // namespace vrx
