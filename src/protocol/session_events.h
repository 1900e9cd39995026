#pragma once
// The steps an agent session reports through EventSink::event, one struct per kind. Each knows its
// kind and sub and builds its "raw" object; `emit` hands it to a sink. The page reads the same
// shapes (ui/src/bridge/sessionEvents.ts); tests/protocol/fixtures/session_events.json holds one
// sample of every kind and both sides check it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/event_sink.h"
#include "protocol/message.h"

namespace velmo {

// A line of text for the user; "resumable" marks a pause the user can continue from, and an
// automatic continuation names the segment it starts.
struct NoticeEvent {
  static constexpr std::string_view kKind = "notice";
  struct Segment {
    uint32_t segment = 0;   // the segment now starting, 1-based
    uint32_t segments = 0;  // how many a turn may run
    uint32_t rounds = 0;    // rounds per segment
  };
  std::string text{};
  bool resumable = false;
  std::optional<Segment> segment{};

  std::string_view sub() const { return ""; }
  Json to_json() const {
    Json raw = {{"text", text}};
    if (resumable) raw["resumable"] = true;
    if (segment) {
      raw["segment"] = segment->segment;
      raw["segments"] = segment->segments;
      raw["rounds"] = segment->rounds;
    }
    return raw;
  }
};

// What the session is doing now; a retry also carries its attempt and the most there will be.
struct TaskStateEvent {
  static constexpr std::string_view kKind = "task_state";
  struct Retry {
    int attempt = 0;
    int max = 0;
  };
  std::string state{};
  std::string label{};
  std::string detail{};
  std::optional<Retry> retry{};

  std::string_view sub() const { return ""; }
  Json to_json() const {
    Json raw = {{"type", "task_state"}, {"state", state}, {"label", label}, {"detail", detail}};
    if (retry) {
      raw["attempt"] = retry->attempt;
      raw["max"] = retry->max;
    }
    return raw;
  }
};

// The permission level a tool call was assessed at.
struct ToolLevelEvent {
  static constexpr std::string_view kKind = "tool_level";
  Json tool_use_id{};  // the call's id as the model sent it
  std::string level{};
  std::string label{};

  std::string_view sub() const { return ""; }
  Json to_json() const {
    return Json{{"type", "tool_level"}, {"tool_use_id", tool_use_id}, {"level", level}, {"label", label}};
  }
};

// A message of the user, with the pictures saved for it (when there are any).
struct PromptEvent {
  static constexpr std::string_view kKind = "prompt";
  std::string text{};
  Json images{};  // null: none

  std::string_view sub() const { return "user"; }
  Json to_json() const {
    Json raw = {{"text", text}};
    if (!images.is_null()) raw["images"] = images;
    return raw;
  }
};

// The tool results of one round, as they go back to the model.
struct UserEvent {
  static constexpr std::string_view kKind = "user";
  Json content{};

  std::string_view sub() const { return ""; }
  Json to_json() const {
    return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
  }
};

// One answer of the model as it came, with its token counts.
struct AssistantEvent {
  static constexpr std::string_view kKind = "assistant";
  Json content{};
  uint64_t input_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t output_tokens = 0;

  std::string_view sub() const { return ""; }
  Json to_json() const {
    return Json{{"type", "assistant"},
                {"message",
                 {{"role", "assistant"},
                  {"content", content},
                  {"usage",
                   {{"input_tokens", input_tokens},
                    {"cache_read_input_tokens", cache_read_input_tokens},
                    {"output_tokens", output_tokens}}}}}};
  }
};

// The start of a session: model, working folder, shell and the tools offered.
struct InitEvent {
  static constexpr std::string_view kKind = "init";
  std::string model{};
  std::string cwd{};
  std::string shell{};
  std::string shell_path{};
  std::vector<std::string> tools{};

