// velmo-fake-model: a model endpoint on 127.0.0.1 for tests that drive the whole program (browser
// tests, window tests), scripted over HTTP. The first line on stdout is exactly
// "listening on http://127.0.0.1:PORT/"; SIGTERM, SIGINT or the end of stdin end it with 0.
//
// Model requests (the wire form follows the path):
//   POST .../messages            Anthropic Messages       POST .../chat/completions   OpenAI chat
//   GET  .../models              {"object":"list","data":[{"id":...,"object":"model"}...]}
//   anything else                200 "ok"
// A model request takes the oldest queued answer; with an empty queue it gets a short text answer
// ("好的。") in its own form. A request whose body has "stream": true is answered as a stream of
// server-sent events, any other as one JSON message.
//
// Control (never recorded):
//   POST /__fake/enqueue   one answer script or an array of them, queued in order:
//     {"form": "anthropic" | "openai"          default: the form of the request that takes it
//      "status": 401, "body": "...",           an error answer; without "body", the form's own error
//      "error_type": "...", "message": "...",  object with this type and message
//      "thinking": ["piece", ...],             reasoning pieces (OpenAI form: reasoning_content)
//      "text": ["piece", ...] or "text",       answer text pieces
//      "tool_calls": [{"id", "name", "input"}],
//      "usage": {"input_tokens", "output_tokens"},
//      "stop_reason": "...",                   default "tool_use" with tool calls, else "end_turn"
//      "pause_ms": 0,                          pause between two written events
//      "stall": "head" | "end"}                wait for /__fake/release before the head, or before
//                                              the closing events
//   POST /__fake/models    {"models": [...], "status": 200}   what GET .../models answers
//   POST /__fake/release   ends every stall waiting now; when none waits yet, first waits (at most
//                          20 s) for one to begin, so a request still on its way is not missed
//   POST /__fake/reset     empties the queue and the record, models back to ["fake-model"]
//   GET  /__fake/requests  the recorded model requests, oldest first:
//                          [{"method","path","headers":{lower-case name: value},"body","json"}]
//   GET  /__fake/state     {"queued": n, "requests": n, "stalled": n}
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/model_endpoint.h"
#include "support/stop_request.h"

