#include "Explore.h"
#include "ExploreFailure.h"
#include "Shrink.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "vrx/datapool/Datapool.h"
#include "vrx/host/ChildProcess.h"
#include "vrx/host/ModelFiles.h"
#include "vrx/host/ModelFolder.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/ModelText.h"
#include "vrx/host/RunOutcome.h"
#include "vrx/host/Supervisor.h"

namespace vrx {
namespace runner {

namespace {

namespace fs = std::filesystem;
namespace ItemType = vrx::datapool::ItemType;

constexpr std::size_t kMaxStimuliPerRun = 12;
constexpr std::size_t kMaxShrinkRuns = 400;  // per failure kind
constexpr std::size_t kMaxKinds = 8;         // failures shrunk and written, the first of each signature

// One generated stimulus: its time and the scenario words after "at <t> ".
struct Line {
  std::uint64_t time;
  std::string words;
  bool isSet;
  int type;  // the set item's type
  std::string head;  // "set 3" or "event G E": what stays when the value is made simpler
};

struct Scenario {
  std::uint64_t duration = 0;
  std::vector<Line> lines;
};

std::string text(const Scenario& s) {
  std::vector<Line> sorted = s.lines;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Line& a, const Line& b) { return a.time < b.time; });
  std::string out = "duration " + std::to_string(s.duration) + "\n";
  for (const Line& l : sorted) out += "at " + std::to_string(l.time) + " " + l.words + "\n";
  return out;
}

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

class Explorer {
 public:
  Explorer(const ExploreOptions& options, const std::string& work) : m_options(options), m_work(work) {}

  bool prepare(std::string* error);
  int run(std::string* error);

 private:
  pid_t start(const std::string& scenario, unsigned slot, const std::string& listeners = std::string());
  Outcome collect(unsigned slot, int status);
  Outcome runOnce(const std::string& scenario, const std::string& listeners = std::string());
  // The failure `scenario` shows: run once, and for nondeterminism twice.
  Failure judge(const Scenario& s, bool twice, Outcome* first);
  Scenario generate(std::uint64_t index);
  std::string value(int type, std::mt19937_64& rng);
  std::string integer(std::mt19937_64& rng);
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
  std::vector<std::pair<std::uint32_t, int>> m_items;  // writable items: id, type
  std::vector<std::pair<std::string, std::string>> m_events;  // listened to in the first run
  std::vector<std::uint64_t> m_times;                          // when something happened in the first run
  std::string m_ownScenario;
};

bool Explorer::prepare(std::string* error) {
  if (!vrx::host::readModelFolder(m_options.modelDir, &m_model, error)) return false;
  for (const vrx::host::DatapoolTable::Row& item : m_model.datapool->rows()) {
    const int t = item.type;
    if (t == ItemType::kInteger || t == ItemType::kBoolean || t == ItemType::kText || t == ItemType::kIntegerList)
      m_items.emplace_back(item.id, t);
  }
  // The model's own scenario first, as it is: what it listens to and when
  // its tasks run are what the generated ones aim at.
  const std::string own = m_options.modelDir + "/scenario.cfg";
  m_ownScenario = readFile(own);
  if (m_ownScenario.empty()) m_ownScenario = "duration 1000\n";
  runOnce(m_ownScenario, m_work + "/listeners");
  // Only the events a scenario can name: a listened name of another form
  // would make every scenario that sends it a refused one.
  vrx::host::EventNames listened;
  std::string ignored;
  vrx::host::parseListeners("listeners", readFile(m_work + "/listeners"), &listened, &ignored);
  for (const auto& l : listened)
    if (vrx::host::isEventId(l.first) && vrx::host::isEventId(l.second)) m_events.push_back(l);
  // Read from the file line by line: the trace may be large.
  std::ifstream lines(slotPath(0, "out"), std::ios::binary);
  std::string line;
  std::set<std::uint64_t> times;
  while (std::getline(lines, line)) {
    std::uint64_t t = 0;
    if (line.compare(0, 2, "t=") == 0 && vrx::host::parseUint64(line.substr(2, line.find(' ') - 2), &t)) times.insert(t);
  }
  m_times.assign(times.begin(), times.end());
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
  return pid;
}

Outcome Explorer::collect(unsigned slot, int status) {
  Outcome o;
  o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (WIFSIGNALED(status)) {
    o.line = std::string("its runner process ended by a signal: ") + vrx::host::signalName(WTERMSIG(status));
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
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    Outcome lost;
    lost.exit = 127;
    lost.line = "the runner could not be started";
    return lost;
  }
  return collect(0, status);
}

std::string Explorer::integer(std::mt19937_64& rng) {
  static const std::int64_t special[] = {0, 1, -1, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1, 2, -2, 255, 256};
  switch (rng() % 4) {
    case 0:
    case 1: return std::to_string(special[rng() % (sizeof special / sizeof special[0])]);
    case 2: return std::to_string(static_cast<std::int64_t>(rng() % 21) - 10);
    default: return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(rng())));
  }
}

