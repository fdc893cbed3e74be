#include "vrx/host/Explore.h"
#include "vrx/host/ExploreFailure.h"
#include "vrx/host/Shrink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "vrx/host/ChildProcess.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelFolder.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/RunOutcome.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/ScenarioSpace.h"
#include "vrx/host/StopSignals.h"
#include "vrx/host/Supervisor.h"
#include "vrx/host/Sweeper.h"

namespace vrx {
namespace runner {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxShrinkRuns = 400;  // per failure kind
constexpr std::size_t kMaxKinds = 8;         // failures shrunk and written, the first of each signature

using Scenario = vrx::host::GeneratedScenario;
using Line = vrx::host::GeneratedStimulus;

// A trace as the explorer compares it: a run's trace may take up to its
// budget (--max-trace), so only its length and a hash of its bytes are kept.
struct TraceDigest {
  std::uint64_t bytes = 0;
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
  bool operator==(const TraceDigest& o) const { return bytes == o.bytes && hash == o.hash; }
  bool operator!=(const TraceDigest& o) const { return !(*this == o); }
};

TraceDigest digestFile(const std::string& path) {
  TraceDigest d;
  std::ifstream in(path, std::ios::binary);
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    const std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) d.hash = (d.hash ^ static_cast<unsigned char>(chunk[i])) * 0x100000001b3ull;
    d.bytes += static_cast<std::uint64_t>(n);
  }
  return d;
}

// What a run ended with.
struct Outcome {
  int exit = 0;
  std::string line;    // the runner's failure line, without "vrx-runner: "
  TraceDigest trace;   // of its stdout
  bool recorded = false;          // the runner wrote its outcome
  vrx::host::RunOutcome record;   // that outcome
};

