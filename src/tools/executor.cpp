/*
 * Runs a built-in tool by name and keeps its answer to a size the model can take. Each outcome,
 * errors included, passes through `spill_long_result`, which saves a text over the token limit to
 * a file and leaves its head, a note and its tail in the outcome.
 */
#include "tools/executor.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/tokens.h"
#include "tools/file_foundations.h"
#include "tools/tool_table.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Weights in thirds: a character below U+0080 weighs 1/3, any other 1.
constexpr uint64_t kHeadThirds = 2400;
// So the head holds up to 2400 ASCII or 800 other characters, and the tail half as many.
constexpr uint64_t kTailThirds = 1200;

uint64_t char_thirds(std::string_view s, size_t at) { return static_cast<unsigned char>(s[at]) < 0x80 ? 1 : 3; }

// Stops before the character that would pass the limit: after 2399 ASCII characters a "中" would
// make 2402, so the head ends at 2399.
size_t head_end(std::string_view s) {
  uint64_t w = 0;
  size_t i = 0;
  while (i < s.size()) {
    const uint64_t cw = char_thirds(s, i);
    if (w + cw > kHeadThirds) break;
    w += cw;
    size_t j = i;
    next_code_point(s, j);
    i = j;
  }
  return i;
}

// The same walk from the end backwards; it gives 0 when the whole text fits.
size_t tail_start(std::string_view s) {
  uint64_t w = 0;
  size_t i = s.size();
  while (i > 0) {
    size_t start = floor_char_boundary(s, i - 1);
    const uint64_t cw = char_thirds(s, start);
    if (w + cw > kTailThirds) break;
    w += cw;
    i = start;
  }
  return i;
}

// Works byte by byte, so "a-b/c" becomes "a_b_c" and a three-byte character becomes three
// underscores. No slash is left to add a folder to the path.
std::string safe_tool_file_name(const std::string& name) {
  std::string out = name;
  for (auto& c : out)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) c = '_';
  return out;
}

}  // namespace

ToolOutcome spill_long_result(ToolOutcome outcome, const std::string& tool_name, const fs::path& results_dir) {
  const uint64_t estimate = estimate_tokens(outcome.text);
  if (outcome.text.empty() || estimate <= kToolResultTokenLimit) return outcome;
  const fs::path file = results_dir / fmt::format("{}_{}.txt", unix_ms(), safe_tool_file_name(tool_name));
  // A failed save does not fail the tool; it only selects the note that names no file.
  bool saved = false;
  std::error_code ec;
  fs::create_directories(results_dir, ec);
  if (!ec) saved = write_atomic(file, outcome.text).has_value();
  const std::string_view text = outcome.text;
  const size_t head = head_end(text);
  // Head and tail may overlap in a text of few characters: for 3000 ASCII characters they are 2400
  // and 1800, and without the maximum 600 would appear twice.
  const size_t tail = std::max(tail_start(text), head);
  // The saved file holds the result as the tool gave it: when the tool had already left out a middle
  // part of what it read, the note must not promise the whole of it.
  std::string note;
  if (!saved)
    note = fmt::format("\n…（中间省略：这条结果约 {} token，超过单次上限。要看全部内容，换更精确的命令：grep 定位、head/tail 分段、或加过滤条件。）",
                       estimate);
  else if (outcome.middle_left_out)
    note = fmt::format("\n…（中间省略：这条结果约 {} token，超过单次上限 {}。这条结果已存到 {}，但它本身就缺了原文中间那一段（读的时候已经略过）—— 要看那一段，用 read 加 offset/limit 分段读原文件。）",
                       estimate, kToolResultTokenLimit, path_text(file));
  else
    note = fmt::format("\n…（中间省略：这条结果约 {} token，超过单次上限 {}。全文已存到 {} —— 要看中间那一段，用 read 加 offset/limit 读它，或者用 grep 先定位。）",
                       estimate, kToolResultTokenLimit, path_text(file));
  std::string shortened;
  shortened.reserve(head + note.size() + 1 + (text.size() - tail));
  shortened.append(text.substr(0, head));
  shortened += note;
  shortened += '\n';
  shortened.append(text.substr(tail));
  // `text` is a view into `outcome.text`, so this assignment must come after the last use of it.
  outcome.text = std::move(shortened);
  return outcome;
}

fs::path tool_results_dir() { return checkpoints_dir() / "tool-results"; }

ToolOutcome run_builtin_tool(const std::string& name, const Json& input, const ToolContext& ctx) {
  const ToolRecord& tool = tool_record(name);
  // A record without `run` is answered as an unknown tool.
  ToolOutcome out = tool.run ? tool.run(ctx, input) : tool_error_output(fmt::format("未知工具：{}", name));
  return spill_long_result(std::move(out), name, tool_results_dir());
}

}  // namespace velmo
