#include "agent/tool_round.h"

#include "agent/turn.h"
#include "tools/executor.h"

namespace velmo {

Json tool_result_block(const std::string& tool_use_id, const ToolOutcome& outcome) {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", outcome.text}});
  for (const auto& img : outcome.images) content.push_back(image_block(img.media_type, img.data));
  return Json{{"type", "tool_result"},
              {"tool_use_id", tool_use_id},
              {"content", std::move(content)},
              {"is_error", outcome.is_error},
              {"skipped", outcome.skipped}};
}

ToolRoundResult run_tool_round(ToolRoundRequest& request) {
  ToolRoundResult result;
  if (!request.answer_content.is_array()) return result;
  for (const Json& block : request.answer_content) {
    if (!block.is_object() || block.value("type", "") != "tool_use") continue;
    const std::string id = block.value("id", "");
    const std::string name = block.value("name", "");
    const Json input = block.contains("input") ? block["input"] : Json::object();
    ToolOutcome outcome = run_builtin_tool(name, input, request.context);
    ++result.tool_calls;
    if (outcome.note && !result.stop_notice) result.stop_notice = *outcome.note;
    result.tool_results.push_back(tool_result_block(id, outcome));
  }
  return result;
}

std::string collect_background_results(BackgroundAgents&) { return {}; }

}  // namespace velmo
