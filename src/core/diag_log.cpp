#include "core/diag_log.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/fs.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// One writer at a time in this process. Without it, two writers that both find the file too large
// rotate twice: the second rename moves the fresh "diag.log" (holding the first writer's line) over
// "diag.log.1" and the whole previous generation is lost; and a writer still holding the old file
// open while a second rotation happens writes into a file already replaced. Notes are rare and
// short, so holding the lock across the append costs nothing that matters.
std::mutex& diag_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string diag_timestamp_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  if (secs.time_since_epoch().count() < 0) secs = sys_seconds{};
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string diag_timestamp() { return diag_timestamp_at(std::chrono::system_clock::now()); }

void append_diag_log_in(const fs::path& logs_folder, std::string_view tag, std::string_view text,
                        std::uintmax_t rotate_above) {
  try {
    std::error_code ec;
    fs::create_directories(logs_folder, ec);
    const fs::path target = logs_folder / kDiagLogName;
    std::lock_guard lock(diag_mutex());
    const auto size = fs::file_size(target, ec);  // follows links
    if (!ec && size > rotate_above) fs::rename(target, logs_folder / kDiagLogOldName, ec);
    (void)append_line(target, fmt::format("{} {} | {}\n", diag_timestamp(), tag, text));
  } catch (...) {
    // Best effort: a note that cannot be written is dropped.
  }
}

void append_diag_log(std::string_view tag, std::string_view text) {
  try {
    append_diag_log_in(logs_dir(), tag, text);
  } catch (...) {
  }
}

}  // namespace velmo