namespace {

using velmo::fakes::AnthropicStream;
using velmo::fakes::Json;
using velmo::fakes::ModelEndpoint;
using velmo::fakes::OpenAiStream;
using velmo::fakes::RecordedRequest;
using velmo::fakes::ScriptedResponse;

enum class Form { anthropic, openai };

struct State {
  std::mutex mu;
  std::deque<Json> queue;
  std::vector<RecordedRequest> requests;
  Json models = Json::array({"fake-model"});
  int models_status = 200;
};

ScriptedResponse json_answer(int status, const Json& body) {
  return ScriptedResponse::text(status, body.dump(), "application/json");
}

std::vector<std::string> pieces_of(const Json& v) {
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array())
    for (const Json& p : v)
      if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

std::string string_or(const Json& o, const char* key, const std::string& fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

uint64_t number_or(const Json& o, const char* key, uint64_t fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_unsigned() ? it->get<uint64_t>() : fallback;
}

struct Script {
  std::vector<std::string> thinking, text;
  Json tool_calls = Json::array();
  uint64_t input_tokens = 12, output_tokens = 7;
  std::string stop_reason;

  explicit Script(const Json& s) {
    thinking = pieces_of(s.value("thinking", Json()));
    text = pieces_of(s.value("text", Json()));
    if (auto it = s.find("tool_calls"); it != s.end() && it->is_array()) tool_calls = *it;
    if (auto it = s.find("usage"); it != s.end() && it->is_object()) {
      input_tokens = number_or(*it, "input_tokens", input_tokens);
      output_tokens = number_or(*it, "output_tokens", output_tokens);
    }
    stop_reason = string_or(s, "stop_reason", tool_calls.empty() ? "end_turn" : "tool_use");
  }

  std::string joined_text() const {
    std::string all;
    for (const auto& p : text) all += p;
    return all;
  }
};

// The events of one streamed answer: the content ones, then the closing ones (after a stall "end").
struct Events {
  std::vector<std::string> content, closing;
};

Events anthropic_events(const Script& s) {
  Events ev;
  auto one = [](auto&& build) {
    AnthropicStream a;
    build(a);
    return a.body();
  };
  ev.content.push_back(one([&](AnthropicStream& a) { a.message_start(s.input_tokens); }));
  uint64_t index = 0;
  if (!s.thinking.empty()) {
    ev.content.push_back(one([&](AnthropicStream& a) {
      a.block_start(index, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}});
    }));
    for (const auto& p : s.thinking)
      ev.content.push_back(one([&](AnthropicStream& a) {
        a.event({{"type", "content_block_delta"},
                 {"index", index},
                 {"delta", {{"type", "thinking_delta"}, {"thinking", p}}}});
      }));
    ev.content.push_back(one([&](AnthropicStream& a) {
      a.event({{"type", "content_block_delta"},
               {"index", index},
               {"delta", {{"type", "signature_delta"}, {"signature", "fake-signature"}}}});
      a.block_stop(index);
    }));
    ++index;
  }
  if (!s.text.empty()) {
    ev.content.push_back(one([&](AnthropicStream& a) { a.block_start(index, {{"type", "text"}, {"text", ""}}); }));
    for (const auto& p : s.text) ev.content.push_back(one([&](AnthropicStream& a) { a.text_delta(index, p); }));
    ev.content.push_back(one([&](AnthropicStream& a) { a.block_stop(index); }));
    ++index;
  }
  for (const Json& call : s.tool_calls) {
    const Json input = call.value("input", Json::object());
    ev.content.push_back(one([&](AnthropicStream& a) {
      a.tool_use_block(index, string_or(call, "id", "toolu_fake"), string_or(call, "name", ""), {input.dump()});
    }));
    ++index;
  }
  ev.closing.push_back(one([&](AnthropicStream& a) { a.message_delta(s.stop_reason, s.output_tokens); }));
  ev.closing.push_back(one([&](AnthropicStream& a) { a.message_stop(); }));
  return ev;
}

std::string openai_finish(const Script& s) {
  if (s.stop_reason == "tool_use") return "tool_calls";
  if (s.stop_reason == "max_tokens") return "length";
  if (s.stop_reason == "end_turn") return "stop";
  return s.stop_reason;
}

Events openai_events(const Script& s) {
  Events ev;
  auto one = [](auto&& build) {
    OpenAiStream o;
    build(o);
    return o.body();
  };
  for (const auto& p : s.thinking)
    ev.content.push_back(one([&](OpenAiStream& o) {
      o.chunk({{"id", "chatcmpl-fake"},
               {"object", "chat.completion.chunk"},
               {"created", 1700000000},
               {"model", "fake-model"},
               {"choices", Json::array({{{"index", 0},
                                         {"delta", {{"reasoning_content", p}}},
                                         {"finish_reason", nullptr}}})}});
    }));
  for (const auto& p : s.text) ev.content.push_back(one([&](OpenAiStream& o) { o.content(p); }));
  uint64_t index = 0;
  for (const Json& call : s.tool_calls) {
    const Json input = call.value("input", Json::object());
    ev.content.push_back(one([&](OpenAiStream& o) {
      o.tool_call(index, string_or(call, "id", "call_fake"), string_or(call, "name", ""), input.dump());
    }));
    ++index;
  }
  ev.closing.push_back(one([&](OpenAiStream& o) { o.finish(openai_finish(s)); }));
  ev.closing.push_back(one([&](OpenAiStream& o) { o.usage(s.input_tokens, s.output_tokens); }));
  ev.closing.push_back(one([&](OpenAiStream& o) { o.done(); }));
  return ev;
}

