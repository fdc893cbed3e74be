// The viewer's session protocol: what a page is told, as server-sent event
// messages of one JSON object each ("hello", "reload", "values", "image",
// "status", "note", "changed", "finished"; docs/viewer.md), and the state a
// new page starts from. Updates wait in an outbox and reach the update streams in batches
// (flush), so the stream threads wake once for many of them.
//
// What a page is shown is bounded whatever the model does: a value longer
// than kShownValueBytes is shown cut, with its length; a trace line longer
// than kShownLineBytes is shown as its cut text; the trace a new page starts
// with is the last kRecentLines lines, at most kRecentBytes.
//
// Threads: the main task writes (started, traced, values, image, status,
// flush, finish); the HTTP threads read (join, imagePng, recording, now).
// One mutex, held only to copy pointers or move strings: a new page's
// starting state is made from a copy of pointers, after the lock.
#ifndef VRX_HOST_VIEWERSTATE_H
#define VRX_HOST_VIEWERSTATE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vrx/host/EventFanout.h"
#include "vrx/host/ModelRun.h"
#include "vrx/host/PngFile.h"

namespace vrx {
namespace host {

class ViewerState {
 public:
  static constexpr std::size_t kShownValueBytes = 4096;
  static constexpr std::size_t kShownLineBytes = 16 * 1024;
  static constexpr std::size_t kRecentLines = 2000;
  static constexpr std::size_t kRecentBytes = 4u << 20;

  // How a page's image becomes PNG bytes, on the asking thread: the fast
  // encoding unless a test hands its own.
  using Encoder = std::function<bool(const RgbImage& pixels, std::string* png)>;

  explicit ViewerState(EventFanout& fanout, Encoder encoder = Encoder());

  // Main task.
  // A rewound or reloaded session starts again: what was shown goes, and
  // until replayed() what the replay traces is kept without reaching the
  // pages (they start again from the replayed state).
  void restart();
  // The replay reached the session's time: the pages start again from here,
  // told `note` (one JSON object, the "note" message).
  void replayed(const std::string& note);
  void started(const LiveSession::Model& model);
  void applied(std::uint64_t time);  // a stimulus, for the page's time line
  void setNow(std::uint64_t now);
  void traced(const std::string& text, const std::string& json);
  // The items' values after the step that ended at virtual time `time`.
  void values(std::uint64_t time, const std::vector<std::pair<std::uint32_t, std::string>>& changed);
  // An image's pixels: kept as they are, encoded as PNG only when a page
  // asks for them (imagePng), and again only once they changed.
  void image(std::uint32_t item, RgbImage pixels);
  void status(const std::string& json);
  // What the session was told last about a rewind or reload (one JSON
  // object, "note"), also given to every new page. Main task.
  void note(const std::string& json);
  // The plugin files that differ from those the session runs on (any
  // thread).
  void changed(const std::vector<std::string>& files);
  // Publishes the outbox when `now` is set, or when it is old or large
  // enough at wall time `wallMs`.
  void flush(double wallMs, bool now);
  // The run ended with `code`: the recording (the scenario, or one that only
  // lasts until the end when the session gave none) becomes downloadable.
  void setScenario(const std::string& scenario);
  void finish(int code, const std::string& error);

  // HTTP threads.
  // A new update stream that starts with the hello: everything traced so
  // far, neither missed nor repeated. 0 when the fan-out refused it.
  std::uint64_t join();
  // The image's PNG bytes, encoded here, on the asking thread, outside the
  // lock the main task takes; false when the item has no image.
  bool imagePng(std::uint32_t item, std::string* png);
  std::uint64_t encodes() const;  // PNG encodings so far
  // The recording's scenario.cfg or expected.trace; false while running.
  bool recording(bool scenario, std::string* text) const;
  bool isStarted() const;
  bool isFinished() const;
  std::uint64_t now() const;
  // The items of the run now going (a rewind or reload makes them anew).
  std::shared_ptr<const LiveSession::Model> model() const;
  // The whole text trace so far.
  std::string textTrace() const;

 private:
  struct Image {
    std::shared_ptr<const RgbImage> pixels;
    std::uint64_t version = 0;        // publications, as the page counts frames
    std::shared_ptr<const RgbImage> encoded;  // the pixels `png` holds
    std::string png;
  };
  // A value as the page shows it: cut to kShownValueBytes, with the length
  // of the whole.
  struct Shown {
    std::string text;
    std::size_t length = 0;
  };
  using Line = std::shared_ptr<const std::string>;
  struct Snapshot;
  static std::string helloMessage(const Snapshot& s);

  EventFanout& m_fanout;
  const Encoder m_encoder;
  mutable std::mutex m_mutex;
  bool m_started = false;
  bool m_finished = false;
  bool m_replaying = false;  // updates are kept, not sent
  std::string m_note = "{}";
  std::vector<std::string> m_changed;
  std::vector<std::uint64_t> m_stimuli;  // the times of the stimuli applied
  std::uint64_t m_run = 0;  // runs of the session before this one: a page's image addresses differ by it
  std::shared_ptr<const LiveSession::Model> m_model = std::make_shared<LiveSession::Model>();
  std::map<std::uint32_t, std::size_t> m_position;      // item id to its place in m_model->items
  std::vector<std::shared_ptr<const Shown>> m_values;  // by place
  std::map<std::uint32_t, Image> m_images;
  std::deque<Line> m_recent;  // last trace lines (JSON, as shown)
  std::size_t m_recentBytes = 0;
  std::string m_textTrace;           // the whole text trace: expected.trace
  std::string m_scenario;            // set when finished
  std::uint64_t m_now = 0;
  std::uint64_t m_encodes = 0;
  std::string m_outbox;    // updates not yet published
  double m_lastFlush = 0;  // wall ms
};

// "data: <json>\n\n": one server-sent event.
std::string sseMessage(const std::string& json);

}  // namespace host
}  // namespace vrx

#endif
