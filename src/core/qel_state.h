// The one managed state object: four fields, each behind its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process/process.h"

namespace qm::platform {
class Shell;
}

namespace qm::core {

struct RunStatus {
  enum class Kind { Idle, Starting, Ready, Error };
  Kind kind = Kind::Idle;
  std::string message;  // Error only

  static RunStatus idle() { return {Kind::Idle, {}}; }
  static RunStatus starting() { return {Kind::Starting, {}}; }
  static RunStatus ready() { return {Kind::Ready, {}}; }
  static RunStatus error(std::string m) { return {Kind::Error, std::move(m)}; }
  // "idle", "starting", "ready", "error:" + message
  std::string text() const;
  bool operator==(const RunStatus&) const = default;
};

// A shared handle of one tray menu item.
struct TrayItemHandle {
  platform::Shell* shell = nullptr;
  std::string tray_id;
  std::string item_id;
  std::expected<void, std::string> set_text(const std::string& text) const;
};

template <class T>
struct Guarded {
  mutable std::mutex mu;
  T value{};
};

struct QelState {
  Guarded<std::unique_ptr<platform::ChildProcess>> child;
  Guarded<RunStatus> status;
  Guarded<std::optional<TrayItemHandle>> balance_item;
  Guarded<std::optional<std::uint16_t>> port;
  // Each harness start takes the next number; companions of an older start
  // (watcher, readiness wait) change nothing once a newer start exists.
  std::atomic<std::uint64_t> start_generation{0};

  void set_status(RunStatus s);
  RunStatus get_status() const;
};

}  // namespace qm::core
