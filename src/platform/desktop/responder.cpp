/*
 * Delivers one answer per command call, whoever gives it and on whichever thread. Copies of a
 * Responder share a State; take hands the result to the callback once, and the State's destructor
 * uses the same path for the dropped text.
 */
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "platform/desktop/shell.h"

namespace velmo::desktop {

struct Responder::State {
  std::mutex mu;
  bool answered = false;
  Deliver deliver;
  std::string dropped_text;

  bool take(AnswerResult& result) {
    Deliver d;
    {
      std::lock_guard lk(mu);
      if (answered) return false;
      answered = true;
      // Moved out under the lock but called after it, so the callback may use the Responder
      // without deadlocking.
      d = std::move(deliver);
      deliver = nullptr;
    }
    if (d) d(std::move(result));
    return true;
  }

  ~State() {
    AnswerResult dropped = std::unexpected(dropped_text);
    take(dropped);
  }
};

Responder::Responder(Deliver deliver, std::string dropped_text) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  state_->dropped_text = std::move(dropped_text);
}

bool Responder::answer(AnswerResult result) const {
  if (!state_) return false;
  return state_->take(result);
}

bool Responder::answered() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->answered;
}

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

bool hand_to_hook(const std::function<bool(CommandCall)>& hook, CommandCall call) {
  // Copied because the call is moved into the hook. If the hook answered yet returned false, the
  // fail below is refused.
  const Responder mine = call.responder;
  const std::string name = call.command;
  const bool taken = hook ? hook(std::move(call)) : false;
  if (!taken) mine.fail(command_not_found_text(name));
  return taken;
}

std::string app_origin() { return fmt::format("{}://{}", kScheme, kAppHost); }

}  // namespace velmo::desktop
