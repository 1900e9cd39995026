#pragma once
// The checkpoint commands of the window beside `checkpoint_list`:
//
// | command          | keys (in extraction order, type)                       | answer                    | runs |
// |------------------|--------------------------------------------------------|---------------------------|------|
// | checkpoint_diff  | "key" (text), "n" (unsigned), "rel" (text)             | CheckpointDiff object     | heavy|
// | checkpoint_undo  | "key" (text), "n" (optional unsigned)                  | the Chinese answer (text) | task |
//
// Both work on the checkpoint root and the workspace folder of the data root.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/dispatch.h"
#include "protocol/message.h"

namespace velmo {

// `checkpoint_undo`: fails with the undo's Chinese text.
[[nodiscard]] std::expected<OrderedJson, std::string> checkpoint_undo_command(const std::string& key, std::optional<uint64_t> n);
// `checkpoint_diff`: never fails once its arguments are read.
[[nodiscard]] std::expected<Answer, std::string> checkpoint_diff_command(const std::string& key, uint64_t n,
                                                                         const std::string& rel);

}  // namespace velmo
