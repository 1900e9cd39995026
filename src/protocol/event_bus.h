#pragma once
// Where engine code sends named window events without knowing the window: the application
// implements it (towards the page and its in-process listeners), tests record what arrives.
// `emit` may be called from any thread; one caller's events are delivered in the order it emitted
// them. The payload is the compact JSON text of the event's value, exactly as the page should get it.
#include <string>
#include <string_view>

namespace velmo {

class EventBus {
 public:
  virtual ~EventBus() = default;
  // Never fails towards the caller: an event that cannot be delivered is dropped.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
};

}  // namespace velmo
