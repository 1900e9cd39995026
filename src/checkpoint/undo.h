#pragma once
// Undoing recorded steps: the files of every step from a given number on are put back as they were
// before that step (newest step first), and the index keeps only the steps before it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// What an undo did.
struct RestoreReport {
  std::vector<std::string> reasons;  // one per file that could not be put back, in order of its rel
  uint64_t restored = 0;             // copies written back plus files deleted
  uint64_t not_undone = 0;           // files that could not be put back
  uint64_t kept = 0;                 // entries kept in the index for a later undo (put back failed)
  std::vector<std::string> after_cut;  // finishing a cut undo: files changed since the cut, left as they are
};

// Puts back the workspace files of every record numbered n or above and rewrites the index without
// those records. A file that cannot be put back (its copy cannot be read: "备份读不出来（{}）：{}";
// it cannot be written or deleted: "{rel}：{system error}") does not stop the others: it is counted
// with that reason, and its entry stays in the index in the record of the oldest undone step that
// names it, so that the same undo can be asked again. The undo's mark ("undo.json") lives exactly as
// long as the undo: only an undo cut short by the process's end leaves it, for `finish_cut_undo`.
// Failure: "找不到第 {} 步的检查点", or, when the index cannot be rewritten, "撤销没能做完：检查点记录写不进去（{}）"
// naming the files not put back; the files put back stay put back and the index is then left as it was.
[[nodiscard]] std::expected<RestoreReport, std::string> restore_checkpoint(const std::filesystem::path& root, std::string_view key,
                                                                           const std::filesystem::path& workspace, uint64_t n);

// At a start: an undo of the key that was cut short (not one this process runs) is finished, unless a
// step was recorded since it began (then it is only said). A file changed after the cut (its change
// time later than the mark's last refresh) is left as it is, its entry goes, and it is named.
// Answers the notice for the session (what was finished, or why it was not), or nothing when there
// was none.
std::optional<std::string> finish_cut_undo(const std::filesystem::path& root, std::string_view key);

// The reason part of an undo's answer: at most three distinct reasons, in order, joined by "；".
std::string undo_message(const std::vector<std::string>& reasons);

// The `checkpoint_undo` answer: undo from step n, or, without n, from the last record of the index.
[[nodiscard]] std::expected<std::string, std::string> checkpoint_undo(const std::filesystem::path& root, std::string_view key,
                                                                      const std::filesystem::path& workspace,
                                                                      std::optional<uint64_t> n);

}  // namespace velmo
