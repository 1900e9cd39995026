#include "mcp/reply_ids.h"

namespace velmo {

std::vector<uint64_t> ids_named_in(std::string_view line) {
  std::vector<uint64_t> ids;
  constexpr std::string_view kId = "\"id\"";
  auto skip_ws = [&](size_t i) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    return i;
  };
  for (size_t at = line.find(kId); at != std::string_view::npos; at = line.find(kId, at + 1)) {
    size_t i = skip_ws(at + kId.size());
    if (i >= line.size() || line[i] != ':') continue;
    i = skip_ws(i + 1);
    if (i < line.size() && line[i] == '"') ++i;
    uint64_t n = 0;
    size_t digits = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 19; ++i, ++digits)
      n = n * 10 + static_cast<uint64_t>(line[i] - '0');
    if (digits > 0) ids.push_back(n);
  }
  return ids;
}

}  // namespace velmo
