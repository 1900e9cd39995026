/*
 * Keeps two JSON lists of versions that should not be offered again, and answers whether a given
 * version is on either. Both are read through load_list, which accepts a file whole or not at all.
 * A change reads the full list, edits it in memory and writes the full list back through
 * write_json_via_tmp. Versions are compared as exact text, with no ordering or normalising. The
 * recording functions take the state folder from their caller, while the page's commands look it
 * up with update_state_dir.
 */
#include "update/holds.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/regular_file.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCircuitFile = "circuit-breaker.json";
constexpr const char* kHoldFile = "rollback-hold.json";

// An array of objects whose members are read by `take`; a duplicate member anywhere inside an
// entry, a missing member or a wrong type is an error for the whole list.
template <typename Entry, typename Take>
std::expected<std::vector<Entry>, std::string> load_list(const fs::path& path, Take take) {
  // A missing file is an error at this level. The callers in this code that need a list replace
  // any error with an empty one, so a first run needs no special case.
  auto text = read_regular_file(path);
  if (!text) return std::unexpected(text.error());
  JsonReadOptions opts;
  opts.reject_duplicate_keys = true;
  auto j = parse_json_strict(*text, opts);
  if (!j) return std::unexpected(j.error().message);
  if (!j->is_array()) return std::unexpected(std::string("expected an array"));
  std::vector<Entry> out;
  for (const auto& e : *j) {
    if (!e.is_object()) return std::unexpected(std::string("expected an object"));
    auto entry = take(e);
    // One bad entry discards the good ones too, so a partly read list is never returned.
    if (!entry) return std::unexpected(std::string("missing or mistyped field"));
    out.push_back(std::move(*entry));
  }
  return out;
}

// `out` is set only on success; on false it keeps its old value.
bool text_member(const Json& e, const char* key, std::string& out) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Only non-negative whole numbers count; a fraction or a sign makes the entry unreadable.
bool count_member(const Json& e, const char* key, uint64_t& out) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

// These keys must match those load_circuit_entries asks for. They use underscores, unlike the hold
// list's "heldAtMs" and "rolledBackTo".
OrderedJson circuit_json(const CircuitEntry& c) {
  OrderedJson j = OrderedJson::object();
  j["version"] = c.version;
  j["failed_at_ms"] = c.failed_at_ms;
  j["reason"] = c.reason;
  return j;
}

}  // namespace

std::expected<std::vector<CircuitEntry>, std::string> load_circuit_entries(const fs::path& path) {
  return load_list<CircuitEntry>(path, [](const Json& e) -> std::optional<CircuitEntry> {
    CircuitEntry c;
    if (!text_member(e, "version", c.version) || !count_member(e, "failed_at_ms", c.failed_at_ms) ||
        !text_member(e, "reason", c.reason))
      return std::nullopt;
    return c;
  });
}

std::expected<void, std::string> record_circuit_break(const ApplyState& state, std::string_view reason) {
  const fs::path path = fs::path(state.state_dir) / kCircuitFile;
  // An unreadable list counts as empty, so the write below replaces it with a list holding just
  // the new entry.
  auto entries = load_circuit_entries(path).value_or(std::vector<CircuitEntry>{});
  // A version that fails twice gets two entries; the lookup needs only one match, so repeats do
  // not change its answer.
  entries.push_back(CircuitEntry{state.version, now_ms(), std::string(reason)});
  OrderedJson list = OrderedJson::array();
  for (const auto& c : entries) list.push_back(circuit_json(c));
  if (auto w = write_json_via_tmp(path, list); !w) return std::unexpected(fmt::format("写入熔断表失败：{}", w.error()));
  return {};
}

// Renaming a key here without changing load_rollback_holds would make saved entries unreadable,
// and the whole list would then load as empty.
OrderedJson hold_json(const HoldEntry& h) {
  OrderedJson j = OrderedJson::object();
  j["version"] = h.version;
  j["heldAtMs"] = h.held_at_ms;
  j["rolledBackTo"] = h.rolled_back_to;
  return j;
}

std::vector<HoldEntry> load_rollback_holds(const fs::path& state_dir) {
  auto list = load_list<HoldEntry>(state_dir / kHoldFile, [](const Json& e) -> std::optional<HoldEntry> {
    HoldEntry h;
    if (!text_member(e, "version", h.version) || !count_member(e, "heldAtMs", h.held_at_ms) ||
        !text_member(e, "rolledBackTo", h.rolled_back_to))
      return std::nullopt;
    return h;
  });
  return list.value_or(std::vector<HoldEntry>{});
}

std::expected<void, std::string> save_rollback_holds(const fs::path& path, const std::vector<HoldEntry>& holds) {
  OrderedJson list = OrderedJson::array();
  for (const auto& h : holds) list.push_back(hold_json(h));
  return write_json_via_tmp(path, list);
}

std::expected<void, std::string> record_rollback_hold(const fs::path& state_dir, std::string_view held,
                                                      std::string_view rolled_back_to) {
  if (held.empty()) return {};
  auto holds = load_rollback_holds(state_dir);
  // Removing the old entry first keeps one entry per version and moves it to the end: holding 1.4
  // again in [1.4, 1.5] gives [1.5, 1.4].
  std::erase_if(holds, [&](const HoldEntry& h) { return h.version == held; });
  holds.push_back(HoldEntry{std::string(held), now_ms(), std::string(rolled_back_to)});
  if (auto w = save_rollback_holds(state_dir / kHoldFile, holds); !w)
    return std::unexpected(fmt::format("写入暂缓表失败：{}", w.error()));
  return {};
}

// Either list is enough to block. Lists that are missing or unreadable block nothing.
bool update_is_version_blocked(std::string_view version) {
  auto dir = update_state_dir();
  if (!dir) return false;
  auto breaks = load_circuit_entries(*dir / kCircuitFile).value_or(std::vector<CircuitEntry>{});
  if (std::any_of(breaks.begin(), breaks.end(), [&](const CircuitEntry& c) { return c.version == version; }))
    return true;
  auto holds = load_rollback_holds(*dir);
  return std::any_of(holds.begin(), holds.end(), [&](const HoldEntry& h) { return h.version == version; });
}

std::vector<HoldEntry> update_rollback_holds() {
  auto dir = update_state_dir();
  if (!dir) return {};
  return load_rollback_holds(*dir);
}

std::expected<void, std::string> update_clear_rollback_hold(std::string_view version) {
  auto dir = update_state_dir();
  if (!dir) return {};
  auto holds = load_rollback_holds(*dir);
  // When nothing matched, the file is not written, so an absent or unreadable list stays as it is.
  // This lifts a hold only: a version also in the circuit list remains blocked.
  if (std::erase_if(holds, [&](const HoldEntry& h) { return h.version == version; }) == 0) return {};
  if (auto w = save_rollback_holds(*dir / kHoldFile, holds); !w)
    return std::unexpected(fmt::format("写入暂缓表失败：{}", w.error()));
  return {};
}

}  // namespace velmo
