// Text that only mentions a command: what `echo` prints, the pattern `grep` looks for, a commit
// message. Such words are left out when the whole-text rules look at a command, so a search for
// "rm -rf /" is not a removal of the root. Also the names of refused programs and the listing forms
// of disk tools.
#include <unordered_set>

#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy_internal.h"

namespace velmo::policy_detail {

namespace {

constexpr std::string_view kPrinters[] = {"echo", "printf"};
constexpr std::string_view kSearchers[] = {"grep", "egrep", "fgrep", "zgrep", "rg", "ag", "ack"};
// git options whose value is a message or a search pattern.
constexpr std::string_view kGitTextOptions[] = {"-m", "--message", "-S", "-G", "--grep"};
// Extensions of scripts: "shutdown.sh" is a script, "shutdown.exe" and "mkfs.ext4" are the programs.
constexpr std::string_view kScriptExtensions[] = {"sh", "bash", "zsh", "py", "js", "mjs", "cjs", "ts", "pl", "rb",
                                                  "ps1", "bat", "cmd", "php", "lua", "txt", "md", "log"};
// At most this many different words are taken out of a text; past it the text is read whole.
constexpr size_t kMaxMentions = 16;

// Long options of grep and rg that take no value.
constexpr std::string_view kSearchSwitches[] = {
    "--recursive", "--line-number", "--ignore-case", "--fixed-strings", "--word-regexp", "--line-regexp", "--count",
    "--files-with-matches", "--files-without-match", "--hidden", "--no-ignore", "--invert-match", "--extended-regexp",
    "--perl-regexp", "--basic-regexp", "--only-matching", "--quiet", "--silent", "--no-messages", "--with-filename",
    "--no-filename", "--null", "--text", "--binary", "--follow", "--smart-case", "--case-sensitive", "--multiline",
    "--pcre2", "--vimgrep", "--json", "--no-heading", "--heading", "--column", "--trim", "--unrestricted"};

// An option word whose value may be the next word: a long option without "=" that is not a known
// switch, or short options ending in a letter that takes a value.
bool may_take_value(std::string_view option) {
  if (option.size() < 2 || option[0] != '-') return false;
  if (option.starts_with("--")) return !contains(option, "=") && !one_of(option, kSearchSwitches);
  return std::string_view("efmABCdDgtTjMEr").find(option.back()) != std::string_view::npos;
}

// The pattern of a search: the values of -e / --regexp, or else the first word that is no option.
// For each word of a command: where the text it only mentions begins in it, or kNotMentioned.
constexpr size_t kNotMentioned = static_cast<size_t>(-1);
using Marks = std::vector<size_t>;

void mark_pattern(std::span<const std::string> args, size_t base, Marks& out) {
  bool found = false;
  for (size_t j = 0; j < args.size(); ++j) {
    const std::string& a = args[j];
    if ((a == "-e" || a == "--regexp") && j + 1 < args.size()) {
      out[base + j + 1] = 0;
      found = true;
      ++j;
    } else if (a.starts_with("--regexp=") || (a.starts_with("-e") && a.size() > 2)) {
      out[base + j] = a.starts_with("--") ? 9 : 2;
      found = true;
    }
  }
  if (found) return;
  for (size_t j = 0; j < args.size(); ++j) {
    if (args[j] == "--") {
      if (j + 1 < args.size()) out[base + j + 1] = 0;
      return;
    }
    if (args[j].starts_with('-')) continue;
    if (j > 0 && may_take_value(args[j - 1])) continue;  // the option's value ("rg --pre cmd")
    out[base + j] = 0;
    return;
  }
}

void mark_git_text(const Located& c, Marks& out) {
  if (c.sub_name() == "grep") {
    mark_pattern(c.from_sub().subspan(1), c.sub + 1, out);
    return;
  }
  const auto& w = c.words;
  for (size_t j = c.sub; j < w.size(); ++j) {
    if (w[j] == "--") return;
    if (one_of(w[j], kGitTextOptions)) {
      if (j + 1 < w.size()) out[++j] = 0;
      continue;
    }
    const size_t eq = w[j].find('=');
    if (w[j].starts_with("--") && eq != std::string::npos && one_of(std::string_view(w[j]).substr(0, eq), kGitTextOptions)) {
      out[j] = eq + 1;
    } else if (w[j].size() > 2 && (w[j].starts_with("-m") || w[j].starts_with("-S") || w[j].starts_with("-G"))) {
      out[j] = 2;
    }
  }
}

// Which words of a command (by index into its words) only mention text. What a printer prints is
// only a mention while nothing reads it (no pipe, no file).
Marks mention_words(const Located& c, const std::vector<shell::Word>& lexed, bool output_used) {
  Marks out(c.words.size(), kNotMentioned);
  if (!c.has_program() || c.program >= lexed.size() || !lexed[c.program].fixed()) return out;
  if (one_of(c.name, kPrinters)) {
    if (output_used) return out;
    for (size_t j = c.program + 1; j < out.size(); ++j) out[j] = 0;
  } else if (one_of(c.name, kSearchers)) {
    mark_pattern(c.args(), c.program + 1, out);
  } else if (c.name == "git") {
    mark_git_text(c, out);
  }
  // A word the shell changes (an expansion, a substitution) is judged as it is written.
  for (size_t j = 0; j < out.size(); ++j) {
    if (j >= lexed.size() || !lexed[j].fixed()) out[j] = kNotMentioned;
  }
  return out;
}

// Replaces every occurrence of `piece` in `text` by blanks.
void blank_all(std::string& text, std::string_view piece) {
  if (piece.empty()) return;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) {
    std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(at), piece.size(), ' ');
  }
}