Failure classify(const Outcome& o) { return classifyOutcome(o.recorded ? &o.record : nullptr); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stop asked of the explorer, thrown out of the run or shrink under way
// once its runs are ended.
struct Stopped {
  int signal;
};

class Explorer {
 public:
  Explorer(const ExploreOptions& options, const std::string& work) : m_options(options), m_work(work) {}

  bool prepare(std::string* error);
  int run(std::string* error);

 private:
  pid_t start(const std::string& scenario, unsigned slot, const std::string& listeners = std::string());
  // The next run to end (`pid`, or any of them with -1) and how; on a stop
  // asked of the explorer, its runs are ended and Stopped thrown.
  vrx::host::ChildEnd await(pid_t pid, pid_t* which);
  Outcome collect(unsigned slot, const vrx::host::ChildEnd& end);
  Outcome runOnce(const std::string& scenario, const std::string& listeners = std::string());
  // The failure `scenario` shows: run once, and for nondeterminism twice.
  Failure judge(const Scenario& s, bool twice, Outcome* first);
  Scenario generate(std::uint64_t index) const;
  Scenario shrink(Scenario s, const Failure& failure, std::size_t* runs);
  bool sameFailure(const Scenario& s, const Failure& failure, std::size_t* runs);
  // The folder written, or empty with `error` set. Without a scenario, the
  // model's own folder copied as it is.
  std::string writeFolder(const Failure& failure, const Scenario* s, std::size_t number, std::string* error);
  std::string slotPath(unsigned slot, const char* what) const {
    return m_work + "/" + std::to_string(slot) + "." + what;
  }

  const ExploreOptions& m_options;
  std::string m_work;
  vrx::host::ModelFolder m_model;
  vrx::host::ScenarioSpace m_space;  // of the model, with the events and times of its first run
  std::string m_ownScenario;
  std::set<pid_t> m_running;  // the runs started and not yet reaped
};

bool Explorer::prepare(std::string* error) {
  if (!vrx::host::readModelFolder(m_options.modelDir, &m_model, error)) return false;
  // The model's own scenario first, as it is: what it listens to and when
  // its tasks run are what the generated ones aim at.
  const std::string own = m_options.modelDir + "/scenario.cfg";
  m_ownScenario = readFile(own);
  if (m_ownScenario.empty()) m_ownScenario = "duration 1000\n";
  runOnce(m_ownScenario, m_work + "/listeners");
  vrx::host::EventNames listened;
  std::string ignored;
  vrx::host::parseListeners("listeners", readFile(m_work + "/listeners"), &listened, &ignored);
  m_space = vrx::host::ScenarioSpace::of(m_model, listened);
  std::ifstream trace(slotPath(0, "out"), std::ios::binary);
  m_space.learnTimes(trace);
  return true;
}

pid_t Explorer::start(const std::string& scenario, unsigned slot, const std::string& listeners) {
  const std::string scenarioPath = slotPath(slot, "cfg");
  std::ofstream(scenarioPath, std::ios::binary) << scenario;
  std::vector<std::string> args = {m_options.runner};
  args.insert(args.end(), m_options.runArgs.begin(), m_options.runArgs.end());
  args.insert(args.end(), {"--watchdog", std::to_string(m_options.watchdogSeconds), "--scenario", scenarioPath});
  if (!listeners.empty()) args.insert(args.end(), {"--listeners", listeners});
  // How the run ended comes back as its record, on a file of its own.
  const int outcome = vrx::host::createOutcomeFile(slotPath(slot, "outcome"));
  if (outcome < 0) return -1;
  args.insert(args.end(), {"--outcome-fd", std::to_string(vrx::host::kHandedOverFd)});
  args.push_back(m_options.modelDir);
  const pid_t pid = vrx::host::startProgram(args, slotPath(slot, "out"), slotPath(slot, "err"), outcome);
  ::close(outcome);
  if (pid > 0) {
    m_running.insert(pid);
    vrx::host::sweepGroup(pid);
  }
  return pid;
}

vrx::host::ChildEnd Explorer::await(pid_t pid, pid_t* which) {
  for (;;) {
    pid_t ended = -1;
    const vrx::host::ChildEnd end = vrx::host::waitChild(pid, vrx::host::Wait::kPoll, &ended);
    // Lost, with no child left to wait for at all: then every run is lost.
    if (end.ended() && (end.kind != vrx::host::ChildEnd::kLost || pid > 0 || !m_running.empty())) {
      const pid_t gone = end.kind != vrx::host::ChildEnd::kLost ? ended : pid > 0 ? pid : *m_running.begin();
      m_running.erase(gone);
      if (which != nullptr) *which = gone;
      return end;
    }
    // Wakes for a run's end (SIGCHLD is blocked too) or a stop.
    if (const int signal = vrx::host::takeStop(std::chrono::milliseconds(200))) {
      // Each run's runner passes the stop on to its run and has its own
      // grace: it is given that and a moment more to say so.
      vrx::host::endChildren(std::vector<pid_t>(m_running.begin(), m_running.end()), signal,
                             vrx::host::kStopGrace + std::chrono::milliseconds(1000));
      for (pid_t run : m_running) vrx::host::forgetGroup(run);
      m_running.clear();
      throw Stopped{signal};
    }
  }
}

Outcome Explorer::collect(unsigned slot, const vrx::host::ChildEnd& end) {
  Outcome o;
  o.exit = end.shellCode();
  if (end.kind == vrx::host::ChildEnd::kKilled) {
    o.line = std::string("its runner process ended by a signal: ") + vrx::host::signalName(end.signal);
    return o;
  }
  if (end.kind == vrx::host::ChildEnd::kLost) {
    o.line = "its runner process was lost";
    return o;
  }
  o.trace = digestFile(slotPath(slot, "out"));
  o.recorded = vrx::host::readOutcomeFile(slotPath(slot, "outcome"), &o.record);
  if (!o.recorded) o.line = "its runner ended with exit code " + std::to_string(o.exit) + " and no outcome";
  else if (o.record.failed) o.line = vrx::host::failureLine(o.record.failure);
  return o;
}

Outcome Explorer::runOnce(const std::string& scenario, const std::string& listeners) {
  const pid_t pid = start(scenario, 0, listeners);
  if (pid < 0) {
    Outcome lost;
    lost.exit = 127;
    lost.line = "the runner could not be started";
    return lost;
  }
  return collect(0, await(pid, nullptr));
}

Scenario Explorer::generate(std::uint64_t index) const {
  // Each run's scenario comes from the seed and its number alone: the same
  // seed gives the same scenarios whatever the jobs and their order.
  std::seed_seq seq{m_options.seed, index, std::uint64_t{0x5eed}};
  std::mt19937_64 rng(seq);
  return m_space.draw(rng);
}

Failure Explorer::judge(const Scenario& s, bool twice, Outcome* first) {
  const std::string scenario = s.text();
  *first = runOnce(scenario);
  Failure f = classify(*first);
  if (!f.kind.empty() || !twice) return f;
  const Outcome again = runOnce(scenario);
  if (again.exit == first->exit && again.trace != first->trace) f = Failure{"nondeterminism", "nondeterminism"};
  return f;
}

bool Explorer::sameFailure(const Scenario& s, const Failure& failure, std::size_t* runs) {
  if (*runs >= kMaxShrinkRuns) return false;
  *runs += failure.kind == "nondeterminism" ? 2 : 1;
  Outcome o;
  return judge(s, failure.kind == "nondeterminism", &o).signature == failure.signature;
}

// Fewer stimuli first (delta debugging over the list), then simpler values
// and earlier times, each candidate kept only when it fails the same way.
Scenario Explorer::shrink(Scenario s, const Failure& failure, std::size_t* runs) {
  s.stimuli = shrinkList(s.stimuli, [&](const std::vector<Line>& lines) {
    Scenario candidate = s;
    candidate.stimuli = lines;
    return sameFailure(candidate, failure, runs);
  });
  for (Line& l : s.stimuli) {
    for (const std::string& words : m_space.simplerWords(l)) {
      if (words == l.words) break;
      const std::string before = l.words;
      l.words = words;
      if (sameFailure(s, failure, runs)) break;
      l.words = before;
    }
    for (std::uint64_t t : {std::uint64_t{1}, l.time / 2}) {
      if (t == 0 || t >= l.time) continue;
      const std::uint64_t before = l.time;
      l.time = t;
      if (sameFailure(s, failure, runs)) break;
      l.time = before;
    }
  }
  return s;
}

// The model's folder with the shrunk scenario; plugins named by a path
// relative to the model folder are named by their absolute path, so the
// copy finds them wherever it lies.
std::string Explorer::writeFolder(const Failure& failure, const Scenario* s, std::size_t number, std::string* error) {
  const std::string folder = m_options.outDir + "/" + failure.kind + "-" + std::to_string(number);
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(m_options.outDir, ec);
  if (!ec) fs::copy(m_options.modelDir, folder, fs::copy_options::recursive, ec);
  if (ec) {
    *error = "--explore: the failure's folder " + vrx::host::lineSafe(folder) + " could not be written (" +
             vrx::host::lineSafe(ec.message()) + ")";
    return std::string();
  }
  if (s == nullptr) return folder;
  fs::remove(folder + "/expected.trace", ec);
  const std::string absolute = fs::absolute(m_options.modelDir).lexically_normal().string();
  vrx::host::ModelFile replay = m_model.model;  // as the runs read it
  for (std::string& name : replay.plugins)
    if (vrx::host::namesPluginFile(name) && name[0] != '/') name = absolute + "/" + name;
  std::ofstream modelFile(folder + "/model.cfg");
  modelFile << vrx::host::writeModelFile(replay);
  std::ofstream scenarioFile(folder + "/scenario.cfg");
  scenarioFile << s->text();
  modelFile.close();
  scenarioFile.close();
  if (!modelFile || !scenarioFile) {
    *error = "--explore: the failure's folder " + vrx::host::lineSafe(folder) + " could not be written";
    return std::string();
  }
  return folder;
}

int Explorer::run(std::string* error) {
  using clock = std::chrono::steady_clock;
  const auto begin = clock::now();
  const bool progress = isatty(2) != 0;
  std::map<std::uint64_t, Failure> failures;  // by run number
  std::map<pid_t, std::pair<unsigned, std::uint64_t>> running;  // pid: slot, run
  std::vector<unsigned> freeSlots;
  const unsigned jobs = std::max(1u, m_options.jobs);
  for (unsigned j = jobs; j >= 1; --j) freeSlots.push_back(j);
  std::map<std::uint64_t, TraceDigest> traces;  // run: its first trace, until its second run came
  std::uint64_t lost = 0;
  std::string firstLost;  // which run was lost first, and how
  std::uint64_t next = 0, done = 0;
  // Run n is the model's own scenario for n = 0, a generated one after; a
  // run whose number is a multiple of 4 runs twice, its two traces compared.
  auto scenarioOf = [&](std::uint64_t n) { return n == 0 ? m_ownScenario : generate(n).text(); };
  const std::uint64_t total = m_options.runs;
  std::vector<std::uint64_t> queue;  // runs to start: n, or n | (1 << 63) for a second run
  for (std::uint64_t n = 0; n < total; ++n) {
    queue.push_back(n);
    if (n % 4 == 0) queue.push_back(n | (1ull << 63));
  }
  while (next < queue.size() || !running.empty()) {
    while (next < queue.size() && !freeSlots.empty()) {
      const std::uint64_t entry = queue[next++];
      const unsigned slot = freeSlots.back();
      freeSlots.pop_back();
      const pid_t pid = start(scenarioOf(entry & ~(1ull << 63)), slot);
      if (pid < 0) {
        *error = "--explore: the runner " + vrx::host::lineSafe(m_options.runner) + " could not be started";
        return vrx::host::kExitUsage;
      }
      running[pid] = {slot, entry};
    }
    pid_t pid = -1;
    const vrx::host::ChildEnd end = await(-1, &pid);
    auto it = running.find(pid);
    if (it == running.end()) continue;  // a process one of them left, which this one adopted
    const unsigned slot = it->second.first;
    const std::uint64_t entry = it->second.second, n = entry & ~(1ull << 63);
    running.erase(it);
    const Outcome o = collect(slot, end);
    freeSlots.push_back(slot);
    const Failure f = classify(o);
    if (f.kind == "lost") {
      if (lost++ == 0) firstLost = "run " + std::to_string(n) + ": " + o.line;
    } else if (!f.kind.empty()) {
      if (!failures.count(n)) failures[n] = f;
    } else if (traces.count(n)) {
      if (traces[n] != o.trace && !failures.count(n)) failures[n] = Failure{"nondeterminism", "nondeterminism"};
      traces.erase(n);
    } else if (n % 4 == 0) {
      traces[n] = o.trace;
    }
    if ((entry >> 63) == 0) ++done;
    if (progress) {
      const double s = std::chrono::duration<double>(clock::now() - begin).count();
      std::fprintf(stderr, "\rexplore: %llu/%llu runs, %zu failing, %.0f runs/s ", static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(total), failures.size(), s > 0 ? done / s : 0.0);
    }
  }
  if (progress) std::fprintf(stderr, "\n");
  const double seconds = std::chrono::duration<double>(clock::now() - begin).count();

  // The first run of each kind of failure, shrunk and written out.
  std::map<std::string, std::size_t> byKind;
  std::set<std::string> shrunk;
  std::size_t written = 0;
  for (const auto& entry : failures) {
    ++byKind[entry.second.kind];
    if (shrunk.count(entry.second.signature) || shrunk.size() >= kMaxKinds) continue;
    shrunk.insert(entry.second.signature);
    const Failure& f = entry.second;
    Scenario s = entry.first == 0 ? Scenario{} : generate(entry.first);
    std::size_t runs = 0;
    std::string line = f.signature;
    if (entry.first == 0) {
      // The model's own scenario fails: written as it is.
      const std::string folder = writeFolder(f, nullptr, ++written, error);
      if (folder.empty()) return vrx::host::kExitRuntime;
      line = f.signature + " with the model's own scenario: " + folder;
      if (m_options.json) {
        std::cout << vrx::host::compactJson({{"kind", "failure"}, {"failure", f.kind}, {"what", f.signature},
                                             {"run", entry.first}, {"folder", folder}})
                  << "\n";
      } else {
        std::cout << "explore: " << vrx::host::lineSafe(line) << "\n";
      }
      continue;
    }
    const std::size_t before = s.stimuli.size();
    s = shrink(s, f, &runs);
    Outcome o;
    const Failure last = judge(s, f.kind == "nondeterminism", &o);
    const std::string folder = writeFolder(f, &s, ++written, error);
    if (folder.empty()) return vrx::host::kExitRuntime;
    std::string replay = "vrx-runner";
    for (const std::string& a : m_options.replayArgs) replay += " " + a;
    replay += " " + folder;
    if (m_options.json) {
      std::cout << vrx::host::compactJson({{"kind", "failure"}, {"failure", f.kind}, {"what", f.signature},
                                           {"line", last.signature == f.signature ? o.line : std::string()},
                                           {"run", entry.first}, {"stimuli", s.stimuli.size()}, {"from", before},
                                           {"shrinkRuns", runs}, {"folder", folder}, {"replay", replay}})
                << "\n";
    } else {
      std::cout << "explore: " << vrx::host::lineSafe(f.kind == "nondeterminism" ? "nondeterminism: two runs of one scenario gave different traces" : o.line.empty() ? f.signature : o.line)
                << "; run " << entry.first << ", shrunk from " << before << " to " << s.stimuli.size()
                << " stimuli in " << runs << " runs: " << vrx::host::lineSafe(folder) << " (replay: "
                << vrx::host::lineSafe(replay) << ")\n";
    }
  }
  std::string kinds;
  for (const auto& k : byKind) kinds += (kinds.empty() ? "" : ", ") + k.first + " " + std::to_string(k.second);
  if (m_options.json) {
    std::cout << vrx::host::compactJson({{"kind", "summary"}, {"runs", total}, {"failing", failures.size()},
                                         {"byKind", byKind}, {"runsPerSecond", seconds > 0 ? total / seconds : 0.0},
                                         {"seed", m_options.seed}})
              << "\n";
  } else {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.0f", seconds > 0 ? total / seconds : 0.0);
    std::cout << "explore: " << total << " runs, " << failures.size() << " failing"
              << (kinds.empty() ? std::string() : " (" + kinds + ")") << ", " << rate << " runs/s, seed "
              << m_options.seed << "\n";
  }
  if (lost != 0) {
    // Killed from outside, or not started: what those runs would have shown
    // is unknown, so the exploration did not do its job.
    *error = "--explore: " + std::to_string(lost) + (lost == 1 ? " run" : " runs") +
             " ended without a result (" + firstLost + ")";
    return vrx::host::kExitRuntime;
  }
  return failures.empty() ? vrx::host::kExitOk : kExitExploreFound;
}

// Whether the shrunk failures can go to `dir`: it, or the nearest folder
// above it that exists, is a folder this user can write to. Asked before the
// first run, so that a wrong --out costs no exploration.
bool usableOutFolder(const std::string& dir, std::string* why) {
  std::error_code ec;
  for (fs::path at = fs::absolute(dir, ec);; at = at.parent_path()) {
    const fs::file_status st = fs::status(at, ec);
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) *why = vrx::host::lineSafe(at.string()) + " is not a folder";
      else if (access(at.c_str(), W_OK | X_OK) != 0) *why = vrx::host::lineSafe(at.string()) + " is not a folder this user can write to";
      return why->empty();
    }
    if (at == at.parent_path()) return true;
  }
}

}  // namespace

