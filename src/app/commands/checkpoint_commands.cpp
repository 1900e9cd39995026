#include "app/commands/checkpoint_commands.h"

#include "checkpoint/diff.h"
#include "checkpoint/undo.h"
#include "core/data_root.h"

namespace velmo {

std::expected<OrderedJson, std::string> checkpoint_undo_command(const std::string& key, std::optional<uint64_t> n) {
  auto r = checkpoint_undo(checkpoints_dir(), key, workspace_dir(), n);
  if (!r) return std::unexpected(std::move(r.error()));
  return OrderedJson(std::move(*r));
}

std::expected<Answer, std::string> checkpoint_diff_command(const std::string& key, uint64_t n, const std::string& rel) {
  // The answer's text is written directly: a long diff never becomes a tree of JSON values.
  Answer answer{Json()};
  answer.text = checkpoint_diff_text(checkpoints_dir(), workspace_dir(), key, n, rel);
  return answer;
}

}  // namespace velmo