Json anthropic_message(const Script& s) {
  Json content = Json::array();
  if (!s.thinking.empty()) {
    std::string all;
    for (const auto& p : s.thinking) all += p;
    content.push_back({{"type", "thinking"}, {"thinking", all}, {"signature", "fake-signature"}});
  }
  if (!s.text.empty()) content.push_back({{"type", "text"}, {"text", s.joined_text()}});
  for (const Json& call : s.tool_calls)
    content.push_back({{"type", "tool_use"},
                       {"id", string_or(call, "id", "toolu_fake")},
                       {"name", string_or(call, "name", "")},
                       {"input", call.value("input", Json::object())}});
  return {{"id", "msg_fake"},
          {"type", "message"},
          {"role", "assistant"},
          {"model", "fake-model"},
          {"content", content},
          {"stop_reason", s.stop_reason},
          {"stop_sequence", nullptr},
          {"usage", {{"input_tokens", s.input_tokens}, {"output_tokens", s.output_tokens}}}};
}

Json openai_message(const Script& s) {
  Json message = {{"role", "assistant"}, {"content", s.text.empty() ? Json(nullptr) : Json(s.joined_text())}};
  if (!s.tool_calls.empty()) {
    Json calls = Json::array();
    for (const Json& call : s.tool_calls)
      calls.push_back({{"id", string_or(call, "id", "call_fake")},
                       {"type", "function"},
                       {"function",
                        {{"name", string_or(call, "name", "")},
                         {"arguments", call.value("input", Json::object()).dump()}}}});
    message["tool_calls"] = calls;
  }
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion"},
          {"created", 1700000000},
          {"model", "fake-model"},
          {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", openai_finish(s)}}})},
          {"usage",
           {{"prompt_tokens", s.input_tokens},
            {"completion_tokens", s.output_tokens},
            {"total_tokens", s.input_tokens + s.output_tokens}}}};
}

Json error_body(Form form, const Json& script, int status) {
  const std::string message = string_or(script, "message", "fake error " + std::to_string(status));
  if (form == Form::anthropic) {
    const std::string type = string_or(script, "error_type", status == 401 ? "authentication_error" : "api_error");
    return Json::parse(ModelEndpoint::anthropic_error_body(type, message));
  }
  const std::string type = string_or(script, "error_type", status == 401 ? "invalid_request_error" : "server_error");
  return {{"error", {{"message", message}, {"type", type}, {"code", nullptr}}}};
}

ScriptedResponse model_answer(Form request_form, bool stream, const Json& script) {
  const std::string form_name = string_or(script, "form", "");
  const Form form = form_name == "openai" ? Form::openai : form_name == "anthropic" ? Form::anthropic : request_form;
  const int status = static_cast<int>(number_or(script, "status", 200));
  if (status != 200) {
    if (auto it = script.find("body"); it != script.end() && it->is_string())
      return ScriptedResponse::text(status, it->get<std::string>(), "application/json");
    return json_answer(status, error_body(form, script, status));
  }
  const Script s(script);
  std::string stall;
  if (auto it = script.find("stall"); it != script.end()) {
    if (it->is_string()) stall = it->get<std::string>();
    if (it->is_boolean() && it->get<bool>()) stall = "end";
  }
  if (!stream) {
    ScriptedResponse r = json_answer(200, form == Form::anthropic ? anthropic_message(s) : openai_message(s));
    r.stall_head = stall == "head";
    return r;
  }
  const Events ev = form == Form::anthropic ? anthropic_events(s) : openai_events(s);
  const int64_t pause = static_cast<int64_t>(number_or(script, "pause_ms", 0));
  ScriptedResponse r = ScriptedResponse::with_status(200, ModelEndpoint::kEventStream);
  r.header("cache-control", "no-cache");
  r.stall_head = stall == "head";
  bool first = true;
  auto write = [&](const std::string& piece) {
    if (!first && pause > 0) r.pause(pause);
    first = false;
    r.send(piece);
  };
  for (const auto& e : ev.content) write(e);
  if (stall == "end") r.stall();
  for (const auto& e : ev.closing) write(e);
  return r;
}