  std::string_view sub() const { return "init"; }
  Json to_json() const {
    Json raw = Json::object();
    raw["type"] = "system";
    raw["subtype"] = "init";
    raw["model"] = model;
    raw["cwd"] = cwd;
    raw["shell"] = shell;
    raw["shell_path"] = shell_path;
    raw["tools"] = tools;
    raw["backend"] = "native";
    return raw;
  }
};

// The end of a turn: how it ended, its times, cost and token counts.
struct ResultEvent {
  static constexpr std::string_view kKind = "result";
  bool is_error = false;
  uint64_t duration_ms = 0;
  uint64_t ttft_ms = 0;
  uint32_t num_turns = 0;
  std::optional<double> total_cost_usd{};  // null when unknown
  std::optional<double> total_cost_cny{};
  bool cost_in_cny = false;
  double usd_to_cny = 0;
  std::string cost_source{};
  uint32_t compactions = 0;
  std::string result{};
  uint64_t input_tokens = 0;
  uint64_t cache_read_input_tokens = 0;
  uint64_t output_tokens = 0;
  uint32_t tool_calls = 0;

  std::string_view sub() const { return is_error ? "error" : "success"; }
  Json to_json() const {
    auto cost = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{
        {"type", "result"},
        {"subtype", sub()},
        {"is_error", is_error},
        {"duration_ms", duration_ms},
        {"duration_api_ms", duration_ms},
        {"ttft_ms", ttft_ms},
        {"num_turns", num_turns},
        {"total_cost_usd", cost(total_cost_usd)},
        {"total_cost_cny", cost(total_cost_cny)},
        {"cost_currency", cost_in_cny ? "cny" : "usd"},
        {"usd_to_cny", usd_to_cny},
        {"cost_source", cost_source},
        {"cost_is_estimated", true},
        {"compactions", compactions},
        {"result", result},
        {"usage",
         {{"input_tokens", input_tokens},
          {"cache_read_input_tokens", cache_read_input_tokens},
          {"output_tokens", output_tokens}}},
        {"tool_calls", tool_calls},
    };
  }
};

// The history was summarised: sizes before and after, and the summary.
struct CompactEvent {
  static constexpr std::string_view kKind = "compact";
  uint64_t before_tokens = 0;
  uint64_t after_tokens = 0;
  uint64_t dropped_messages = 0;
  uint64_t kept_messages = 0;
  std::string summary{};

  std::string_view sub() const { return ""; }
  Json to_json() const {
    return Json{{"type", "compact"},
                {"before_tokens", before_tokens},
                {"after_tokens", after_tokens},
                {"dropped_messages", dropped_messages},
                {"kept_messages", kept_messages},
                {"summary", summary}};
  }
};

// A step was recorded for undo. An exact step names the one file; a wide step (a shell command)
// lists the files it found changed.
struct CheckpointEvent {
  static constexpr std::string_view kKind = "checkpoint";
  struct File {
    std::string rel{};
    std::string state{};
    std::string after{};
  };
  struct Wide {
    std::string label{};
    std::string note{};
    std::vector<File> files{};
  };
  uint64_t n = 0;
  std::string tool{};
  std::string path{};  // exact steps only
  std::optional<Wide> wide{};

  std::string_view sub() const { return ""; }
  Json to_json() const {
    Json raw = {{"type", "checkpoint"}, {"n", n}, {"tool", tool}, {"path", path}};
    if (wide) {
      Json files = Json::array();
      for (const File& f : wide->files) files.push_back(Json{{"rel", f.rel}, {"state", f.state}, {"after", f.after}});
      raw["label"] = wide->label;
      raw["count"] = wide->files.size();
      raw["kind"] = "wide";
      raw["note"] = wide->note;
      raw["files"] = std::move(files);
    }
    return raw;
  }
};

// A tool call ran unasked on an approval remembered for its signature.
struct ApprovalCachedEvent {
  static constexpr std::string_view kKind = "approval";
  std::string tool{};
  std::string signature{};

  std::string_view sub() const { return "cached"; }
  Json to_json() const { return Json{{"tool", tool}, {"signature", signature}}; }
};

template <class Event>
void emit(EventSink& sink, const Event& event) {
  sink.event(std::string(Event::kKind), std::string(event.sub()), event.to_json());
}

}  // namespace velmo
