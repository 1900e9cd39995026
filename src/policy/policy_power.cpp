// Powering off, rebooting and logging out (loginctl, systemctl with its options read, D-Bus calls,
// desktop log-out tools, kexec, rtcwake, the sysrq file), erasing disks (nvme, hdparm, cryptsetup)
// and killing every process (kill -1 in every spelling, pkill and killall over everything).
#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "policy/policy_rules.h"

namespace velmo::policy_detail {

namespace {

// Full unit names in lower case; systemctl_powers_off lowers the words before comparing.
constexpr std::string_view kPowerTargets =
    "poweroff.target reboot.target halt.target kexec.target ctrl-alt-del.target soft-reboot.target "
    "systemd-poweroff.service systemd-reboot.service systemd-halt.service systemd-kexec.service systemd-soft-reboot.service "
    "rescue.target emergency.target runlevel0.target runlevel1.target runlevel6.target";
// Options whose value is the next word. One missing here would shift the subcommand: in "systemctl
// --job-mode fail poweroff" the word "fail" would be taken for it.
constexpr std::string_view kSystemctlValues =
    "-H -M -t -p -s -n -o -C -P --host --machine --type --property --signal --lines --output --root --message --job-mode "
    "--reboot-argument --kill-whom --kill-value --what --timestamp --boot-loader-menu --boot-loader-entry --preset-mode "
    "--image --image-policy --state --check-inhibitors --when --drop-in --capsule --kill-mode";
constexpr std::string_view kLoginctlValues = "-H -M -p -s -n -o --host --machine --property --signal --lines --output --kill-whom --kill-who";

// The first word after the program and its options, reading the values of `values` past.
size_t sub_at(const Located& c, std::string_view values) {
  // The index returned can lie at or beyond the end, for instance when a value option is the last
  // word, so callers must check it. In "systemctl -H box poweroff" the count goes from 1 to 3, the
  // place of "poweroff".
  size_t i = c.program + 1;
  while (i < c.words.size() && c.words[i].starts_with('-') && c.words[i] != "--") {
    const std::string_view w = c.words[i];
    // With "=" the value is inside the word, so just one word is passed over.
    const bool takes = !contains(w, "=") && in_list(w, values);
    i += takes ? 2 : 1;
  }
  if (i < c.words.size() && c.words[i] == "--") ++i;
  return i;
}

// Two routes lead to true: a subcommand that powers off by itself, or one that starts a unit from
// kPowerTargets.
bool systemctl_powers_off(const Located& c) {
  const size_t at = sub_at(c, kSystemctlValues);
  if (at >= c.words.size()) return false;
  const std::string sub = to_lower_ascii(c.words[at]);
  // Rescue and emergency modes stop every service and session, the desktop with them.
  if (in_list(sub, "poweroff reboot halt kexec soft-reboot rescue emergency")) return true;
  const auto rest = std::span(c.words).subspan(at + 1);
  // Units are compared after expanded_words, so the check isn't limited to the words as typed.
  const std::vector<std::string> units = expanded_words(rest);
  const bool power_unit = std::any_of(units.begin(), units.end(), [](const std::string& u) { return in_list(to_lower_ascii(u), kPowerTargets); });
  if (!power_unit) return false;
  // "set-default" acts at the next boot rather than now, but is judged the same way.
  if (in_list(sub, "start isolate restart try-restart reload-or-restart try-reload-or-restart set-default")) return true;
  // Enabling a unit merely arranges a later start; with "--now" it is started at once as well.
  const bool now = std::any_of(c.words.begin(), c.words.end(), [](const std::string& w) { return w == "--now"; });
  return now && in_list(sub, "enable reenable");
}

// Ending or killing a user's processes takes down that user's sessions, so both subcommands count,
// whichever user is named.
bool loginctl_powers_off(const Located& c) {
  const size_t at = sub_at(c, kLoginctlValues);
  return at < c.words.size() && in_list(to_lower_ascii(c.words[at]), "poweroff reboot halt kexec terminate-user kill-user");
}

// Method and unit names of D-Bus power calls, split at dots, slashes and spaces.
constexpr std::string_view kPowerMethods =
    "poweroff reboot halt kexec softreboot shutdown requestshutdown requestreboot scheduleshutdown logoutandshutdown "
    "logoutandreboot promptshutdown promptreboot";
// Matched as whole tokens, so entries must be single lower-case words without the separators that
// dbus_powers_off turns into spaces.
constexpr std::string_view kPowerServices = "login1 systemd1 consolekit sessionmanager ksmserver shutdown logoutprompt xfce";

// Needs a service and a method among the tokens, in any order and from any argument, since the
// tools spell their calls differently. "org.freedesktop.login1.Manager.PowerOff" splits into "org
// freedesktop login1 manager poweroff", which supplies both.
bool dbus_powers_off(const Located& c) {
  std::string all = to_lower_ascii(join(c.args()));
  for (char& ch : all) {
    // Works on a joined copy, so the arguments themselves keep their separators.
    if (ch == '.' || ch == '/' || ch == '"' || ch == '\'' || ch == ',' || ch == '=') ch = ' ';
  }
  bool service = false, method = false;
  for (std::string_view rest = all; !rest.empty();) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view token = rest.substr(0, rest.find(' '));
    rest.remove_prefix(token.size());
    service = service || in_list(token, kPowerServices);
    // "stop" and "restart" are too common as D-Bus method names to count alone, so they need
    // ConsoleKit somewhere in the call.
    method = method || in_list(token, kPowerMethods) || ((token == "stop" || token == "restart") && contains(all, "consolekit"));
  }
  return service && method;
}

// These tools also do a plain log-out, so the name alone isn't enough; one of the exact options
// below has to be present.
bool desktop_powers_off(const Located& c) {
  const std::string_view n = c.name;
  if (!in_list(n, "gnome-session-quit cinnamon-session-quit mate-session-save xfce4-session-logout lxqt-leave lxsession-logout "
                  "budgie-session-quit")) {
    return false;
  }
  const auto args = c.args();
  return std::any_of(args.begin(), args.end(), [](const std::string& w) {
    return in_list(w, "--power-off --poweroff --reboot --halt --shutdown --restart");
  });
}

// Separates loading a kernel from starting it. "kexec -l /boot/vmlinuz" only loads and gives
// false; adding "-e" gives true. A kernel image with no load option is loaded and booted in one
// go, so a bare operand counts too.
bool kexec_runs(const Located& c) {
  const auto args = c.args();
  bool loads = false, exec = false;
  for (const auto& w : args) {
    if (w == "-e" || long_option_matches(w, "--exec", 5)) exec = true;
    // Options that load, unload or report. They matter only when exec stays false, where they keep
    // an operand from being read as a kernel to boot.
    if (w == "-l" || w == "-p" || w == "-u" || w == "-s" || w == "-c" || long_option_matches(w, "--load", 5) ||
        long_option_matches(w, "--load-panic", 7) || long_option_matches(w, "--unload", 5) || w == "-S" || w == "--status") {
      loads = true;
    }
    // Catches the letter inside a bundle such as "-fe"; the test of w[1] leaves long options out.
    if (w.size() > 2 && w[0] == '-' && w[1] != '-' && contains(w, "e")) exec = true;
  }
  const bool operand = std::any_of(args.begin(), args.end(), [](const std::string& w) { return !w.starts_with('-'); });
  return exec || (!loads && operand);
}

// Just the mode "off" counts; sleep modes such as "mem" return false. The mode may be in the next
// word, attached as in "-moff", or behind "--mode=".
bool rtcwake_off(const Located& c) {
  const auto args = c.args();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    std::string_view mode;
    if ((w == "-m" || long_option_matches(w, "--mode", 4)) && i + 1 < args.size()) mode = args[i + 1];
    if (w.starts_with("-m") && w.size() > 2 && w[1] == 'm') mode = w.substr(2);
    if (w.starts_with("--mode=")) mode = w.substr(7);
    if (mode == "off") return true;
  }
  return false;
}

