/*
 * Turns the process arguments into a list of strings and picks the entry to run: collect_args
 * fills the list, and route_main compares the first element with the mode flags and passes on the
 * rest.
 */
#include "core/modes.h"

#include <cstdio>

#include "core/text.h"

namespace velmo {

namespace {
// route_main compares the same three flags; one added only there would be routed without the
// strict UTF-8 check.
bool is_mode_flag(const std::string& a) { return a == "--apply-update" || a == "--eval-run" || a == "--rollback"; }
}  // namespace

int route_main(const std::vector<std::string>& args, const ModeTable& table) {
  if (!args.empty()) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "--apply-update") return table.apply_update(rest);
    if (args[0] == "--eval-run") return table.eval_run(rest);
    if (args[0] == "--rollback") return table.rollback(rest);
  }
  return table.run_app();
}

bool collect_args(int argc, char** argv, std::vector<std::string>& out) {
  out.clear();
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  if (out.empty() || !is_mode_flag(out[0])) {
    for (auto& a : out) a = decode_utf8_lossy(a);
    return true;
  }
  for (size_t i = 1; i < out.size(); ++i) {
    if (!is_valid_utf8(out[i])) {
      // out[i] came from argv[i + 1], so the number shown counts from the first argument after the
      // program path.
      std::fprintf(stderr, "第 %zu 个命令行参数不是合法的 UTF-8 文本，已拒绝。\n", i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace velmo
