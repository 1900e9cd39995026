// Locating the program a simple command runs: past assignments, leading shell words and the runners
// that start the command named by their remaining words.
#include "core/text.h"
#include "policy/policy_internal.h"

namespace velmo::policy_detail {

namespace {

// Words that only open or steer a compound command; the program follows them.
constexpr std::string_view kLeadingShellWords[] = {"!", "{", "}", "if", "then", "else", "elif", "do", "while", "until"};
constexpr std::string_view kSystemctlValueOptions[] = {"-H", "-M", "-t", "-p", "-s", "-n", "-o", "--host", "--machine",
                                                       "--type", "--property", "--signal", "--lines", "--output", "--root"};

// Runners that start a shell reading standard input when they are given no command.
constexpr std::string_view kShellStarters[] = {"su", "runuser", "sg", "script", "chroot", "firejail", "fakeroot"};

bool is_env_assignment(std::string_view w) {
  if (contains(w, "=") && !w.starts_with('-') && !contains(w, "/") && !contains(w, "\\")) return true;
  // NAME=value with a value that holds a path ("PATH=/bin rm x") assigns just the same.
  const std::string_view name = w.substr(0, w.find('='));
  if (name.size() == w.size() || name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c == '_' || (c >= '0' && c <= '9') || is_ascii_letter(c); });
}

const WrapperRule* wrapper_for(std::string_view program) {
  for (const auto& r : wrappers()) {
    if (r.program == program) return &r;
  }
  for (const auto& r : more_runners()) {
    if (r.program == program) return &r;
  }
  return nullptr;
}

// getopt_long takes any unique beginning of a long option ("--us" for "--user"); a beginning of
// an option that takes a value is read as that option.
bool long_option_is(std::string_view name, std::string_view option) {
  return name == option || (name.size() > 3 && option.starts_with(name));
}

bool script_option(const WrapperRule& rule, std::string_view name) {
  if (!name.starts_with("--")) return listed(name, rule.script_options);
  return std::any_of(rule.script_options.begin(), rule.script_options.end(),
                     [&](std::string_view o) { return o.starts_with("--") && long_option_is(name, o); });
}

// The number of words a long option takes after it ("--bind:2" in a list takes two).
size_t long_value_count(const WrapperRule& rule, std::string_view name) {
  // An exact name wins over a beginning of another ("--dev" before "--dev-bind").
  for (const bool exact : {true, false}) {
    const auto is = [&](std::string_view option) { return exact ? name == option : long_option_is(name, option); };
    for (const auto o : rule.long_values) {
      if (!o.empty() && is(o)) return 1;
    }
    for (std::string_view rest = rule.more_long_values; !rest.empty();) {
      const std::string_view entry = rest.substr(0, rest.find(' '));
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
      const size_t colon = entry.find(':');
      if (is(entry.substr(0, colon))) return colon == std::string_view::npos ? 1 : static_cast<size_t>(entry[colon + 1] - '0');
    }
  }
  return 0;
}

// sudo -s / -i and doas -s start a shell when no command follows.
bool asks_for_shell(std::string_view runner, std::string_view option) {
  if (runner != "sudo" && runner != "doas") return false;
  if (option == "--shell" || option == "--login") return runner == "sudo";
  if (option.starts_with("--")) return false;
  for (const char c : option.substr(1)) {
    if (c == 's' || (c == 'i' && runner == "sudo")) return true;
    if (wrapper_for(runner)->short_values.find(c) != std::string_view::npos) return false;
  }
  return false;
}

// The words the option at `i` takes as getopt reads it, its value counted even where the words end.
size_t option_words(std::span<const std::string> words, size_t i, const WrapperRule& rule, std::vector<std::string>& scripts) {
  const std::string_view w = words[i];
  const auto next = [&]() { return i + 1 < words.size() ? words[i + 1] : std::string(); };
  if (w.starts_with("--")) {
    const size_t eq = w.find('=');
    const std::string_view name = w.substr(0, eq);
    if (script_option(rule, name)) {
      scripts.push_back(eq == std::string_view::npos ? next() : std::string(w.substr(eq + 1)));
      return eq == std::string_view::npos ? 2 : 1;
    }
    return eq == std::string_view::npos ? 1 + long_value_count(rule, name) : 1;
  }
  for (size_t k = 1; k < w.size(); ++k) {
    const char letter[] = {'-', w[k], '\0'};
    const bool attached = k + 1 < w.size();
    if (script_option(rule, letter)) {
      scripts.push_back(attached ? std::string(w.substr(k + 1)) : next());
      return attached ? 1 : 2;
    }
    if (rule.short_values.find(w[k]) != std::string_view::npos) return attached ? 1 : 2;
    if (rule.optional_short.find(w[k]) != std::string_view::npos) return 1;
  }
  return 1;
}

// `command -v NAME` and `command -V NAME` say where NAME is found; they run nothing.
bool only_looks_up(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == "--" || a.size() < 2 || a[0] != '-') return false;
    if (a.find_first_of("vV") != std::string::npos) return true;
  }
  return false;
}