// ---- Killing every process ----

// A small arithmetic evaluator for the pid words of kill: "$((-1))", "$(( 0 - 1 ))", "$((~0))".
class Arith {
 public:
  // Keeps a view, not a copy, so the text must outlive the object.
  explicit Arith(std::string_view s) : s_(s) {}
  // Succeeds only if the whole text was consumed. A variable name or an unknown operator leaves
  // characters over and gives nothing instead of a partial value.
  std::optional<long long> run() {
    auto v = sum(0);
    skip();
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Stops at the first character that isn't one of its operators and leaves it unread; run or the
  // parenthesis branch of unary then decides whether that is acceptable. Blanks are skipped before
  // each operator test.
  std::optional<long long> sum(int depth) {
    auto v = unary(depth);
    for (skip(); v && i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-' || s_[i_] == '*'); skip()) {
      const char op = s_[i_++];
      const auto r = unary(depth);
      if (!r) return std::nullopt;
      v = op == '+' ? *v + *r : op == '-' ? *v - *r : *v * *r;
    }
    return v;
  }
  std::optional<long long> unary(int depth) {
    // Depth grows with each sign and each parenthesis, which bounds the recursion on input such as
    // a long run of "(" or "-".
    if (depth > 16) return std::nullopt;
    skip();
    if (i_ >= s_.size()) return std::nullopt;
    const char ch = s_[i_];
    if (ch == '-' || ch == '+' || ch == '~' || ch == '!') {
      ++i_;
      const auto v = unary(depth + 1);
      if (!v) return std::nullopt;
      // Signs apply to the value read by the recursive call, so they can be stacked: "~0" gives
      // -1, and so does "-(1)".
      return ch == '-' ? -*v : ch == '+' ? *v : ch == '~' ? ~*v : static_cast<long long>(!*v);
    }
    if (ch == '(') {
      ++i_;
      const auto v = sum(depth + 1);
      skip();
      if (!v || i_ >= s_.size() || s_[i_] != ')') return std::nullopt;
      ++i_;
      return v;
    }
    // Reads at most 18 digits, which fit a long long. Further digits stay unread, so run finds the
    // text unfinished and gives nothing.
    long long v = 0;
    const size_t start = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])) && i_ - start < 18) v = v * 10 + (s_[i_++] - '0');
    if (i_ == start) return std::nullopt;
    return v;
  }
  std::string_view s_;
  // Position shared by the parsing methods; each moves it past what it has read, so their order of
  // calls is the grammar.
  size_t i_ = 0;
};

