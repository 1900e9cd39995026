#pragma once
// Classification of one output line of the external coding CLI (stream-json), so that logs of CLI
// sessions read back in the same {kind, sub} form as the agent's own records.
#include <string>

#include "protocol/message.h"

namespace velmo {

struct StreamLineClass {
  std::string kind;  // "user", "assistant", "result", "init", "system" or "raw"
  std::string sub;   // the line's "subtype" when it is a text, else empty
};

StreamLineClass classify_stream_line(const Json& value);

}  // namespace velmo
