#pragma once
// What the history-read benchmarks share: a data root of their own, a big session log written the
// way the engine and a CLI session write them, and calls handed to the dispatcher as the shell does.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/invocation.h"
#include "core/data_root.h"
#include "core/json.h"
#include "platform/desktop/shell.h"
#include "../dispatch_call.h"

namespace velmo {

// A new folder made from the mkdtemp pattern, set as the data root, with its logs folder; empty
// when it cannot be made.
inline std::filesystem::path big_log_data_root(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const std::filesystem::path root = pattern;
  set_data_root(root);
  std::filesystem::create_directories(logs_dir());
  return root;
}

// Records the way the engine and a CLI session write them: prompts, assistant turns with text and
// tool calls, tool results of varying length, and one CLI line in twenty (read back wrapped).
inline void write_log(const std::filesystem::path& path, uint64_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::exit(1);
  uint64_t written = 0;
  for (uint64_t seq = 0; written < bytes; ++seq) {
    Json raw;
    std::string kind;
    switch (seq % 20) {
      case 0:
        kind = "prompt";
        raw = {{"text", fmt::format("帮我看看第 {} 个构建为什么失败，顺便把测试也跑一下", seq)}, {"images", Json::array()}};
        break;
      case 7: {
        std::string line = Json{{"type", "assistant"},
                                {"message", {{"content", Json::array({{{"type", "text"}, {"text", "好的，我先读一下文件。"}}})}}}}
                               .dump();
        line += '\n';
        written += std::fwrite(line.data(), 1, line.size(), f);
        continue;
      }
      case 3:
      case 11:
        kind = "tool_result";
        raw = {{"tool_use_id", fmt::format("toolu_{}", seq)},
               {"content", std::string(200 + (seq * 7919) % 6000, 'x') + "\n结束"},
               {"is_error", false}};
        break;
      default:
        kind = "assistant";
        raw = {{"message",
                {{"role", "assistant"},
                 {"content", Json::array({{{"type", "text"}, {"text", std::string(80 + seq % 400, 'y') + "。"}},
                                          {{"type", "tool_use"}, {"id", fmt::format("toolu_{}", seq)}, {"name", "read"},
                                           {"input", {{"path", fmt::format("src/file_{}.cpp", seq % 300)}}}}})}}}};
    }
    std::string line = Json{{"key", "big"}, {"seq", seq}, {"kind", kind}, {"sub", ""}, {"t_ms", seq * 13},
                            {"ts", 1760000000000 + seq}, {"raw", std::move(raw)}}
                           .dump();
    line += '\n';
    written += std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
}

using bench::call;

}  // namespace velmo
