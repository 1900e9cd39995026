// The verdict on one located program by itself: the program tables, disks, power and signals, and
// git settings that make git run another program.
#include "core/text.h"
#include "policy/policy_internal.h"
#include "policy/policy_rules.h"

namespace velmo::policy_detail {

namespace {

// Compared as whole words after the argument is lower-cased, so new entries must be written in
// lower case.
constexpr std::string_view kPowerTargets[] = {"poweroff.target", "reboot.target", "halt.target", "kexec.target", "ctrl-alt-del.target"};
constexpr std::string_view kPowerVerbs[] = {"start", "isolate", "restart", "try-restart", "reload-or-restart"};
// One of these words anywhere after "git config" marks the call as reading or removing settings,
// so git_runs_program lets it pass even when it names a key that runs a program.
constexpr std::string_view kGitConfigReaders[] = {"--get", "--get-all", "--get-regexp", "--list", "-l", "--unset",
                                                  "--unset-all", "get", "list", "unset"};
// "<>" counts because it opens its target for writing as well as reading. Plain "<" is absent, so
// a command that only reads from a disk is not refused here.
constexpr std::string_view kWrites[] = {">", ">>", ">|", "&>", "&>>", ">&", "<>"};

}  // namespace

// The first table row that speaks for the program itself.
std::optional<PolicyVerdict> table_verdict(const Located& c, const Folder& cwd) {
  // Refusals are tested before questions, so a program that matches both kinds of table is denied.
  // Within a table the first matching row supplies the reason, which makes row order matter.
  const std::string& program = c.name;
  const std::string sub = c.sub_name();
  const auto from_sub = c.from_sub();

  if (removes_root_or_home(program, c.args(), cwd)) return V::deny(kReasonWipeRoot);
  if (auto v = disk_listing_verdict(c)) return v;
  for (const auto& r : deny_programs()) {
    if (is_refused_program(program, r.program)) return V::deny(r.reason);
  }
  for (const auto& r : deny_subcommands()) {
    if (program == r.program && sub == r.subcommand) return V::deny(r.reason);
  }
  for (const auto& r : ask_programs()) {
    if (program == r.program) return V::ask(r.reason);
  }
  for (const auto& r : ask_subcommands()) {
    if (program == r.program && sub == r.subcommand) return V::ask(r.reason);
  }
  for (const auto& r : ask_flags()) {
    // A row with an empty subcommand applies whatever the sub-command is.
    if (program != r.program || (!r.subcommand.empty() && sub != r.subcommand)) continue;
    // Empty strings in flags do not count. A row with a real flag asks when one of its flags
    // appears; a row without one works the other way round and asks unless a word is listed in
    // unless. With no words at all, none_of is true and such a row asks.
    const bool any_flag = std::any_of(r.flags.begin(), r.flags.end(), [](std::string_view f) { return !f.empty(); });
    if (any_flag ? any_word_matches(from_sub, r.flags)
                 : std::none_of(from_sub.begin(), from_sub.end(), [&](const std::string& w) { return listed(w, r.unless); })) {
      return V::ask(r.reason);
    }
  }
  return std::nullopt;
}

// Disks, power and signals: refusals that depend on a command's arguments and redirections.
std::optional<PolicyVerdict> device_verdict(const Located& c, const shell::Command& cmd) {
  // Redirections come before the has_program test because the shell opens the target even when no
  // program is given, as in a bare "> file".
  for (const auto& r : cmd.redirects) {
    if (!one_of(r.op, kWrites)) continue;
    if (is_block_device(r.target.text)) return V::deny(kReasonWipeDisk);
    if (trim_ws(r.target.text) == "/proc/sysrq-trigger") return V::deny(kReasonShutdown);
  }
  if (!c.has_program()) return std::nullopt;
  const auto args = c.args();
  const auto any_device = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };
  // Only "of=" is examined, so a disk named by "if=" is a source and passes. substr(3) drops the
  // "of=" prefix.
  if (c.name == "dd" && any_device([](const std::string& w) { return w.starts_with("of=") && is_block_device(w.substr(3)); })) {
    return V::deny(kReasonWipeDisk);
  }
  if ((c.name == "tee" || c.name == "shred") && any_device([](const std::string& w) { return is_block_device(w); })) {
    return V::deny(kReasonWipeDisk);
  }
  // cp writes only its target: the folder of -t, else the last operand; a disk it reads from is left
  // as is. Options may come after the operands; -S and -t take the next word.
  if (c.name == "cp") {
    std::vector<std::string_view> operands;
    std::optional<std::string_view> folder;
    bool options = true;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string_view w = args[i];
      const std::string_view next = i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view();
      // A word shorter than two characters, such as "-", is an operand, and so is everything after
      // "--".
      if (!options || w.size() < 2 || w[0] != '-') {
        operands.push_back(w);
      } else if (w == "--") {
        options = false;
      } else if (w.starts_with("--")) {
        if (long_option_matches(w, "--target-directory", 3)) {
          folder = next;
          // Covers shortened spellings with an attached value: "--target=/dev/x" yields "/dev/x".
          ++i;
        } else if (w.starts_with("--target-directory=") || (w.starts_with("--t") && w.find('=') != std::string_view::npos)) {
          folder = w.substr(w.find('=') + 1);
        } else if (long_option_matches(w, "--suffix", 4)) {
          ++i;
        }
      } else {
        // In a group of short options the first t or S takes the rest of the word as its value, so
        // later letters are not options. "-at/dev/x" has value = 2 and attached = "/dev/x"; in
        // "-at" attached is empty and the next word is used and skipped.
        const size_t value = w.find_first_of("tS", 1);
        if (value == std::string_view::npos) continue;
        const std::string_view attached = w.substr(value + 1);
        if (w[value] == 't') folder = attached.empty() ? next : attached;
        if (attached.empty()) ++i;
      }
    }
    // A folder from -t overrides the operands. Otherwise at least two are needed, since a lone
    // operand is a source without a target.
    const bool writes_disk = folder ? is_block_device(*folder) : (operands.size() > 1 && is_block_device(operands.back()));
    if (writes_disk) return V::deny(kReasonWipeDisk);
  }
  if (c.name == "kill" && kills_every_process(args)) return V::deny(kReasonShutdown);
  // Both parts are required: a power verb with an ordinary unit passes, and so does a power target
  // with a verb outside the list.
  if (c.name == "systemctl" && one_of(c.sub_name(), kPowerVerbs) &&
      any_device([](const std::string& w) { return one_of(to_lower_ascii(w), kPowerTargets); })) {
    return V::deny(kReasonShutdown);
  }
  return std::nullopt;
}