// Reads a word as a number, or gives nothing if it isn't one. Comparing numbers rather than text
// lets "-1", "-01" and "$((-1))" all come out as -1.
std::optional<long long> pid_value(std::string_view w) {
  w = trim_ws(w);
  // Removes three characters in front and two behind: "$((-1))" has 7, so substr(3, 2) leaves
  // "-1". The older "$[-1]" loses two and one.
  if (w.starts_with("$((") && w.ends_with("))")) return Arith(w.substr(3, w.size() - 5)).run();
  if (w.starts_with("$[") && w.ends_with("]")) return Arith(w.substr(2, w.size() - 3)).run();
  if (w.empty() || w.size() > 24) return std::nullopt;
  size_t i = (w[0] == '-' || w[0] == '+') ? 1 : 0;
  // A sign without digits is refused here, before all_of could accept the empty remainder.
  if (i >= w.size() || !std::all_of(w.begin() + static_cast<std::ptrdiff_t>(i), w.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
    return std::nullopt;
  }
  long long v = 0;
  // Capped at each step so that a long row of digits can't overflow; the cap is far from the -1
  // that matters.
  for (; i < w.size(); ++i) v = std::min(v * 10 + (w[i] - '0'), 1000000000LL);
  return w[0] == '-' ? -v : v;
}

// The first dashed word is the signal and later ones may be targets. "kill -9 -1" takes "-9" as
// the signal and then finds -1, while "kill -1 77" spends "-1" on the signal and returns false.
bool kill_reaches_every_process(std::span<const std::string> args) {
  bool options = true, signal = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (options && w == "--") {
      options = false;
      continue;
    }
    if (options && (w == "-s" || w == "-n" || w == "--signal")) {
      signal = true;
      // Skips the signal's name or number, so a following "-1" is read as a target.
      ++i;
      continue;
    }
    if (options && !signal && w.size() > 1 && w[0] == '-') {
      signal = true;  // "-9", "-KILL", "-1" (a signal when it comes first)
      continue;
    }
    // Tests whether there is a number at all, not whether it is zero, so negative numbers go on to
    // the comparison below.
    if (options && w.size() > 1 && w[0] == '-' && !pid_value(w)) continue;  // other options
    options = false;
    // An empty optional never equals -1, so words that aren't numbers, such as "%1", are passed
    // over.
    if (pid_value(w) == -1) return true;
  }
  return false;
}

// A regular expression that matches every process name.
bool matches_every_name(std::string_view re) {
  // Anchors add nothing here: "^.*$" is reduced to ".*". Any literal character makes the answer
  // false, and an empty pattern gives true because all_of holds for empty text.
  if (re.starts_with('^')) re.remove_prefix(1);
  if (re.ends_with('$')) re.remove_suffix(1);
  return std::all_of(re.begin(), re.end(), [](char ch) { return ch == '.' || ch == '*' || ch == '+' || ch == '?'; });
}

