#pragma once
// Finding which request a server's line answers, also when the line itself cannot be read.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace velmo {

// The request an "id" names in the looser forms a server may write it: a non-negative integer, the
// same number as a text of digits ("7") or as a whole fraction (7.0). Anything else names none.
std::optional<uint64_t> loose_request_id(const Json& id);

// What the readable start of a line tells about it: the line is read as JSON up to its first fault,
// and only the members of the outermost object count (an "id" nested deeper is some payload's).
struct LineHead {
  bool method = false;              // a "method" member was read: the server's own request or notification
  bool id = false;                  // an "id" member other than null was read
  std::optional<uint64_t> request;  // the request that id names (loose_request_id)
};
LineHead read_line_head(std::string_view line);

}  // namespace velmo
