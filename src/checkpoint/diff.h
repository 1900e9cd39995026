#pragma once
// What one recorded step did to one file: its content before the step (the step's copy) against its
// content after (the next step's copy of it, or the file on disk now), line by line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/message.h"

namespace velmo {

// Largest side compared line by line.
inline constexpr uint64_t kDiffSideLimit = 1048576;

// The key's plain components in order, "." dropped; nothing for a root, a prefix, a ".." or an empty result.
std::optional<std::filesystem::path> key_to_relative_path(std::string_view key);

// The copy of the file `key` in the backup folder of step n; nothing when it cannot be read.
std::optional<std::string> read_step_copy(const std::filesystem::path& root, std::string_view session_key,
                                          uint64_t n, std::string_view key);

// The first record after n (file order, number greater than n) that lists the file: its number and
// the file's state word.
std::optional<std::pair<uint64_t, std::string>> next_step_touching(const std::filesystem::path& root,
                                                                   std::string_view session_key, uint64_t n,
                                                                   std::string_view key);

// The bytes as text; nothing when they hold a NUL byte or are not valid UTF-8.
std::optional<std::string_view> as_diff_text(std::string_view bytes);

// The `checkpoint_diff` answer: {"status","message","rel","lines":[{"tag","text","old_no","new_no"}],
// "added","removed","old_bytes","new_bytes"}, as compact JSON text. Only reads. The file is found by
// the rel its record shows; its copies and the file on disk are read under the entry's own bytes.
std::string checkpoint_diff_text(const std::filesystem::path& root, const std::filesystem::path& workspace,
                                 std::string_view session_key, uint64_t n, std::string_view rel);
// The same answer as a JSON value.
OrderedJson checkpoint_diff(const std::filesystem::path& root, const std::filesystem::path& workspace,
                            std::string_view session_key, uint64_t n, std::string_view rel);

}  // namespace velmo