Json record_json(const RecordedRequest& req) {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers)
    if (!headers.contains(name)) headers[name] = value;
  Json parsed = Json::parse(req.body, nullptr, false);
  return {{"method", req.method},
          {"path", req.path},
          {"headers", headers},
          {"body", req.body},
          {"json", parsed.is_discarded() ? Json(nullptr) : parsed}};
}

ScriptedResponse handle(ModelEndpoint& ep, State& st, const RecordedRequest& req) {
  const std::string_view path = req.path;
  if (path.starts_with("/__fake/")) {
    if (path == "/__fake/release") {
      // Without the state's lock: the request it waits for takes its script under that lock.
      ep.release_stalls_once_one_waits(std::chrono::seconds(20));
      return json_answer(200, {{"ok", true}});
    }
    const Json body = Json::parse(req.body.empty() ? "null" : req.body, nullptr, false);
    std::lock_guard lk(st.mu);
    if (path == "/__fake/enqueue") {
      if (!body.is_object() && !body.is_array()) return json_answer(400, {{"error", "an object or an array"}});
      if (body.is_array())
        for (const Json& s : body) st.queue.push_back(s);
      else
        st.queue.push_back(body);
      return json_answer(200, {{"queued", st.queue.size()}});
    }
    if (path == "/__fake/models") {
      if (!body.is_object()) return json_answer(400, {{"error", "an object"}});
      st.models = body.value("models", Json::array());
      st.models_status = static_cast<int>(number_or(body, "status", 200));
      return json_answer(200, {{"ok", true}});
    }
    if (path == "/__fake/reset") {
      st.queue.clear();
      st.requests.clear();
      st.models = Json::array({"fake-model"});
      st.models_status = 200;
      return json_answer(200, {{"ok", true}});
    }
    if (path == "/__fake/requests") {
      Json all = Json::array();
      for (const auto& r : st.requests) all.push_back(record_json(r));
      return json_answer(200, all);
    }
    if (path == "/__fake/state")
      return json_answer(200, {{"queued", st.queue.size()}, {"requests", st.requests.size()}, {"stalled", ep.stalls_waiting()}});
    return json_answer(404, {{"error", "unknown control path"}});
  }

  Json script = Json::object();
  Form form = Form::anthropic;
  const bool messages = req.method == "POST" && path.ends_with("/messages");
  const bool chat = req.method == "POST" && path.ends_with("/chat/completions");
  {
    std::lock_guard lk(st.mu);
    st.requests.push_back(req);
    if (req.method == "GET" && path.ends_with("/models")) {
      if (st.models_status != 200) return json_answer(st.models_status, error_body(Form::openai, Json::object(), st.models_status));
      Json data = Json::array();
      for (const Json& id : st.models) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
      return json_answer(200, {{"object", "list"}, {"data", data}});
    }
    if (!messages && !chat) return ScriptedResponse::text(200, "ok");
    form = chat ? Form::openai : Form::anthropic;
    if (!st.queue.empty()) {
      script = std::move(st.queue.front());
      st.queue.pop_front();
    } else {
      script = {{"text", Json::array({"好的。"})}};
    }
  }
  const Json request = req.json();
  const bool stream = request.is_object() && request.value("stream", false) == true;
  return model_answer(form, stream, script.is_object() ? script : Json::object());
}

}  // namespace

int main() {
  velmo::test_support::block_stop_signals();

  static ModelEndpoint ep;
  static State st;
  ep.set_handler([](const RecordedRequest& req) {
    try {
      return handle(ep, st, req);
    } catch (const std::exception& e) {
      return json_answer(500, {{"error", e.what()}});
    }
  });
  std::printf("listening on http://127.0.0.1:%d/\n", ep.port());
  std::fflush(stdout);

  velmo::test_support::wait_for_stop_request();
  ep.stop();
  std::fflush(stdout);
  std::_Exit(0);
}
