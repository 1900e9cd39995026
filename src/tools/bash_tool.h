#pragma once
// The bash tool: runs one shell command for the model in the session's working folder, after the
// command policy and the row of command guards, inside a job of its own under a time-out; the
// user's stop ends it and everything it started.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/message.h"
#include "tools/tool_context.h"
#include "protocol/tool_outcome.h"

namespace velmo {

inline constexpr uint32_t kBashMinTimeoutMs = 1000;
inline constexpr uint32_t kBashMaxTimeoutMs = 300000;
inline constexpr size_t kBashStdoutLimit = 20000;  // characters
inline constexpr size_t kBashStderrLimit = 8000;

inline constexpr std::string_view kBashMissingCommandText = "缺少参数 command";
inline constexpr std::string_view kBashPolicyDenyTemplate =
    "这条命令被安全策略直接拒绝了：{}。这条路封死了，换一种做法；如果确实需要，请让用户自己在终端里执行。";
inline constexpr std::string_view kBashStartFailedTemplate = "启动命令失败：{}";
extern const std::string_view kBashStoppedText;
// fmt: the effective time-out in ms
inline constexpr std::string_view kBashTimeoutTemplate =
    "命令超过 {} 毫秒没跑完，已终止（连同它启动的子进程）。\n⚠️ 终止时它已经产生的输出**全部丢弃了**，这里没有日志可看，别去找。\n如果是耗时任务（装依赖、编译、下载），把 timeout_ms 写成 300000 再来一次；\n如果是命令本身卡住了（在等输入、在等网络），换成不需要交互的写法。";
inline constexpr std::string_view kBashNoOutputText = "（没有输出）";

// Limits a test may shorten; the defaults are the tool's own.
struct BashToolLimits {
  uint32_t min_timeout_ms = kBashMinTimeoutMs;
  uint32_t max_timeout_ms = kBashMaxTimeoutMs;
  std::chrono::milliseconds stop_tick{100};
};

// "timeout_ms" when it is a non-negative whole JSON number, else the default of
// is_install_or_build_command; then kept within [min, max].
uint32_t bash_timeout_ms(const Json& input, std::string_view command, const BashToolLimits& limits = {});

// A hint when the output says a Python module is missing ("No module named 'x'").
std::optional<std::string> python_missing_module_hint(std::string_view out, std::string_view err);

// The tool. Every refusal and failure is an outcome.
ToolOutcome run_bash_tool(const ToolContext& ctx, const Json& input, const BashToolLimits& limits = {});

}  // namespace velmo
