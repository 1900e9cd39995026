#pragma once
// One command call from the page as the dispatcher sees it.
#include <string>

#include "platform/desktop/shell.h"
#include "protocol/message.h"

namespace velmo {

struct App;

struct Payload {
  bool bytes = false;  // the page sent a byte buffer
  Json json;           // the arguments (normally an object), when not bytes
  std::string raw;     // the bytes, when bytes
};

struct Invocation {
  std::string command;
  Payload payload;
  desktop::Responder responder;  // exactly one answer
  App* app = nullptr;            // the caller's application
};

// From the shell's call: the JSON text is parsed here, at the edge.
Invocation invocation_from_call(desktop::CommandCall call, App& app);

}  // namespace velmo
