#include "history/stream_line.h"

namespace velmo {

StreamLineClass classify_stream_line(const Json& value) {
  if (!value.is_object() || value.empty()) return {"raw", ""};
  auto text_member = [&](const char* name) -> std::string {
    auto it = value.find(name);
    return (it != value.end() && it->is_string()) ? it->get<std::string>() : std::string();
  };
  std::string type = text_member("type");
  std::string subtype = text_member("subtype");
  if (type == "user" || type == "assistant" || type == "result") return {type, subtype};
  if (type == "system") {
    if (subtype == "init") return {"init", "init"};
    return {"system", subtype};
  }
  return {"raw", subtype};
}

}  // namespace velmo