// The mention words of a script that matter to the whole-text rules (at most kMaxMentions; none
// when there are more, so the text is read whole).
std::vector<std::string> mentions_of(const shell::Script& script) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  const std::vector<bool> used = outputs_used(script);
  for (size_t i = 0; i < script.commands.size(); ++i) {
    const auto& cmd = script.commands[i];
    const Located c = locate(cmd.words);
    const Marks marks = mention_words(c, cmd.words, used[i]);
    for (size_t j = 0; j < marks.size(); ++j) {
      if (marks[j] == kNotMentioned || marks[j] >= c.words[j].size()) continue;
      const std::string lower = to_lower_unicode(std::string_view(c.words[j]).substr(marks[j]));
      if (lower.size() < 4 || (!contains(lower, "(") && !whole_text_verdict(lower))) continue;
      if (!seen.insert(lower).second) continue;
      if (out.size() == kMaxMentions) return {};
      out.push_back(lower);
    }
  }
  return out;
}

}  // namespace

std::vector<bool> outputs_used(const shell::Script& script) {
  // A printer inside a substitution hands its output to the command around it.
  std::vector<bool> used(script.commands.size(), !script.substitutions.empty());
  for (size_t i = 0; i < script.commands.size(); ++i) {
    const auto& cmd = script.commands[i];
    if (cmd.pipe_from != shell::kNoCommand && cmd.pipe_from < used.size()) used[cmd.pipe_from] = true;
    shell::Script alone;
    alone.commands.push_back(shell::Command{{}, cmd.redirects, shell::kNoCommand});
    if (writes_through_redirect(alone)) used[i] = true;
  }
  return used;
}

std::string judged_text(const Located& c, const std::vector<shell::Word>& lexed, bool output_used) {
  const Marks marks = mention_words(c, lexed, output_used);
  std::string out;
  for (size_t j = c.program; j < c.words.size(); ++j) {
    if (marks[j] != kNotMentioned) continue;
    if (!out.empty()) out.push_back(' ');
    out += c.words[j];
  }
  return out;
}

std::optional<std::string> without_mentions(std::string_view lower, const shell::Script& script) {
  if (script.too_deep) return std::nullopt;
  const std::vector<std::string> words = mentions_of(script);
  if (words.empty()) return std::nullopt;
  std::string out(lower);
  for (const std::string& w : words) {
    if (!contains(w, "'")) blank_all(out, "'" + w + "'");
    if (w.find_first_of("\"\\$`") == std::string::npos) blank_all(out, "\"" + w + "\"");
    blank_all(out, " " + w + " ");  // the shell's reading: words separated by one blank
  }
  return out;
}

bool is_refused_program(std::string_view program, std::string_view refused) {
  if (!program.starts_with(refused)) return false;
  const std::string_view rest = program.substr(refused.size());
  if (rest.empty()) return true;
  // "mkfs.ext4", "shutdown.com": the program itself under a longer name; "shutdown-dev.sh" and
  // "shutdown.sh" are scripts of their own.
  if (rest.front() != '.') return false;
  const std::string_view ext = rest.substr(1);
  return !ext.empty() && !one_of(ext, kScriptExtensions) &&
         std::all_of(ext.begin(), ext.end(), [](char ch) { return is_ascii_letter(ch) || (ch >= '0' && ch <= '9') || ch == '.'; });
}

std::optional<PolicyVerdict> disk_listing_verdict(const Located& c) {
  struct Listing {
    std::string_view program;
    std::initializer_list<std::string_view> lists;   // one of these must be given
    std::initializer_list<std::string_view> others;  // and nothing but these and devices
  };
  static const Listing kListings[] = {
      {"fdisk", {"-l", "--list"}, {}},
      {"sfdisk", {"-l", "--list", "-d", "--dump", "-J", "--json"}, {}},
      {"parted", {"-l", "--list", "print"}, {"-s", "--script", "-m", "--machine"}},
      {"gdisk", {"-l"}, {}},
      {"sgdisk", {"-p", "--print"}, {}},
  };
  if (!c.has_program()) return std::nullopt;
  const auto args = c.args();
  const auto in = [](std::string_view a, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), a) != set.end();
  };
  bool listing = false;
  if (c.name == "wipefs") {
    // Without -a or -o it only lists the signatures it finds.
    listing = std::none_of(args.begin(), args.end(), [](const std::string& a) {
      if (a.starts_with("--")) return a.starts_with("--a") || a.starts_with("--o") || a == "--";
      return a.size() > 1 && a[0] == '-' && a.find_first_of("ao") != std::string::npos;
    });
  }
  for (const auto& l : kListings) {
    if (c.name != l.program) continue;
    listing = std::any_of(args.begin(), args.end(), [&](const std::string& a) { return in(a, l.lists); }) &&
              std::all_of(args.begin(), args.end(), [&](const std::string& a) {
                return in(a, l.lists) || in(a, l.others) || (a.starts_with("/dev/") && a.size() > 5);
              });
  }
  if (!listing) return std::nullopt;
  return V::ask(kReasonDiskListing);
}

}  // namespace velmo::policy_detail
