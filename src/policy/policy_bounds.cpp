// What the policy does not read in full: brace expansions past the number of words it expands.
#include "policy/policy_internal.h"

namespace velmo::policy_detail {

bool has_unread_braces(const shell::Script& script) {
  for (const auto& cmd : script.commands) {
    for (const auto& w : cmd.words) {
      if (w.braces && !shell::braces_within(w.text)) return true;
    }
    for (const auto& r : cmd.redirects) {
      if (r.target.braces && !shell::braces_within(r.target.text)) return true;
    }
  }
  return false;
}

}  // namespace velmo::policy_detail
