/*
 * Measures the whole days since the program was last opened, using a timestamp in a small JSON
 * file that it then replaces with the current time. The old stamp has to be read before the new
 * one is written, or the gap would be lost.
 */
#include "core/usage.h"

#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/regular_file.h"
#include "core/json.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// "last_open" exactly once, a non-negative integer that fits 64 bits; other members skipped.
std::optional<std::uint64_t> read_last_open(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  JsonReadOptions opts;
  opts.reject_duplicate_keys = true;
  opts.duplicate_field = [](std::size_t depth, std::string_view key) -> std::optional<std::string> {
    if (depth == 1 && key == "last_open") return std::string(key);
    return std::nullopt;
  };
  auto parsed = parse_json_strict(*text, opts);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("last_open");
  // The unsigned check refuses negative numbers, fractions and texts, which then count as no
  // stamp.
  if (it == parsed->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::uint32_t stamp_last_open_at(const fs::path& path, std::int64_t now) {
  // Keeps the later casts to unsigned from wrapping; the 0 written in this case is treated as no
  // stamp by the next read.
  if (now < 0) now = 0;
  std::uint64_t days = 0;
  // A stamp later than `now` is ruled out before the unsigned subtraction, which would wrap. Days
  // are cut, not rounded: 172799 seconds count as 1.
  if (auto last = read_last_open(path); last && *last != 0 && static_cast<std::uint64_t>(now) >= *last)
    days = (static_cast<std::uint64_t>(now) - *last) / static_cast<std::uint64_t>(kSecondsPerDay);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // Written whole through a rename, so a crash never leaves half a stamp; a failure is ignored.
  (void)write_atomic(path, fmt::format("{{\"last_open\":{}}}", now));
  return static_cast<std::uint32_t>(days);
}

std::uint32_t stamp_last_open() { return stamp_last_open_at(app_data_dir() / "usage.json", unix_seconds()); }

std::uint32_t days_away() {
  static std::once_flag once;
  static std::uint32_t days = 0;
  // A second stamping in the same process would read the first one's time and answer about 0 days,
  // so the count is kept.
  std::call_once(once, [] { days = stamp_last_open(); });
  return days;
}

}  // namespace velmo