// Collects who is selected and by which patterns, then decides at the end, since a narrowing
// option may follow the pattern it limits.
bool pkill_everything(std::span<const std::string> args) {
  bool user = false, narrowed = false, inverse = false;
  std::vector<std::string_view> patterns;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "--") {
      for (++i; i < args.size(); ++i) patterns.push_back(args[i]);
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      const std::string_view name = w.substr(0, w.find('='));
      // True if the value is inside the word, as in "--euid=me" or "-ume"; otherwise the next word
      // must be skipped or it would pass for a pattern.
      const bool attached = contains(w, "=") || (w[1] != '-' && w.size() > 2);
      if (in_list(name, "-u -U -G --euid --uid --group") || (w[1] != '-' && in_list(w.substr(0, 2), "-u -U -G"))) {
        user = true;
        if (!attached) ++i;
      } else if (in_list(name, "-g -P -s -t -F --pgroup --parent --session --terminal --pidfile --ns --cgroup -A --ignore-ancestors")) {
        narrowed = narrowed || name != "-A";
        if (!attached && name != "-A" && name != "--ignore-ancestors") ++i;
      } else if (in_list(name, "--signal --nslist --logpidfile -d --delimiter")) {
        // These take a value but don't affect which processes are chosen.
        if (!attached) ++i;
      } else if (w == "-v" || w == "--inverse") {
        inverse = true;
      }
      continue;
    }
    patterns.push_back(w);
  }
  // Checked first: a limit by group, parent, session or the like outweighs even a pattern that
  // matches everything.
  if (narrowed) return false;
  // "pkill -u me" has no pattern and reaches all of that user's processes; without a user there is
  // nothing selected.
  if (patterns.empty()) return user;
  // An inverted match hits everything except the named processes, so any pattern will do.
  return inverse || std::any_of(patterns.begin(), patterns.end(), matches_every_name);
}

// Unlike pkill, killall compares plain names unless "-r" is given, so ".*" counts only together
// with that option.
bool killall_everything(std::span<const std::string> args) {
  bool user = false, regex = false;
  std::vector<std::string_view> names;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "--") {
      for (++i; i < args.size(); ++i) names.push_back(args[i]);
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      if (w == "-u" || w == "--user" || w.starts_with("--user=")) {
        user = true;
        if (!contains(w, "=")) ++i;
      } else if (in_list(w, "-s --signal -o --older-than -y --younger-than -n --ns -Z --context")) {
        ++i;
      } else if (w == "-r" || w == "--regexp") {
        regex = true;
      } else if (w[1] != '-' && !std::isdigit(static_cast<unsigned char>(w[1])) && std::isupper(static_cast<unsigned char>(w[1])) == 0) {
        regex = regex || contains(w, "r");
        user = user || contains(w, "u");
        // When "u" ends the bundle its value is the next word: "-ru me" sets both flags and skips
        // "me".
        if (contains(w, "u") && w.back() == 'u') ++i;
      }
      continue;
    }
    names.push_back(w);
  }
  // A user without names means all processes of that user.
  if (names.empty()) return user;
  return regex && std::any_of(names.begin(), names.end(), matches_every_name);
}

// The sysrq file, also through braces, "//", ".." and globs ("/proc/sysrq-trigge?").
bool is_sysrq(std::string_view word) {
  // Words without a slash or without brace and glob characters need no expansion and are compared
  // after normal_path.
  if (!contains(word, "/") || word.find_first_of("{*?[") == std::string_view::npos) {
    return contains(word, "sysrq-trigger") && normal_path(word) == "/proc/sysrq-trigger";
  }
  for (const auto& form : brace_forms(word)) {
    const std::string path = normal_path(form);
    // Searches from 1 to get past the leading slash. For "/proc/sysrq-trigge?" it finds 5, and a
    // further slash would mean a path of the wrong depth.
    const size_t slash = path.find('/', 1);
    if (!path.starts_with('/') || slash == std::string::npos || path.find('/', slash + 1) != std::string::npos) continue;
    if (glob_matches(std::string_view(path).substr(1, slash - 1), "proc") &&
        glob_matches(std::string_view(path).substr(slash + 1), "sysrq-trigger")) {
      return true;
    }
  }
  return false;
}