// Three places can carry such a setting: environment assignments before the command, global
// options before the sub-command, and "git config" itself.
bool git_runs_program(const Located& c) {
  if (c.name != "git") return false;
  if (std::any_of(c.assignments.begin(), c.assignments.end(), [](const std::string& a) { return git_env_runs_program(a); })) {
    return true;
  }
  const auto& w = c.words;
  // The scan stops at the sub-command because "-c" means something else after it, as in "git
  // commit -c". std::min keeps the index within words if c.sub lies past the end.
  for (size_t i = c.program + 1; i < std::min(c.sub, w.size()); ++i) {
    std::string_view key;
    if ((w[i] == "-c" || w[i] == "--config-env") && i + 1 < w.size()) {
      key = w[i + 1];
    } else if (w[i].starts_with("--config-env=")) {
      key = std::string_view(w[i]).substr(13);
    } else if (w[i].starts_with("-c") && w[i].size() > 2) {
      key = std::string_view(w[i]).substr(2);
    }
    if (!key.empty() && git_key_runs_program(key)) return true;
  }
  if (c.sub_name() != "config") return false;
  // subspan(1) drops "config" itself; the span cannot be empty here because sub_name() has just
  // matched.
  const auto rest = c.from_sub().subspan(1);
  if (std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return one_of(a, kGitConfigReaders); })) return false;
  return std::any_of(rest.begin(), rest.end(), [](const std::string& a) { return git_key_runs_program(a); });
}

}  // namespace velmo::policy_detail
