/*
 * Locates the global rules file and turns a rules file's bytes into prompt text, folding
 * unreadable, empty and blank files into the same empty result.
 */
#include "skills/rules_file.h"

#include "core/data_root.h"
#include "core/fs.h"
#include "core/text.h"

namespace velmo {

std::filesystem::path rules_file_path() { return claude_home_dir() / kRulesFileName; }

std::optional<std::string> read_rules_text(const std::filesystem::path& path) {
  auto bytes = read_file_prefix(path, kRulesFileReadLimit);
  if (!bytes || bytes->bytes.empty()) return std::nullopt;
  std::string text = decode_utf8_lossy(bytes->bytes);
  if (trim_ws(text).empty()) return std::nullopt;
  return text;
}

}  // namespace velmo
