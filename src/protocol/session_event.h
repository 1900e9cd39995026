#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/message.h"

namespace velmo {

// One reported step of a session: the "session-event" payload and one line of the session log.
struct SessionEventRecord {
  std::string key;
  uint64_t seq = 0;
  std::string kind;
  std::string sub;
  uint64_t t_ms = 0;
  std::optional<uint64_t> ts;  // absent in records of the coding-CLI pumps
  Json raw;

  // Keys in declared order: key, seq, kind, sub, t_ms, ts (when present), raw.
  OrderedJson to_json() const {
    OrderedJson j;
    j["key"] = key;
    j["seq"] = seq;
    j["kind"] = kind;
    j["sub"] = sub;
    j["t_ms"] = t_ms;
    if (ts) j["ts"] = *ts;
    j["raw"] = raw;
    return j;
  }
};

}  // namespace velmo
