#pragma once
// Shared pieces of the window application's tests: a recording shell and a way to call commands
// as the shell does.
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/dispatch.h"
#include "platform/desktop/shell.h"

namespace velmo::test {

class FakeShell : public desktop::Shell {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(event), std::move(payload_json));
  }
  void post(std::function<void()> fn) override { fn(); }
  bool has_window(std::string_view label) const override { return label == "main"; }
  bool set_title(std::string_view, const std::string& t) override {
    title = t;
    return true;
  }
  void present(std::string_view label) override { presented.emplace_back(label); }
  void exit(int code) override { exit_code = code; }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::string title;
  std::vector<std::string> presented;
  int exit_code = -1;
};

// A pending answer: the result arrives once, from whichever thread answers.
struct PendingAnswer {
  std::shared_ptr<std::promise<desktop::AnswerResult>> promise = std::make_shared<std::promise<desktop::AnswerResult>>();
  std::future<desktop::AnswerResult> future = promise->get_future();

  bool ready(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    return future.wait_for(wait) == std::future_status::ready;
  }
  desktop::AnswerResult get() {
    if (!ready(std::chrono::seconds(30))) return std::unexpected(std::string("<no answer>"));
    return future.get();
  }
};

// Calls a command of `rows` the way the shell does (the not-found answer included).
inline PendingAnswer call_command(App& app, std::span<const CommandRow> rows, std::string command, Json args,
                                  bool bytes = false) {
  PendingAnswer pending;
  desktop::CommandCall call;
  call.command = std::move(command);
  call.bytes = bytes;
  call.payload = bytes ? std::string("\x01\x02", 2) : args.dump();
  auto promise = pending.promise;
  call.responder = desktop::Responder([promise](desktop::AnswerResult r) { promise->set_value(std::move(r)); },
                                      "<dropped>");
  desktop::hand_to_hook(
      [&](desktop::CommandCall c) { return dispatch_with(rows, invocation_from_call(std::move(c), app)); },
      std::move(call));
  return pending;
}

}  // namespace velmo::test
