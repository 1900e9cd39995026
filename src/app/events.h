#pragma once
// Named events of the window application. Each emission first runs the in-process listeners (on
// the emitting thread), then goes to the page through the shell's FIFO, so every listener and the
// page see one thread's events in the order it emitted them.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/event_bus.h"
#include "protocol/message.h"

namespace velmo {

namespace desktop {
class Shell;
}

class EventHub {
 public:
  using Listener = std::function<void(std::string_view event, const std::string& payload_json)>;

  // Runs for every later emission of `event`, on the emitting thread; kept for the hub's life.
  void listen(std::string event, Listener fn);
  // Runs for every later emission of any event, on the emitting thread; kept for the hub's life.
  void listen_all(Listener fn);
  // The shell that carries events to the page (none: listeners only).
  void attach(desktop::Shell* shell);

  void emit(std::string_view event, const Json& payload);
  void emit(std::string_view event, const OrderedJson& payload);
  void emit_text(std::string_view event, std::string payload_json);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Listener>> listeners_;
  std::vector<Listener> all_listeners_;
  desktop::Shell* shell_ = nullptr;
};

// The hub as the event bus of a subsystem (agent sessions, CLI sessions).
class HubBus : public EventBus {
 public:
  explicit HubBus(EventHub& hub) : hub_(hub) {}
  void emit(std::string_view event, const std::string& payload_json) override { hub_.emit_text(event, payload_json); }

 private:
  EventHub& hub_;
};

// JSON text of a value as the page receives it (invalid UTF-8 replaced).
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

}  // namespace velmo
