// The remembered-approval key and the honour check, with the reader and the policy under them, take
// any command a model may send (text that came through JSON) without faults the sanitizers see.
#include <gtest/gtest.h>

#include "core/json.h"
#include "policy/policy_fuzz.h"
#include "tools/permissions.h"

namespace velmo {
namespace approval_fuzz_test {

void drive_approval(std::string_view text) {
  policy_fuzz::drive_policy(text);
  // A tool call's input is JSON the model sent: its text is valid UTF-8 once parsed.
  const Json sent{{"command", std::string(text)}};
  const Json input = Json::parse(sent.dump(-1, ' ', false, Json::error_handler_t::replace));
  const std::vector<std::filesystem::path> roots{"/ws", "/shared"};
  (void)remembered_approval_key("bash", input);
  (void)may_honour_remembered_approval("bash", input, roots);
  (void)approval_signature("bash", input);
}

TEST(ApprovalFuzz, KeyAndHonourCheckReadAnyCommand) {
  const auto length = policy_fuzz::run_length(18122026, 120);
  policy_fuzz::run(length, VELMO_POLICY_CASE_DIR, drive_approval);
}

}  // namespace approval_fuzz_test
}  // namespace velmo
