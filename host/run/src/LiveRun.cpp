// The live run: the scenario's stimuli and a live session's, merged and
// applied by the batch rule, each step's changes handed to the session.
#include "Run.h"
#include "vrx/host/CallRecord.h"
#include "vrx/host/SafeText.h"
#include "vrx/host/PluginCall.h"
#include "vrx/host/PngFile.h"

#include <algorithm>

namespace vrx {
namespace host {

void Run::showImages(const std::vector<datapool::ItemId>& ids) {
  for (datapool::ItemId id : ids) {
    const resourcer::ResourceHandle handle = services().datapool->imageHandle(id);
    RgbImage image;
    if (handle == 0 || !services().resourcer->pixels(handle, &image)) continue;
    m_live->image(id, std::move(image));
  }
}

// The scenario's stimuli and the session's, merged in time order (the
// scenario's first among those of one time), each applied by the batch rule;
// every one applied is kept for the scenario that replays the session.
int Run::playLive(std::string* error) {
  LiveSession::Model model;
  model.items = m_folder.datapool->definitions();
  model.hasDatapool = m_folder.hasDatapool;
  std::sort(model.items.begin(), model.items.end(),
            [](const ItemDefinition& a, const ItemDefinition& b) { return a.id < b.id; });
  for (const ItemDefinition& item : model.items) model.values.push_back(services().datapool->describe(item.id));
  for (const auto& stage : m_session.stages()) model.stages.push_back(stage.first);
  for (const auto& stage : m_session.stages()) {
    if (stage.second.valid())
      model.components.emplace_back("stage " + lineSafe(stage.first) + " object",
                                    m_plugins.pluginOfCode(codeOf(stage.second.raw())));
  }
  for (const auto& r : m_session.runnables())
    model.components.emplace_back(r.first, m_plugins.pluginOfCode(codeOf(r.second.raw())));
  const std::vector<Stimulus>& own = m_folder.scenario.stimuli;
  model.scenarioStimuli = own.size();
  for (const Stimulus& s : own) model.scenarioBytes += scenarioLine(s).size() + 1;
  m_live->started(model);

  std::size_t next = 0;
  std::string scenario;
  VirtualDispatcher& dispatcher = *services().dispatcher;
  for (;;) {
    std::uint64_t due = UINT64_MAX, until = 0;
    dispatcher.nextDue(&due);
    if (next < own.size() && own[next].time < due) due = own[next].time;
    std::vector<Stimulus> page;
    const std::uint64_t now = dispatcher.now();
    bool goOn = false;
    {
      OutsideWait paced;  // the session's clock and its pages: not the plugins' time
      goOn = m_live->advance(now, due, &until, &page);
    }
    if (!goOn) break;
    if (until < now) until = now;
    std::stable_sort(page.begin(), page.end(), [](const Stimulus& a, const Stimulus& b) { return a.time < b.time; });
    std::size_t p = 0;
    for (;;) {
      const bool ownFirst = next < own.size() && own[next].time <= until &&
                            (p == page.size() || own[next].time <= page[p].time);
      const Stimulus* s = ownFirst ? &own[next++] : (p < page.size() && page[p].time <= until ? &page[p++] : nullptr);
      if (s == nullptr) break;
      if (s->time <= now && s->time != m_appliedUpTo) continue;  // in the past: the session broke its promise
      apply(*s);
      m_live->applied(*s, ownFirst);
      scenario += scenarioLine(*s) + "\n";
    }
    dispatcher.runUntil(until);
    if (dispatcher.halted()) break;
    PluginCall::setTime(until);
    if (!m_touched.empty()) {
      std::vector<std::pair<std::uint32_t, std::string>> changed;
      for (datapool::ItemId id : m_touched) changed.emplace_back(id, services().datapool->describe(id));
      m_touched.clear();
      m_live->values(until, changed);
    }
  }
  m_live->finished(dispatcher.now(), scenario + "duration " + std::to_string(dispatcher.now()) + "\n");
  return endOfPlay(error);
}

int runModelLive(const RunOptions& options, LiveSession& session, std::ostream& out, std::string* error) {
  return runWith(options, out, &session, error);
}

}  // namespace host
}  // namespace vrx
