#pragma once
// What a check decides about a tool call or a shell command, and the assessment of one call: the
// vocabulary the command policy answers in and the tool tables build on.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// L0 "只读" reads only; L1 "改项目" changes project files; L2 "动环境" acts beyond the project or is
// unknown; L3 "封死" forbidden by the command policy.
enum class PermissionLevel : uint8_t { L0 = 0, L1 = 1, L2 = 2, L3 = 3 };

// What a check decides about a command or a tool call: it never runs (Deny), it runs once the user
// agrees (Ask), or it runs (Allow). The command policy's verdict, the demand of an assessment (Ask
// or Deny) and the action of the permission table are all one of these.
enum class Decision : uint8_t { Deny, Ask, Allow };

// What the command policy (or the assessment table) demands of a call: Ask or Deny, with a reason.
struct AssessedPolicy {
  Decision kind = Decision::Ask;
  std::string reason;
  bool operator==(const AssessedPolicy&) const = default;
};

// The assessment of one tool call: its level, the policy's demand (none, Ask or Deny with a reason),
// and the text shown to the user as what the call will do (the question when the setting asks).
struct ToolAssessment {
  PermissionLevel level = PermissionLevel::L2;
  std::optional<AssessedPolicy> policy;
  std::string summary;
  bool operator==(const ToolAssessment&) const = default;
};

inline constexpr std::string_view kSubagentWriteReason = "这个子助手会修改工作目录里的文件";

}  // namespace velmo
