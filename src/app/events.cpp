/*
 * Delivers named events as JSON text, first to the listeners in this process and then to the
 * attached shell. The emit overloads serialise and pass on to emit_text, and one mutex guards the
 * listener lists and the shell pointer.
 */
#include "app/events.h"

#include "platform/desktop/shell.h"

namespace velmo {

// The replace handler keeps dump from throwing on invalid UTF-8, and the indent of -1 keeps the
// text on one line.
std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_json_text(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void EventHub::listen(std::string event, Listener fn) {
  std::lock_guard lk(mu_);
  listeners_.emplace_back(std::move(event), std::move(fn));
}

void EventHub::listen_all(Listener fn) {
  std::lock_guard lk(mu_);
  all_listeners_.push_back(std::move(fn));
}

void EventHub::attach(desktop::Shell* shell) {
  std::lock_guard lk(mu_);
  shell_ = shell;
}

void EventHub::emit(std::string_view event, const Json& payload) { emit_text(event, to_json_text(payload)); }
void EventHub::emit(std::string_view event, const OrderedJson& payload) { emit_text(event, to_json_text(payload)); }

void EventHub::emit_text(std::string_view event, std::string payload_json) {
  std::vector<Listener> targets;
  desktop::Shell* shell;
  {
    // Targets are copied under the lock and called after its release, so a listener may emit or
    // register without deadlocking on mu_.
    std::lock_guard lk(mu_);
    for (const auto& [name, fn] : listeners_)
      if (name == event) targets.push_back(fn);
    targets.insert(targets.end(), all_listeners_.begin(), all_listeners_.end());
    shell = shell_;
  }
  for (const auto& fn : targets) fn(event, payload_json);
  if (shell) shell->emit(event, std::move(payload_json));
}

}  // namespace velmo
