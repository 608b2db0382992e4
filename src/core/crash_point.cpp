/*
 * One atomic pointer holds the point handler; each crash point loads it once and fails the step
 * only when a set handler answers Fail.
 */
#include "core/crash_point.h"

#include <atomic>

namespace qm::core {

namespace {
// Null means unarmed: every point passes and no step fails.
std::atomic<PointHandler> g_handler{nullptr};
}  // namespace

void set_point_handler(PointHandler handler) { g_handler.store(handler); }

bool points_armed() { return g_handler.load(std::memory_order_relaxed) != nullptr; }

bool crash_point(std::string_view point) {
  PointHandler h = g_handler.load(std::memory_order_relaxed);
  return h && h(point) == PointAction::Fail;
}

}  // namespace qm::core
