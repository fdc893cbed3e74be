// What the runner's command line asks for, parsed once in main.cpp and read
// by each mode (a batch run, --check, --explore, --serve). Plain data, owned
// by main; read on the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vrx/host/Explore.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/Supervisor.h"

namespace vrx::runner {

struct CommandLine {
  vrx::host::RunOptions options;
  bool check = false;
  std::string tracePath;
  std::string format = "text";
  std::vector<std::string> pluginDirs;
  std::string serve;
  double speed = 1.0;
  bool paused = false;
  std::size_t maxClients = 64;
  bool allowRemote = false;
  std::string reload = "manual";
  std::vector<std::string> pluginFiles;  // NAME=FILE
  std::uint64_t explore = 0;
  ExploreOptions exploring;
  bool watchdogGiven = false;
  vrx::host::SupervisionOptions supervision;
  bool inProcess = false;
};

}  // namespace vrx::runner
