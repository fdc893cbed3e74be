/*
 * Converts wall time to virtual milliseconds by scaling the time since a pair of anchors by the
 * speed; while paused, the virtual anchor alone is the limit.
 */
#include "vrx/host/Pacer.h"

#include <cmath>
#include <limits>

namespace vrx {
namespace host {

Pacer::Pacer(Clock wallMs) : m_wall(std::move(wallMs)), m_wallAnchor(m_wall()) {}

std::uint64_t Pacer::allowed() const {
  if (m_paused) return m_virtualAnchor;
  // At speed 2, 10.7 wall ms after the anchor allow 21 more virtual ms.
  const double elapsed = (m_wall() - m_wallAnchor) * m_speed;
  return m_virtualAnchor + (elapsed > 0 ? static_cast<std::uint64_t>(std::floor(elapsed)) : 0);
}

double Pacer::wallAt(std::uint64_t v) const {
  if (v <= m_virtualAnchor) return m_paused ? -std::numeric_limits<double>::infinity() : m_wallAnchor;
  if (m_paused) return std::numeric_limits<double>::infinity();
  return m_wallAnchor + static_cast<double>(v - m_virtualAnchor) / m_speed;
}

void Pacer::reanchor() {
  // Must come first: allowed() still needs the old wall anchor.
  m_virtualAnchor = allowed();
  m_wallAnchor = m_wall();
}

void Pacer::pause() {
  if (m_paused) return;
  reanchor();
  m_paused = true;
}

void Pacer::resume() {
  if (!m_paused) return;
  m_paused = false;
  m_wallAnchor = m_wall();
}

void Pacer::setSpeed(double factor) {
  // Time already elapsed is counted at the old speed.
  reanchor();
  m_speed = factor;
}

void Pacer::step(std::uint64_t ms) {
  pause();
  m_virtualAnchor += ms;
}

void Pacer::restartAt(std::uint64_t v, bool paused) {
  m_virtualAnchor = v;
  m_wallAnchor = m_wall();
  m_paused = paused;
}

void Pacer::stepTo(std::uint64_t v) {
  // Folds in the running time, so the comparison below sees the current limit and never lowers it.
  pause();
  if (v > m_virtualAnchor) m_virtualAnchor = v;
}

}  // namespace host
}  // namespace vrx
