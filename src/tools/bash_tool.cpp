#include "tools/bash_tool.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>

#include "core/text.h"
#include "platform/child_process.h"
#include "tools/bash_command_guards.h"
#include "tools/bash_guards.h"
#include "tools/console_output.h"
#include "policy/policy.h"
#include "tools/shell_choice.h"

namespace velmo {

const std::string_view kBashStoppedText =
    "用户按了「停止」，这条命令被中断了（连同它启动的子进程）。\n⚠️ 中断时它已经产生的输出**全部丢弃了**，这里没有日志可看，别去找。\n**不要再重试这条命令，也不要接着往下做后面的步骤。** 直接停下，用一两句话跟用户说明：做到哪一步了、已经改了哪些文件，然后等他开口。";
namespace {

constexpr std::string_view kModuleHintTemplate =
    "\n[提示] 上面这个 python 里没有 `{}`。`python` 走的是 Velmo 自带的便携版（只带办公类依赖）。\n如果这个项目有自己的解释器（README 里写的全路径、`py -3`、`.venv\\Scripts\\python.exe`），换那个再试一次；\n别把「缺依赖跑不起来」当成「代码有问题」。";

std::string current_message(SessionToolState& state) {
  std::lock_guard lock(state.user_message_mu);
  return state.current_user_message;
}

// The guards, in their fixed order; the first that answers ends the call.
std::optional<ToolOutcome> run_guards(const std::string& command, SessionToolState& state) {
  if (auto edit = detect_shell_file_edit(command)) return tool_error_output(*edit);
  if (auto image = check_image_generation_command(command, state)) return image;
  if (detect_unbounded_scan(command)) return tool_error_output(std::string(kUnboundedScanText));
  if (uses_python_image_processing(command) && !state.image_edit_requested.load() && !image_edit_allowed() &&
      !mentions_image_edit(current_message(state))) {
    return tool_output_text_and_note(std::string(kImageProcessingQuestionText));
  }
  if (auto read = detect_shell_file_read(command)) return tool_error_output(*read);
  if (auto repeat = check_repeat_command(command)) return tool_error_output(*repeat);
  if (auto host = detect_download_command(command)) return tool_error_output(download_refusal_text(*host));
  return std::nullopt;
}

// The shell and the command text as one argument, exactly as written. Not a login shell: the
// system profile would set PATH anew and drop the suite folders and our own PATH.
platform::ChildCommand shell_command(const std::string& command, const ToolContext& ctx) {
  const ShellChoice& shell = choose_shell();
  platform::ChildCommand cmd;
  cmd.program = shell.program;
  cmd.args = {"-c", command};
  cmd.workdir = ctx.workdir;
  platform::build_child_env(cmd);
  return cmd;
}

}  // namespace

uint32_t bash_timeout_ms(const Json& input, std::string_view command, const BashToolLimits& limits) {
  uint64_t ms = is_install_or_build_command(command);
  if (input.is_object()) {
    auto it = input.find("timeout_ms");
    // Whole JSON numbers only; a negative one falls back to the default.
    if (it != input.end() && it->is_number_unsigned()) ms = it->get<uint64_t>();
    else if (it != input.end() && it->is_number_integer() && it->get<int64_t>() >= 0) ms = it->get<uint64_t>();
  }
  if (ms <= limits.min_timeout_ms) return limits.min_timeout_ms;
  if (ms > limits.max_timeout_ms) return limits.max_timeout_ms;
  return static_cast<uint32_t>(ms);
}

std::optional<std::string> python_missing_module_hint(std::string_view out, std::string_view err) {
  RE2 re("No module named '?([A-Za-z0-9_.]+)'?");
  if (!re.ok()) return std::nullopt;
  const std::string both = fmt::format("{}\n{}", out, err);
  std::string module;
  if (!RE2::PartialMatch(both, re, &module)) return std::nullopt;
  return fmt::format(kModuleHintTemplate, module);
}

ToolOutcome run_bash_tool(const ToolContext& ctx, const Json& input, const BashToolLimits& limits) {
  std::string command;
  if (input.is_object()) {
    auto it = input.find("command");
    if (it != input.end() && it->is_string()) command = it->get<std::string>();
  }
  if (trim_ws(command).empty()) return tool_error_output(std::string(kBashMissingCommandText));

  // Asked once more here: a refusal of the policy holds whatever path the call came by.
  const ToolAssessment assessment = check_command_policy(command, ctx.stop.get());
  if (assessment.policy && assessment.policy->kind == Decision::Deny)
    return tool_error_output(fmt::format(kBashPolicyDenyTemplate, assessment.policy->reason));

  std::shared_ptr<SessionToolState> state = ctx.state ? ctx.state : std::make_shared<SessionToolState>();
  if (auto refusal = run_guards(command, *state)) return std::move(*refusal);

  const uint32_t timeout = bash_timeout_ms(input, command, limits);
  // Each stream is held in bounded memory, so a flood of output cannot exhaust it.
  BoundedOutput out(kBashStdoutLimit), err(kBashStderrLimit);
  auto run = platform::run_in_job(shell_command(command, ctx), std::chrono::milliseconds(timeout), ctx.stop.get(),
                                  limits.stop_tick, platform::kMaxKeptOutput, platform::RunSinks{&out, &err});
  if (!run) return tool_error_output(fmt::format(kBashStartFailedTemplate, run.error()));
  switch (run->end) {
    case platform::JobRun::End::Stopped:
      return tool_error_output(std::string(kBashStoppedText));
    case platform::JobRun::End::TimedOut:
      return tool_error_output(fmt::format(kBashTimeoutTemplate, timeout));
    case platform::JobRun::End::Exited:
      break;
  }

  std::string text;
  if (!out.blank()) text += out.text();
  if (!err.blank()) {
    if (!text.empty()) text += '\n';
    text += "[stderr]\n";
    text += err.text();
  }
  if (trim_ws(text).empty()) text += kBashNoOutputText;
  if (auto hint = python_missing_module_hint(out.head_and_tail(), err.head_and_tail())) text += *hint;
  text += fmt::format("\n[退出码 {}]", static_cast<int32_t>(run->exit_code));

  ToolOutcome outcome;
  outcome.text = std::move(text);
  outcome.is_error = run->exit_code != 0;
  return outcome;
}

}  // namespace velmo
