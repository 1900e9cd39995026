// The rules kept by concern, called in turn for one located command, and the option and path
// reading they share.
#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "policy/policy_rules.h"

namespace velmo::policy_detail {

namespace {

// Each text once, and no more than a bounded number of them; past that the command is asked.
void keep_bounded(std::vector<std::string>& texts, Findings& out) {
  constexpr size_t kMostTexts = 64;
  if (texts.size() < 2) return;
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (auto& t : texts) {
    // Repeats are passed over before the count is tested, so only a 65th different text leads to
    // asking. The order of first appearance is kept.
    if (!seen.insert(t).second) continue;
    if (kept.size() == kMostTexts) {
      keep_stricter(out.later, V::ask(kReasonTooDeep));
      break;
    }
    kept.push_back(std::move(t));
  }
  texts = std::move(kept);
}

}  // namespace

// The first two finders also run for a command without a program; the others read the located
// program and come after the check. Bounding comes last because any finder may have added texts to
// the lists.
void find_more(const Located& c, const shell::Command& cmd, const Folder& cwd, bool unknown_rule, Findings& out) {
  power_findings(c, cmd, out);
  target_findings(c, cmd, cwd, out);
  if (!c.has_program()) return;
  runner_findings(c, out);
  option_findings(c, cwd, out);
  interpreter_findings(c, cmd, out);
  git_findings(c, out);
  if (unknown_rule) unknown_program_findings(c, cmd, out);
  keep_bounded(out.scripts, out);
  keep_bounded(out.code, out);
  keep_bounded(out.settings, out);
  if (out.commands.size() + out.operand_commands.size() > 8) {
    // Eight in total, with commands served first: six commands and five operand commands leave six
    // and two. As the sum is above eight, the second resize can only shrink its list. The ask
    // recorded below stands for what was dropped.
    out.commands.resize(std::min<size_t>(out.commands.size(), 8));
    out.operand_commands.resize(8 - out.commands.size());
    keep_stricter(out.later, V::ask(kReasonTooDeep));
  }
}

// The list is one string of entries separated by spaces. An entry must equal the word whole, and
// an empty word is never found.
bool in_list(std::string_view word, std::string_view list) {
  while (!list.empty()) {
    const std::string_view entry = list.substr(0, list.find(' '));
    if (!entry.empty() && entry == word) return true;
    // The last entry has no space after it, so its size plus one would run past the end without
    // the min.
    list.remove_prefix(std::min(list.size(), entry.size() + 1));
  }
  return false;
}

// Accepts abbreviated long options as GNU programs do: with a shortest of 5, "--rec" matches
// "--recursive" but "--re" does not. An exact name matches whatever its length.
bool long_option_matches(std::string_view name, std::string_view option, size_t shortest) {
  return name == option || (name.size() >= shortest && name.starts_with("--") && option.starts_with(name));
}

namespace {

bool long_in_list(std::string_view name, std::string_view list) {
  while (!list.empty()) {
    const std::string_view entry = list.substr(0, list.find(' '));
    if (!entry.empty() && long_option_matches(name, entry)) return true;
    list.remove_prefix(std::min(list.size(), entry.size() + 1));
  }
  return false;
}

}  // namespace

// Returns the index of the first operand, stepping over "--" when present. Values of script
// options are collected in order if the caller passes a list; other values are only skipped, so
// that they are not mistaken for operands.
size_t read_options(std::span<const std::string> words, size_t i, const OptionSpec& spec, std::vector<std::string>* scripts) {
  // Gives the value and the number of words used: one when it is attached, two when it is the next
  // word. A missing next word gives an empty value and still counts two, which the min at the end
  // corrects.
  const auto value = [&](size_t at, std::string_view attached) -> std::pair<std::string, size_t> {
    if (!attached.empty()) return {std::string(attached), 1};
    return {at + 1 < words.size() ? words[at + 1] : std::string(), 2};
  };
  while (i < words.size()) {
    const std::string_view w = words[i];
    if (w == "--") return i + 1;
    // A lone "-" is an operand and ends the options.
    if (w.size() < 2 || w[0] != '-') return i;
    if (w.starts_with("--")) {
      const size_t eq = w.find('=');
      const std::string_view name = w.substr(0, eq);
      const std::string_view attached = eq == std::string_view::npos ? std::string_view() : w.substr(eq + 1);
      if (long_in_list(name, spec.script_long)) {
        // "--name=" with nothing after it is an empty value in one word; passing it to the helper
        // above would wrongly take the next word.
        auto [v, taken] = eq == std::string_view::npos ? value(i, {}) : std::pair{std::string(attached), size_t{1}};
        if (scripts) scripts->push_back(std::move(v));
        i += taken;
      } else {
        i += eq == std::string_view::npos && long_in_list(name, spec.long_values) ? 2 : 1;
      }
      continue;
    }
    size_t taken = 1;
    // Walks a group of short letters: in "-ne p", with e a script letter and n a plain flag, n is
    // passed and e takes "p", while "-ep" has it attached. A letter that takes a value ends the
    // group, because the rest of the word is that value.
    for (size_t k = 1; k < w.size(); ++k) {
      const char letter = w[k];
      const std::string_view rest = w.substr(k + 1);
      if (spec.script_short.find(letter) != std::string_view::npos) {
        auto [v, n] = value(i, rest);
        if (scripts) scripts->push_back(std::move(v));
        taken = n;
        break;
      }
      if (spec.short_values.find(letter) != std::string_view::npos) {
        taken = rest.empty() ? 2 : 1;
        break;
      }
      // An optional value can only be attached, as in "-i.bak", so the next word is left alone.
      if (spec.optional_short.find(letter) != std::string_view::npos) break;
    }
    i += taken;
  }
  return std::min(i, words.size());
}

// Works on the text alone, without looking at the disk: "/dev//./x/../sda" becomes "/dev/sda". A
// relative path is only trimmed.
std::string normal_path(std::string_view path) {
  const std::string trimmed(trim_ws(path));
  if (!trimmed.starts_with('/')) return trimmed;
  std::vector<std::string_view> parts;
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    rest.remove_prefix(rest.find_first_not_of('/') == std::string_view::npos ? rest.size() : rest.find_first_not_of('/'));
    const std::string_view part = rest.substr(0, rest.find('/'));
    rest.remove_prefix(part.size());
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." at the root stays at the root, so "/../etc" is "/etc".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto part : parts) {
    out.push_back('/');
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::vector<std::string> brace_forms(std::string_view word) {
  // Expanding costs more than the word's length; a word past this size is read as written.
  constexpr size_t kLongestExpanded = 4096;
  if (!contains(word, "{") || !contains(word, ",") || word.size() > kLongestExpanded) return {std::string(word)};
  std::vector<std::string> forms = shell::expand_braces(word);
  // Gives back at least one form, so callers can loop over the result without a special case.
  if (forms.empty()) forms.emplace_back(word);
  return forms;
}

bool names_block_device(std::string_view word) {
  // A cheap way out for most words. A brace keeps the word in play because "dev" may appear only
  // after expansion, as in "/d{ev,x}/sda".
  if (!contains(word, "dev") && !contains(word, "{")) return false;
  for (const auto& form : brace_forms(word)) {
    const std::string path = normal_path(form);
    if (is_block_device(path)) return true;
    if (path.starts_with("/dev/block/") && path.size() > 11) return true;
    // A glob over the disks ("/dev/sd*", "/dev/nvme?n1").
    if (path.starts_with("/dev/") && path.find_first_of("*?[") != std::string::npos) {
      // The literal start of the glob is completed with a letter and tested as a device:
      // "/dev/sd*" is tried as "/dev/sda". With nothing after "/dev/" the glob may reach any entry
      // there, so it counts as a match.
      std::string probe = path.substr(0, path.find_first_of("*?["));
      if (is_block_device(probe + "a") || probe == "/dev/") return true;
    }
  }
  return false;
}

std::vector<std::string> expanded_words(std::span<const std::string> words, size_t limit) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    for (auto& form : brace_forms(w)) {
      // The limit counts forms, not words, and may stop in the middle of one word's forms.
      if (out.size() >= limit) return out;
      out.push_back(std::move(form));
    }
  }
  return out;
}

}  // namespace velmo::policy_detail
