/*
 * Sorts one parsed JSON line by its type, with init split off from other system lines and unknown
 * types kept as raw with their subtype.
 */
#include "history/stream_line.h"

#include "core/json.h"

namespace velmo {

StreamLineClass classify_stream_line(const Json& value) {
  if (!value.is_object() || value.empty()) return {"raw", ""};
  std::string type = json_string_member(value, "type");
  std::string subtype = json_string_member(value, "subtype");
  if (type == "user" || type == "assistant" || type == "result") return {type, subtype};
  if (type == "system") {
    if (subtype == "init") return {"init", "init"};
    return {"system", subtype};
  }
  return {"raw", subtype};
}

}  // namespace velmo
