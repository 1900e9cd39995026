#pragma once
// The history commands over the session log store: list a bucket with a title per session, give a
// session its own title, move it between buckets, purge it from the trash, read its log, serve one of
// its pictures and tell where the logs lie. The phone relay calls the same bodies.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/read_budget.h"
#include "protocol/message.h"

namespace velmo {

inline constexpr uint64_t kListedLogMinBytes = 2048;
inline constexpr size_t kTitleWalkLines = 200;
inline constexpr size_t kDerivedTitleChars = 24;
inline constexpr size_t kCustomTitleChars = 40;
inline constexpr const char* kEmptySessionTitle = "（空会话）";
inline constexpr const char* kContinuePrompt = "继续";

// One entry of a listing; serialised with its members in this order.
struct HistoryItem {
  std::string key;
  std::string title;
  bool custom = false;
  uint64_t updated_ms = 0;
  uint64_t bytes = 0;
};
OrderedJson history_item_json(const HistoryItem& item);

// Tabs and line breaks become spaces, the text is trimmed and cut to `limit` characters, with "…"
// when something was cut off.
std::string cut_title(std::string_view text, size_t limit);

// The title a log earns from its first 200 lines: the first usable prompt, else the first assistant
// text block, else "（空会话）". Reads no further than the walk needs.
std::string derive_session_title(const std::filesystem::path& log_path);

// The sessions of a bucket the current user may see, newest first. `workers` 0: one per core.
std::vector<HistoryItem> list_history(std::string_view bucket, unsigned workers = 0);

std::expected<void, std::string> rename_history(std::string_view key, std::string_view title);

// Whether a running session still writes the key's log by its path. Moving or deleting such a log
// would split it: the writer would start a new log at the old place.
using SessionInUse = std::function<bool(std::string_view key)>;

// A log in use is neither moved ("移动失败（…）：{busy}。如果客户端正在用这个会话，先把它关掉。") nor
// purged ("删除失败：{busy}"); moving it to the bucket it lies in still answers success.
std::expected<void, std::string> move_history(std::string_view key, std::string_view to,
                                              const SessionInUse& in_use = {});
// `log_deleted` runs as soon as the log is gone, before the session's folders are removed (a caller
// holding sessions back from starting lets them go there).
std::expected<void, std::string> purge_history(std::string_view key, const SessionInUse& in_use = {},
                                               const std::function<void()>& log_deleted = {});
// What a read of a log of `log_bytes` (with its kept records) takes from the read budget: as the
// values of read_history, or as the JSON text of read_history_text.
uint64_t history_values_share(uint64_t log_bytes);
uint64_t history_text_share(uint64_t log_bytes);

// What a read answers, with the share of the read budget it took: the share goes back when the
// caller lets it go, after the answer has been sent on, so an answer on its way still counts.
template <class T>
struct HeldRead {
  T value;
  ReadBudget::Share share;
};

// A log's values. The read waits for its share of `budget` (history/read_budget.h) first.
std::expected<HeldRead<std::vector<Json>>, std::string> read_history(std::string_view key,
                                                                     ReadBudget& budget = history_read_budget());
// The same values as the compact JSON text of one array, read and written piece by piece.
std::expected<HeldRead<std::string>, std::string> read_history_text(std::string_view key,
                                                                    ReadBudget& budget = history_read_budget());
// "data:{media type};base64,{data}", or nothing.
std::optional<std::string> session_image_data_url(std::string_view key, std::string_view file);
// The logs folder as text (bytes that are not UTF-8 shown as U+FFFD).
std::string history_log_dir_text();

}  // namespace velmo
