#pragma once
// Shared pieces of the agent tests: a recording EventBus, an AgentHost over private maps, saved
// settings pointing at a loopback model endpoint, and small readers of what a session reported.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/session_task.h"
#include "core/settings.h"
#include "fakes/model_endpoint.h"
#include "protocol/event_bus.h"

namespace velmo::test {

class RecordingBus : public EventBus {
 public:
  struct Emitted {
    std::string event;
    std::string payload;
    Json json() const { return Json::parse(payload); }
  };

  // Called before each emission; a test may throw from it to fail the emitting code.
  std::function<void(std::string_view event, const std::string& payload_json)> before_emit;

  void emit(std::string_view event, const std::string& payload_json) override {
    if (before_emit) before_emit(event, payload_json);
    {
      std::lock_guard lk(mu_);
      emitted_.push_back({std::string(event), payload_json});
    }
    cv_.notify_all();
  }

  std::vector<Emitted> all() const {
    std::lock_guard lk(mu_);
    return emitted_;
  }
  // Payloads of one event name, in emission order.
  std::vector<Json> of(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& e : all())
      if (e.event == event) out.push_back(e.json());
    return out;
  }
  std::vector<std::string> texts_of(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& e : all())
      if (e.event == event) out.push_back(e.payload);
    return out;
  }
  // Session events of one kind.
  std::vector<Json> kind(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& j : of("session-event"))
      if (j["kind"] == kind) out.push_back(j);
    return out;
  }
  std::vector<std::string> stderr_lines() const {
    std::vector<std::string> out;
    for (const auto& j : of("session-stderr")) out.push_back(j["line"].get<std::string>());
    return out;
  }
  // Waits until `pred` holds over everything emitted so far (at most 20 s).
  bool wait_until(const std::function<bool(const std::vector<Emitted>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(emitted_); });
  }
  // Waits until `n` session events of `kind` were emitted.
  bool wait_kind(const std::string& kind, size_t n = 1) const {
    return wait_until([&](const std::vector<Emitted>& all) {
      size_t c = 0;
      for (const auto& e : all)
        if (e.event == "session-event" && Json::parse(e.payload)["kind"] == kind) ++c;
      return c >= n;
    });
  }
  bool wait_event(const std::string& event, size_t n = 1) const {
    return wait_until([&](const std::vector<Emitted>& all) {
      size_t c = 0;
      for (const auto& e : all)
        if (e.event == event) ++c;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Emitted> emitted_;
};

// The application state's agent maps, an event bus and session threads of the test's own.
struct TestHost {
  Guarded<AgentMap> agents;
  Guarded<PendingApprovalMap> pending;
  Guarded<RememberedApprovalMap> remembered;
  Guarded<ApprovalInputMap> inputs;
  RecordingBus bus;
  SessionThreads threads;
  AgentHost host{agents, pending, remembered, inputs, bus, threads,
                 [](std::function<void()> work) { work(); }, fast_limits()};

  static SessionLimits fast_limits() {
    SessionLimits l;
    l.stream.retry_delays_ms = {1, 1, 1, 1};
    return l;
  }
  // Ends every session (closing their channels) and waits for their threads.
  ~TestHost() {
    {
      auto lock = agents.lock_anyway();
      for (auto& [k, h] : *lock) h.stop->store(true);
      lock->clear();
    }
    threads.join_all();
  }
};

// Saves settings that point at the endpoint (Anthropic form unless `api_format` says otherwise).
inline Settings endpoint_settings(const fakes::ModelEndpoint& ep, std::string model = "test-model",
                                  std::string api_format = "anthropic") {
  Settings s;
  s.base_url = ep.base_url();
  s.api_key = "sk-test";
  s.model = std::move(model);
  s.api_format = std::move(api_format);
  return s;
}

// The text of a tool_result block's content (a text or a list of text blocks).
inline std::string tool_result_text(const Json& block) {
  const Json& c = block.at("content");
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  for (const auto& part : c)
    if (part.value("type", "") == "text") out += part.value("text", "");
  return out;
}

// A streamed Anthropic answer with one text block.
inline std::string text_answer(const std::vector<std::string>& pieces, uint64_t in = 12, uint64_t out = 7) {
  return fakes::AnthropicStream()
      .message_start(in)
      .text_block(0, pieces)
      .message_delta("end_turn", out)
      .message_stop()
      .body();
}

// A streamed chat-completions answer with one text.
inline std::string openai_text_answer(const std::string& text) {
  return fakes::OpenAiStream().content(text).finish("stop").usage(9, 2).done().body();
}

// A streamed Anthropic answer with one tool call, its input in one fragment.
inline std::string tool_call_answer(const std::string& id, const std::string& name, const Json& input) {
  return fakes::AnthropicStream()
      .message_start(20)
      .tool_use_block(0, id, name, {input.dump()})
      .message_delta("tool_use", 9)
      .message_stop()
      .body();
}

}  // namespace velmo::test