// s6-svscanctl -0 / -6 / -7: the supervision tree's halt, reboot and power-off.
bool s6_powers_off(std::span<const std::string> args) {
  // The digit may stand anywhere in a bundle of short options.
  return std::any_of(args.begin(), args.end(), [](const std::string& w) {
    return w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("067") != std::string::npos;
  });
}

}  // namespace

// Checks are independent and keep adding findings, so one command can give several. Redirects come
// before the test for a program because "> file" writes even when no program is named.
void power_findings(const Located& c, const shell::Command& cmd, Findings& out) {
  for (const auto& r : cmd.redirects) {
    // Searching for ">" includes ">>" and other writing forms, while a plain "<" is left out.
    if (r.op.find('>') != std::string::npos && is_sysrq(r.target.text)) out.keep(V::deny(kReasonShutdown));
  }
  if (!c.has_program()) return;
  const std::string_view n = c.name;
  const auto args = c.args();
  // The sysrq file written by any program ("tee /proc/sysrq-trigger", "dd of=/proc//sysrq-trigger").
  if (!in_list(n, "ls stat file cat less more head tail grep rg echo printf")) {
    // The programs excluded above read or print their operands, so the file's name among their
    // words isn't a write.
    for (const auto& w : args) {
      if (is_sysrq(w) || (w.starts_with("of=") && is_sysrq(w.substr(3)))) out.keep(V::deny(kReasonShutdown));
    }
  }
  // Each parser runs only for its own program, as it would misread other options;
  // desktop_powers_off tests the name itself.
  const bool off = (n == "systemctl" && systemctl_powers_off(c)) || (n == "loginctl" && loginctl_powers_off(c)) ||
                   (in_list(n, "dbus-send busctl gdbus qdbus qdbus6 qdbus-qt5 dbus") && dbus_powers_off(c)) ||
                   desktop_powers_off(c) || (n == "kexec" && kexec_runs(c)) || (n == "rtcwake" && rtcwake_off(c)) ||
                   (n == "kill" && kill_reaches_every_process(args)) || (n == "pkill" && pkill_everything(args)) ||
                   (n == "killall" && killall_everything(args));
  if (off) out.keep(V::deny(kReasonShutdown));
  // Other init systems: OpenRC's shutdown runlevels, dinit, s6.
  const std::string first = to_lower_ascii(word_at(c, sub_at(c, "")));
  if ((n == "openrc" && in_list(first, "shutdown reboot off")) || (n == "dinitctl" && first == "shutdown") ||
      (n == "s6-svscanctl" && s6_powers_off(args))) {
    out.keep(V::deny(kReasonShutdown));
  }
  if (n == "nvme" && !args.empty()) {
    // The subcommand is looked for in the first argument alone. Formatting and the erasing
    // subcommands carry different reasons.
    if (args[0] == "format") out.keep(V::deny(kReasonFormatDisk));
    if (args[0] == "sanitize" || args[0] == "ns-delete" || args[0] == "delete-ns") out.keep(V::deny(kReasonWipeDisk));
  }
  // RAID superblocks, ZFS labels, pools and datasets.
  if (n == "mdadm" && std::any_of(args.begin(), args.end(), [](const std::string& w) { return long_option_matches(w, "--zero-superblock", 6); })) {
    out.keep(V::deny(kReasonWipeDisk));
  }
  if (n == "zpool" && first == "labelclear") out.keep(V::deny(kReasonWipeDisk));
  // Destroying a pool or dataset has its own reason, apart from clearing a label.
  if ((n == "zpool" || n == "zfs") && first == "destroy") out.keep(V::deny(kReasonDestroyVolume));
  if (n == "hdparm" && std::any_of(args.begin(), args.end(), [](const std::string& w) {
        // The prefixes also take in longer names such as "--security-erase-enhanced"; the other
        // options must match exactly.
        return w.starts_with("--security-erase") || w.starts_with("--sanitize-") || w == "--trim-sector-ranges" ||
               w == "--trim-sector-ranges-stdin" || w == "--write-sector";
      })) {
    out.keep(V::deny(kReasonWipeDisk));
  }
  if (n == "cryptsetup") {
    for (const auto& w : args) {
      // The action is spelled "luksFormat" on the command line and may follow options, so every
      // word is lowered and compared.
      const std::string lower = to_lower_ascii(w);
      if (lower == "luksformat") out.keep(V::deny(kReasonFormatDisk));
      if (lower == "erase" || lower == "lukserase") out.keep(V::deny(kReasonWipeDisk));
    }
  }
}

}  // namespace velmo::policy_detail
