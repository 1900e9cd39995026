// The verdicts of the policy's test corpus (every table's examples and every text of tests/policy),
// for seeing what a change to the policy moves: build this at the commit before the change and at
// the change, give both the same texts and compare.
//   policy_verdicts texts [CASE_DIR] > texts.jsonl     the corpus, one JSON string a line
//   policy_verdicts judge < texts.jsonl > a.jsonl      one {"kind", "reason"} a line, in order
//   paste -d'\t' texts.jsonl a.jsonl b.jsonl | awk -F'\t' '$2 != $3'   every verdict that moved
#include <iostream>
#include <string>
#include <string_view>

#include "core/json.h"
#include "policy/policy.h"
#include "policy_fuzz.h"

namespace {

std::string_view kind_name(velmo::Decision d) {
  switch (d) {
    case velmo::Decision::Deny: return "Deny";
    case velmo::Decision::Ask: return "Ask";
    case velmo::Decision::Allow: return "Allow";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "texts") {
    const std::string dir = argc > 2 ? argv[2] : VELMO_POLICY_CASE_DIR;
    for (const auto& t : velmo::policy_fuzz::seed_texts(dir)) {
      std::cout << velmo::Json(t).dump(-1, ' ', false, velmo::Json::error_handler_t::replace) << "\n";
    }
    return 0;
  }
  if (mode != "judge") {
    std::cerr << "usage: policy_verdicts texts [CASE_DIR] | policy_verdicts judge < texts.jsonl\n";
    return 2;
  }
  for (std::string line; std::getline(std::cin, line);) {
    const velmo::Json text = velmo::Json::parse(line, nullptr, false);
    if (!text.is_string()) {
      std::cout << "{}\n";
      continue;
    }
    const velmo::PolicyVerdict v = velmo::classify_command(text.get<std::string>(), 0);
    std::cout << velmo::Json{{"kind", kind_name(v.kind)}, {"reason", std::string(v.reason)}}.dump() << "\n";
  }
  return 0;
}