int explore(const ExploreOptions& options, std::string* error) {
  std::string why;
  if (!usableOutFolder(options.outDir, &why)) {
    *error = "--out " + vrx::host::lineSafe(options.outDir) + ": " + why;
    return vrx::host::kExitUsage;
  }
  // Its runs, what escapes their groups and its folder end with the
  // exploration, however it ends (the sweeper sees to them after a SIGKILL).
  vrx::host::adoptOrphans();
  vrx::host::startSweeper();
  vrx::host::StopSignalBlock stops(true);
  const std::string work = vrx::host::makeTempFolder("vrx-explore-");
  if (work.empty()) {
    *error = "--explore: no folder for the runs' files in $TMPDIR";
    return vrx::host::kExitRuntime;
  }
  int code;
  try {
    Explorer explorer(options, work);
    code = explorer.prepare(error) ? explorer.run(error) : vrx::host::kExitBadModel;
  } catch (const Stopped& stopped) {
    *error = std::string("stopped: ") + vrx::host::signalName(stopped.signal);
    code = 128 + stopped.signal;
  }
  vrx::host::endEscaped();
  std::error_code ec;
  fs::remove_all(work, ec);
  vrx::host::forgetFolder(work);
  return code;
}

}  // namespace runner
}  // namespace vrx
