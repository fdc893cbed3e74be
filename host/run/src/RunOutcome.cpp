/*
 * Turns the result of a run into one line of JSON and back, so that it can pass through a
 * descriptor or a file. outcomeJson and parseOutcome share the table of call names and tell
 * success by the kind alone. writeOutcome ends the text with a newline, and readOutcomeFile parses
 * just the first line. Details are written for failed runs only, so the frames of a successful one
 * do not come back.
 */
#include "vrx/host/RunOutcome.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vrx/host/ChildProcess.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/Trace.h"

namespace vrx {
namespace host {

namespace {

// The position is the call value, so the order has to follow FailureRecord's constants.
const char* const kCallNames[FailureRecord::kCalls] = {"", "no-plugin-call", "plugin-call", "plugin-untimed",
                                                       "host", "unsettled"};

}  // namespace

std::string outcomeJson(const RunOutcome& o) {
  const FailureRecord& f = o.failure;
  nlohmann::json object = {{"exit", o.exitCode}, {"kind", failureKindName(o.failed ? f.kind : FailureRecord::kNone)}};
  if (o.failed) {
    object["line"] = failureLine(f);
    object["message"] = std::string(f.message);
    // A call value outside the table becomes the empty text, which reads back as 0.
    object["call"] = f.call >= 0 && f.call < FailureRecord::kCalls ? kCallNames[f.call] : "";
    if (f.call == FailureRecord::kPluginCall || f.call == FailureRecord::kPluginUntimed) {
      object["plugin"] = std::string(f.plugin);
      object["phase"] = std::string(f.phase);
    }
    if (f.call == FailureRecord::kPluginCall) object["time"] = f.time;
    if (f.afterRun != 0) object["afterRun"] = true;
    if (f.signal != 0) object["signal"] = f.signal;
    object["frames"] = o.frames;
  }
  return compactJson(object);
}

bool parseOutcome(const std::string& json, RunOutcome* o, std::string* why) {
  // With exceptions off, broken JSON gives a discarded value, which is not an object and so is
  // refused here too. contains() comes first because [] on a const object must not meet an absent
  // key.
  const nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
  if (!object.is_object() || !object.contains("exit") || !object["exit"].is_number_integer() ||
      !object.contains("kind") || !object["kind"].is_string()) {
    *why = "not a runner's outcome";
    return false;
  }
  *o = RunOutcome();
  o->exitCode = object["exit"].get<int>();
  FailureRecord& f = o->failure;
  if (!failureKindFromName(object["kind"].get<std::string>(), &f.kind)) {
    *why = "an outcome of an unknown kind";
    return false;
  }
  o->failed = f.kind != FailureRecord::kNone;
  f.exitCode = o->exitCode;
  auto text = [&](const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string call = text("call");
  // An absent call is the empty text and matches index 0; an unknown name matches nothing and
  // leaves the fresh record's value.
  for (std::int32_t c = 0; c < FailureRecord::kCalls; ++c)
    if (call == kCallNames[c]) f.call = c;
  setName(f.plugin, sizeof f.plugin, text("plugin").c_str());
  setName(f.phase, sizeof f.phase, text("phase").c_str());
  const std::string message = text("message");
  setField(f.message, sizeof f.message, message.substr(0, utf8Cut(message, sizeof f.message - 1)).c_str());
  if (object.contains("time") && object["time"].is_number_unsigned()) f.time = object["time"].get<std::uint64_t>();
  if (object.contains("signal") && object["signal"].is_number_integer()) f.signal = object["signal"].get<int>();
  f.afterRun = object.contains("afterRun") && object["afterRun"].is_boolean() && object["afterRun"].get<bool>();
  if (object.contains("frames") && object["frames"].is_array())
    for (const nlohmann::json& frame : object["frames"])
      if (frame.is_string()) o->frames.push_back(frame.get<std::string>());
  return true;
}

// A negative descriptor means there is nowhere to write and counts as success. One write may take
// only part of the text, so the loop goes on from the bytes already done.
bool writeOutcome(int fd, const RunOutcome& outcome) {
  if (fd < 0) return true;
  const std::string text = outcomeJson(outcome) + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readOutcomeFile(const std::string& path, RunOutcome* outcome) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line)) return false;
  std::string why;
  return parseOutcome(line, outcome, &why);
}

// Returns a descriptor above kHandedOverFd, or a negative one on failure. A lower number is
// duplicated to the first free one from kHandedOverFd + 1 up, then closed.
int createOutcomeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || fd > kHandedOverFd) return fd;
  const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, kHandedOverFd + 1);
  ::close(fd);
  return above;
}

}  // namespace host
}  // namespace vrx
