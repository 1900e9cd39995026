#pragma once
#include <string>

#include "protocol/message.h"

namespace velmo {

// One tool offered to the model (built-in or MCP).
struct ToolDefinition {
  std::string name;
  std::string description;
  OrderedJson input_schema;  // JSON Schema object; key order as declared

  // Keys in byte order, as every free-form object on the wire.
  OrderedJson to_json() const {
    OrderedJson j;
    j["description"] = description;
    j["input_schema"] = input_schema;
    j["name"] = name;
    return j;
  }
};

}  // namespace velmo
