/*
 * Puts together one plain text report for the model from build data, folder settings, fixed advice
 * and file times. A fact that can't be had is left out or worded as absent, so the report has no
 * failure outcome.
 */
#include "tools/env_info.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/build_info.h"
#include "core/data_root.h"
#include "core/path_guard.h"
#include "tools/bash_guards.h"
#include "tools/file_foundations.h"

namespace velmo {

namespace {

// Appended as it stands, so `<数据根>` remains a placeholder for the path printed in the data root
// line.
constexpr const char* kHeavyFolders =
    "\n⚠️ 大坑目录（别在这里跑 find / ls -R，会有几十万文件、几十秒超时）：\n"
    "- <数据根>/webview2（浏览器缓存）\n"
    "- <数据根>/logs（会话日志，单个文件可达几十 MB）\n"
    "- <数据根>/checkpoints（改动快照）\n"
    "要看这几处，只列**顶层**：ls -la --time-style=+%m-%d_%H:%M <目录>\n";

// The time-outs are written out as text; a change to the bash tool's values has to be repeated
// here.
constexpr const char* kOtherFacts =
    "\n其他事实：\n"
    "- bash 默认超时：普通命令 120s，构建类 300s（要更久就写 timeout_ms）\n"
    "- 只读工具只能看工作目录 + 技能目录 + 额外目录；别的路径会被拦\n"
    "- 你**没有跨会话记忆**：被问「你之前改了什么」就直接说不知道，别扫盘\n";

}  // namespace

ToolOutcome tool_env_info() {
  const auto root = data_root_or_dot();
  std::string out = fmt::format("版本：{}（源码 {}，{}）\n", app_version(), build_git_sha(), build_git_date());
  out += fmt::format("数据根：{}\n", path_text(root));
  out += fmt::format("工作目录（可写）：{}\n", path_text(workspace_dir()));
  const auto extra = cached_extra_roots();
  if (extra.empty()) {
    out += "额外可写目录：无（要加去设置页「允许额外目录」）\n";
  } else {
    std::string joined;
    for (size_t i = 0; i < extra.size(); ++i) {
      if (i) joined += "、";
      joined += path_text(extra[i]);
    }
    out += fmt::format("额外可写目录：{}\n", joined);
  }
  out += fmt::format("允许改图：{}\n", image_edit_allowed() ? "是（主人授权过）" : "否（要改图先问主人）");
  out += kHeavyFolders;
  out += kOtherFacts;
  out += "\n最近改动（顶层 mtime）：\n";
  for (const auto& p : {root / "claude-home" / "VELMO.md", app_data_dir() / "config.json", root / "workspace"}) {
    struct stat st {};
    // A file that can't be read is skipped without a word, so the heading may have no lines under
    // it.
    if (::stat(p.c_str(), &st) != 0) continue;
    // Whole seconds since the Unix epoch; times before 1970 show as 0.
    const long long secs = st.st_mtim.tv_sec < 0 ? 0 : static_cast<long long>(st.st_mtim.tv_sec);
    out += fmt::format("- {}：{}\n", path_text(p), secs);
  }
  return tool_text_output(std::move(out));
}

}  // namespace velmo
