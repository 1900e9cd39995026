#pragma once
// Hands one call to the window application's dispatcher the way the shell does; `deliver` gets the
// answer, on whichever thread answers.
#include <functional>
#include <utility>

#include "app/app.h"
#include "app/dispatch.h"
#include "core/json.h"
#include "platform/desktop/shell.h"

namespace velmo::bench {

inline void call(App& app, const char* command, const Json& args, std::function<void(desktop::AnswerResult)> deliver) {
  desktop::CommandCall c;
  c.command = command;
  c.payload = args.dump();
  c.responder = desktop::Responder(std::move(deliver), "<dropped>");
  desktop::hand_to_hook([&](desktop::CommandCall cc) { return dispatch_invoke(invocation_from_call(std::move(cc), app)); },
                        std::move(c));
}

}  // namespace velmo::bench
