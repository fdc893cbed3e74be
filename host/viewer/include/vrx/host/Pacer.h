// Virtual milliseconds paced to the wall clock: at speed f, one wall
// millisecond lets the run go f virtual milliseconds further. Pausing holds
// virtual time; a step while paused lets it go on by a number of ms or to a
// given time; changing the speed keeps the time already allowed.
//
// The wall clock is a function (monotonic milliseconds), so tests drive it.
// Threads: not thread-safe; the viewer calls it under its command lock.
#ifndef VRX_HOST_PACER_H
#define VRX_HOST_PACER_H

#include <cstdint>
#include <functional>

namespace vrx {
namespace host {

class Pacer {
 public:
  using Clock = std::function<double()>;  // wall time in ms, monotonic
  explicit Pacer(Clock wallMs);

  // Virtual time the run may have reached by now.
  std::uint64_t allowed() const;
  // Wall time (ms) at which virtual time `v` is allowed; infinity while paused
  // and `v` lies beyond what is allowed.
  double wallAt(std::uint64_t v) const;

  bool paused() const { return m_paused; }
  double speed() const { return m_speed; }
  void pause();
  void resume();
  void setSpeed(double factor);
  // While paused (a step pauses first): allow `ms` more, or up to `v`.
  void step(std::uint64_t ms);
  void stepTo(std::uint64_t v);
  // Virtual time starts again at `v` (a rewound or reloaded session), paused
  // or running from now on.
  void restartAt(std::uint64_t v, bool paused);

 private:
  void reanchor();

  Clock m_wall;
  double m_wallAnchor;
  std::uint64_t m_virtualAnchor = 0;  // allowed at m_wallAnchor
  double m_speed = 1.0;
  bool m_paused = false;
};

}  // namespace host
}  // namespace vrx

#endif
