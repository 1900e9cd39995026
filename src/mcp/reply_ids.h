#pragma once
// Finding which request a server's line answers when the line itself cannot be read.
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmo {

// The numbers a line gives as "id" (`"id": 7` or `"id": "7"`), in the order they appear; read from
// the raw text, so also from a line that is not JSON.
std::vector<uint64_t> ids_named_in(std::string_view line);

}  // namespace velmo
