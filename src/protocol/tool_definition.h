#pragma once
#include <string>

#include "protocol/message.h"

namespace velmo {

// One tool offered to the model (built-in or MCP).
struct ToolDefinition {
  std::string name;
  std::string description;
  OrderedJson input_schema;  // JSON Schema object; key order as declared

  // {"name", "description", "input_schema"} in that order.
  OrderedJson to_json() const {
    OrderedJson j;
    j["name"] = name;
    j["description"] = description;
    j["input_schema"] = input_schema;
    return j;
  }
};

}  // namespace velmo