std::string Explorer::value(int type, std::mt19937_64& rng) {
  if (type == ItemType::kBoolean) return rng() % 2 ? "true" : "false";
  if (type == ItemType::kInteger) return integer(rng);
  if (type == ItemType::kIntegerList) {
    const std::size_t pick = rng() % 8;
    const std::size_t n = pick == 0 ? 0 : pick == 1 ? 1 : pick == 2 ? 500 + rng() % 1500 : rng() % 8;
    std::string words;
    for (std::size_t i = 0; i < n; ++i) words += (i ? " " : "") + integer(rng);
    return words;
  }
  static const char* const texts[] = {"", "a", "hello world", "line\nbreak\ttab", "\"quoted\" \\back",
                                      "\x01\x1b[2J", "\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                      "\xe2\x80\xaeoverride", "\xff\xfe"};
  const std::size_t pick = rng() % 12;
  std::string t = pick < 10 ? texts[pick] : std::string(pick == 10 ? 4096 : 1 + rng() % 200, 'x');
  return vrx::host::quoteText(t);
}

Scenario Explorer::generate(std::uint64_t index) {
  // Each run's scenario comes from the seed and its number alone: the same
  // seed gives the same scenarios whatever the jobs and their order.
  std::seed_seq seq{m_options.seed, index, std::uint64_t{0x5eed}};
  std::mt19937_64 rng(seq);
  vrx::host::Scenario own;
  std::string ignored;
  vrx::host::parseScenario("scenario.cfg", m_ownScenario, &own, &ignored);
  Scenario s;
  s.duration = own.duration != 0 ? own.duration : 1000;
  const std::size_t count = 1 + rng() % kMaxStimuliPerRun;
  for (std::size_t i = 0; i < count; ++i) {
    Line l;
    // Around when things happen (ticks, change passes), or anywhere.
    if (!m_times.empty() && rng() % 10 < 6) {
      const std::uint64_t t = m_times[rng() % m_times.size()];
      l.time = std::max<std::uint64_t>(1, t + (rng() % 3) - 1);
    } else {
      l.time = 1 + rng() % std::max<std::uint64_t>(1, s.duration - 1);
    }
    l.time = std::min(l.time, s.duration);
    const bool event = m_items.empty() || (!m_events.empty() ? rng() % 4 == 0 : rng() % 10 == 0);
    if (!event) {
      const auto& item = m_items[rng() % m_items.size()];
      l.isSet = true;
      l.type = item.second;
      l.head = "set " + std::to_string(item.first);
      const std::string v = value(item.second, rng);
      l.words = l.head + (v.empty() ? "" : " " + v);
    } else {
      l.isSet = false;
      l.type = 0;
      if (!m_events.empty() && rng() % 8 != 0) {
        const auto& e = m_events[rng() % m_events.size()];
        l.head = "event " + e.first + " " + e.second;
      } else {  // one nobody listens to
        char id[40];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx", static_cast<unsigned>(rng()),
                      static_cast<unsigned long long>(rng() & 0xffffffffffffull));
        l.head = std::string("event ") + id + " " + id;
      }
      l.words = l.head;
      const std::size_t n = rng() % 4 == 0 ? 0 : rng() % 6;
      for (std::size_t k = 0; k < n; ++k) l.words += " " + integer(rng);
    }
    s.lines.push_back(l);
  }
  return s;
}

