/*
 * Carries out one action on the session's step plan, parked items or declared scope, then returns
 * the plan as text, so the model sees the current list after a change. An action that matches no
 * branch changes nothing and just lists. The three pieces of state have separate mutexes; a branch
 * releases its lock before the listing takes the plan and parked locks itself.
 */
#include "tools/todo.h"

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/path_guard.h"
#include "tools/file_foundations.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// A missing key or a value that is not an array gives an empty list, and elements that are not
// strings are skipped.
std::vector<std::string> string_elements(const Json& input, const char* key) {
  std::vector<std::string> out;
  if (!input.is_object()) return out;
  auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string listing(SessionToolState& st) {
  std::lock_guard plan_lock(st.plan_mu);
  if (st.plan.empty()) return "清单是空的。先用 action=\"set\" 把这次的步骤列出来（3–6 条）。";
  std::string out = "当前清单：\n";
  for (size_t i = 0; i < st.plan.size(); ++i)
    out += fmt::format("{}. {} {}\n", i + 1, st.plan[i].done ? "[x]" : "[ ]", st.plan[i].text);
  std::lock_guard parked_lock(st.parked_mu);
  if (!st.parked.empty()) {
    out += "\n范围外、这次不做的（parking lot）：\n";
    for (size_t i = 0; i < st.parked.size(); ++i) out += fmt::format("  - {}. {}\n", i + 1, st.parked[i]);
    out += "这些**只记账**，不要顺手去做；交付时列给主人。\n";
  }
  return out;
}

}  // namespace

ToolOutcome tool_todo(const ToolContext& ctx, const Json& input) {
  // A context without session state (a bare one-off call) works on a throw-away list.
  const std::shared_ptr<SessionToolState> held = ctx.state ? ctx.state : std::make_shared<SessionToolState>();
  SessionToolState& st = *held;
  const std::string action = input_text(input, "action").value_or("list");
  if (action == "set") {
    auto items = string_elements(input, "items");
    // Checked before the clear, so a set without usable items leaves the old plan as it was.
    if (items.empty()) return tool_error_output("set 需要 items（字符串数组）");
    std::lock_guard lk(st.plan_mu);
    st.plan.clear();
    for (auto& t : items) st.plan.push_back({false, std::move(t)});
  } else if (action == "done") {
    // Indexes count from 1 as in the listing: 1 marks plan[0], while a missing index becomes 0 and
    // marks nothing.
    const uint64_t index = input_uint(input, "index").value_or(0);
    std::lock_guard lk(st.plan_mu);
    if (index >= 1 && index <= st.plan.size()) st.plan[index - 1].done = true;
  } else if (action == "park") {
    if (auto text = input_text(input, "text")) {
      std::lock_guard lk(st.parked_mu);
      st.parked.push_back(*text);
    }
  } else if (action == "reset") {
    {
      std::lock_guard lk(st.plan_mu);
      st.plan.clear();
    }
    std::lock_guard lk(st.parked_mu);
    st.parked.clear();
  } else if (action == "scope") {
    std::vector<fs::path> scope;
    for (const auto& p : string_elements(input, "paths")) {
      // Resolved against this session's working folder now, so that a relative entry means what
      // the model meant and not nothing.
      const fs::path raw(p);
      scope.push_back(collapse_path(raw.is_absolute() ? raw : ctx.workdir / raw));
    }
    // Without usable paths the workspace folder and the extra roots are declared, so the stored
    // scope has at least one entry.
    if (scope.empty()) {
      scope.push_back(collapse_path(workspace_dir()));
      for (auto& r : cached_extra_roots()) scope.push_back(r);
    }
    // The list and its flag change under one lock, so a reader holding scope_mu sees them agree.
    std::lock_guard lk(st.scope_mu);
    st.declared_scope = std::move(scope);
    st.scope_declared = true;
  }
  return tool_text_output(listing(st));
}

}  // namespace velmo
