// Property tests over generated scenarios of a model folder, for plugin
// authors: RapidCheck generators of the stimuli a scenario may hold for the
// model (sets of its datapool items by type, events its plugins listen to,
// times within its duration), an in-process run of a model folder with a
// generated scenario, and RapidCheck's shrinking, so that a property that
// fails comes back as a small scenario text.
//
//   TEST(RelayProperties, ItemOneMirrorsTheLastWriteOfItemZero) {
//     const vrx::testing::ScenarioSpace space = vrx::testing::scenarioSpace(folder, plugins);
//     EXPECT_TRUE(rc::check([&] {
//       const vrx::testing::GeneratedScenario s = *vrx::testing::genScenario(space);
//       std::string trace, error;
//       RC_ASSERT(vrx::testing::runScenario(folder, plugins, s, &trace, &error) == 0);
//       ...
//     }));
//   }
//
// docs/explore.md has the worked example. Runs are in the test's process:
// a plugin that crashes ends the test binary (vrx-runner --explore is the
// tool that survives crashes and hangs).
#ifndef VRX_TESTING_SCENARIOS_H
#define VRX_TESTING_SCENARIOS_H

#include <rapidcheck.h>

#include <string>
#include <vector>

#include "vrx/host/ScenarioSpace.h"

namespace vrx {
namespace testing {

// What a generated scenario may say for one model, and the scenario text:
// the explorer's own (vrx/host/ScenarioSpace.h), so that a property test and
// vrx-runner --explore aim at the same items, events and values.
using ScenarioSpace = host::ScenarioSpace;
using GeneratedStimulus = host::GeneratedStimulus;  // time, and the words after "at <t> "
using GeneratedScenario = host::GeneratedScenario;  // text(): as a scenario.cfg

// Reads the model folder's items and duration, and runs it once with its
// own scenario to learn the events its plugins listen to and when things
// happen. Fails the current test (ADD_FAILURE) when the folder does not run.
ScenarioSpace scenarioSpace(const std::string& folder, const std::vector<std::string>& pluginPath);

// Scenarios of 0 to 12 stimuli, values drawn as the space's tables say:
// integers weighted towards 0, +-1 and the 32-bit extremes, texts towards
// the empty, escaped, non-ASCII and non-UTF-8 ones, lists empty, of one
// element, short or long. Shrinks to fewer stimuli, simpler values and
// earlier times.
rc::Gen<GeneratedScenario> genScenario(const ScenarioSpace& space);

// Runs the model folder in-process with `scenario` in place of its
// scenario.cfg: the runner's exit code, the trace in `trace`, a failure's
// line in `error`.
int runScenario(const std::string& folder, const std::vector<std::string>& pluginPath,
                const GeneratedScenario& scenario, std::string* trace, std::string* error);

}  // namespace testing
}  // namespace vrx

#endif