Failure Explorer::judge(const Scenario& s, bool twice, Outcome* first) {
  const std::string scenario = text(s);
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
  s.lines = shrinkList(s.lines, [&](const std::vector<Line>& lines) {
    Scenario candidate = s;
    candidate.lines = lines;
    return sameFailure(candidate, failure, runs);
  });
  for (Line& l : s.lines) {
    std::vector<std::string> simpler;
    if (!l.isSet) simpler = {l.head};
    else if (l.type == ItemType::kInteger) simpler = {l.head + " 0", l.head + " 1"};
    else if (l.type == ItemType::kBoolean) simpler = {l.head + " false"};
    else if (l.type == ItemType::kText) simpler = {l.head + " \"\""};
    else simpler = {l.head};
    for (const std::string& words : simpler) {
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
  std::istringstream model(readFile(m_options.modelDir + "/model.cfg"));
  std::string rewritten;
  for (std::string line; std::getline(model, line);) {
    const std::size_t at = line.find("plugin ");
    if (at != std::string::npos && line.find_first_not_of(" \t") == at) {
      const std::string name = line.substr(at + 7);
      if (name.find('/') != std::string::npos && name[0] != '/') line = line.substr(0, at + 7) + absolute + "/" + name;
    }
    rewritten += line + "\n";
  }
  std::ofstream modelFile(folder + "/model.cfg");
  modelFile << rewritten;
  std::ofstream scenarioFile(folder + "/scenario.cfg");
  scenarioFile << text(*s);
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
  auto scenarioOf = [&](std::uint64_t n) { return n == 0 ? m_ownScenario : text(generate(n)); };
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
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    auto it = running.find(pid);
    if (it == running.end()) continue;
    const unsigned slot = it->second.first;
    const std::uint64_t entry = it->second.second, n = entry & ~(1ull << 63);
    running.erase(it);
    const Outcome o = collect(slot, status);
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
        std::cout << nlohmann::json({{"kind", "failure"}, {"failure", f.kind}, {"what", f.signature},
                                     {"run", entry.first}, {"folder", folder}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << "\n";
      } else {
        std::cout << "explore: " << vrx::host::lineSafe(line) << "\n";
      }
      continue;
    }
    const std::size_t before = s.lines.size();
    s = shrink(s, f, &runs);
    Outcome o;
    const Failure last = judge(s, f.kind == "nondeterminism", &o);
    const std::string folder = writeFolder(f, &s, ++written, error);
    if (folder.empty()) return vrx::host::kExitRuntime;
    std::string replay = "vrx-runner";
    for (const std::string& a : m_options.replayArgs) replay += " " + a;
    replay += " " + folder;
    if (m_options.json) {
      std::cout << nlohmann::json({{"kind", "failure"}, {"failure", f.kind}, {"what", f.signature},
                                   {"line", last.signature == f.signature ? o.line : std::string()},
                                   {"run", entry.first}, {"stimuli", s.lines.size()}, {"from", before},
                                   {"shrinkRuns", runs}, {"folder", folder}, {"replay", replay}})
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                << "\n";
    } else {
      std::cout << "explore: " << vrx::host::lineSafe(f.kind == "nondeterminism" ? "nondeterminism: two runs of one scenario gave different traces" : o.line.empty() ? f.signature : o.line)
                << "; run " << entry.first << ", shrunk from " << before << " to " << s.lines.size()
                << " stimuli in " << runs << " runs: " << vrx::host::lineSafe(folder) << " (replay: "
                << vrx::host::lineSafe(replay) << ")\n";
    }
  }
  std::string kinds;
  for (const auto& k : byKind) kinds += (kinds.empty() ? "" : ", ") + k.first + " " + std::to_string(k.second);
  if (m_options.json) {
    std::cout << nlohmann::json({{"kind", "summary"}, {"runs", total}, {"failing", failures.size()}, {"byKind", byKind},
                                 {"runsPerSecond", seconds > 0 ? total / seconds : 0.0}, {"seed", m_options.seed}})
                     .dump()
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
  char pattern[] = "/tmp/vrx-explore-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = "--explore: no folder for the runs' files in /tmp";
    return vrx::host::kExitRuntime;
  }
  int code;
  {
    Explorer explorer(options, pattern);
    code = explorer.prepare(error) ? explorer.run(error) : vrx::host::kExitBadModel;
  }
  std::error_code ec;
  fs::remove_all(pattern, ec);
  return code;
}

}  // namespace runner
}  // namespace vrx