// Reads the option at `i` as getopt does; a script option's value goes to `scripts`. Returns the
// number of words it takes, never more than are left: an option whose value is missing at the end
// ("sudo -u") takes only itself.
size_t read_option(std::span<const std::string> words, size_t i, const WrapperRule& rule, std::vector<std::string>& scripts) {
  return std::min(option_words(words, i, rule, scripts), words.size() - i);
}

}  // namespace

std::string join(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

// Words joined back into a command line, quoting those the lexer would cut or change.
std::string join_words(std::span<const std::string> words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    if (!w.empty() && w.find_first_of(" \t\n\r'\";&|<>()`$\\#*?[]{}~") == std::string::npos) {
      out += w;
      continue;
    }
    out.push_back('\'');
    for (const char c : w) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
  }
  return out;
}

Located locate(const std::vector<shell::Word>& lexed) {
  Located c;
  for (const auto& w : lexed) c.words.push_back(w.text);
  const auto& words = c.words;
  size_t i = 0;
  while (i < words.size()) {
    const std::string_view w = trim_ws(words[i]);
    if (w.empty() || one_of(w, kLeadingShellWords)) {
      ++i;
      continue;
    }
    if (is_env_assignment(w)) {
      c.assignments.emplace_back(w);
      ++i;
      continue;
    }
    std::string name = program_name(w);
    const WrapperRule* rule = wrapper_for(name);
    if (!rule || (name == "command" && only_looks_up(std::span(words).subspan(i + 1)))) {
      c.name = std::move(name);
      break;
    }
    c.via_exec = c.via_exec || name == "exec";
    c.via_xargs = c.via_xargs || name == "xargs";
    bool shell = rule->starts_shell;
    size_t j = i + 1;
    while (j < words.size()) {
      const std::string_view o = words[j];
      if (o == "--") {
        ++j;
        break;
      }
      if (o == "-") {
        ++j;
        continue;
      }
      if (o.size() < 2 || o[0] != '-') break;
      shell = shell || asks_for_shell(name, o.substr(0, o.find('=')));
      j += read_option(words, j, *rule, c.scripts);
    }
    const bool ended = j > i + 1 && words[j - 1] == "--";
    for (uint8_t k = 0; k < rule->operands && j < words.size(); ++k) ++j;
    // Runners whose options may follow their operands ("setarch x86_64 -R cmd").
    if (rule->permutes && !ended) {
      std::vector<std::string> ignored;
      while (j < words.size() && words[j].size() > 1 && words[j][0] == '-' && words[j] != "--" && rule->script_options[0].empty()) {
        j += read_option(words, j, *rule, ignored);
      }
    }
    const size_t before = c.scripts.size();
    // A script option right after the operands ("flock file -c cmd"), or anywhere for runners whose
    // options may follow their operands ("su root -c cmd").
    if (j < words.size() && words[j].starts_with('-') && !rule->script_options[0].empty()) {
      std::vector<std::string> found;
      const size_t taken = read_option(words, j, *rule, found);
      if (!found.empty()) {
        c.scripts.insert(c.scripts.end(), found.begin(), found.end());
        j += taken;
      }
    }
    if (rule->permutes && !ended) {
      for (size_t k = j; k < words.size(); ++k) {
        if (words[k].size() > 1 && words[k][0] == '-') k += read_option(words, k, *rule, c.scripts) - 1;
      }
    }
    c.stdin_shell = (shell || one_of(name, kShellStarters)) && c.scripts.size() == before && (j >= words.size() || !rule->runs_rest);
    if (c.scripts.size() > before || !rule->runs_rest) {
      i = words.size();
      break;
    }
    if (rule->rest_is_script) {
      if (j < words.size()) c.scripts.push_back(join(std::span(words).subspan(j)));
      i = words.size();
      break;
    }
    i = j;
  }
  c.program = std::min(i, words.size());
  c.sub = c.program + 1;
  const bool git = c.name == "git";
  if (git || c.name == "systemctl" || c.name == "loginctl") {
    const auto values = git ? git_global_arg_options() : std::span<const std::string_view>(kSystemctlValueOptions);
    while (c.sub < words.size() && words[c.sub].starts_with('-')) c.sub += listed(words[c.sub], values) ? 2 : 1;
  }
  return c;
}

}  // namespace velmo::policy_detail
