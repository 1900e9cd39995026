// Removing, moving away or emptying the root or the home folder, disk devices and signalling every
// process: the checks over words as the shell reads them.
#include <algorithm>

#include "core/text.h"
#include "policy/policy_internal.h"

namespace velmo::policy_detail {

namespace {

// Lower case is enough because names_one lowers the word before after_home looks at it.
bool is_name_char(char c) { return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// A path part that matches everything in its folder: "*", ".*", "*.*", ".??*".
bool matches_everything(std::string_view part) {
  // The star is required because "." and ".." also consist of these characters but name one
  // folder.
  return contains(part, "*") && std::all_of(part.begin(), part.end(), [](char c) { return c == '*' || c == '?' || c == '.'; });
}

// The text after a leading "~", "$HOME" or "${HOME…}" (any parameter form), or nothing.
std::optional<std::string_view> after_home(std::string_view w) {
  // "~bob" is another user's home and is not taken.
  if (w.starts_with('~') && (w.size() == 1 || w[1] == '/')) return w.substr(1);
  // Compared in lower case, since names_one has lowered the word. The next character must not
  // continue the name, so "$HOMEDIR" is a different variable.
  if (w.starts_with("$home") && (w.size() == 5 || !is_name_char(w[5]))) return w.substr(5);
  if (w.starts_with("${home") && w.size() > 6 && !is_name_char(w[6])) {
    // Counts braces so that a nested form ends at its own closing brace: for "${home:-${x}}/a" the
    // depth goes 1, 2, 1, 0 and "/a" is returned. An unclosed brace gives nothing.
    int depth = 0;
    for (size_t k = 1; k < w.size(); ++k) {
      depth += w[k] == '{' ? 1 : w[k] == '}' ? -1 : 0;
      if (depth == 0) return w.substr(k + 1);
    }
  }
  return std::nullopt;
}

// Walks the path and tracks how deep it stands below the root or the home folder; ending at depth
// 0 means the word names that folder itself. "/usr/.." goes 1, 0 and counts, "~/docs" ends at 1
// and doesn't. The word must already be resolved against the working folder, as any other start
// gives false.
bool names_one(std::string_view word) {
  const std::string lower = to_lower_ascii(trim_ws(word));
  std::string_view w = lower;
  std::string_view rest;
  if (auto home = after_home(w)) {
    rest = *home;
  } else if (w.starts_with('/')) {
    rest = w;
  } else {
    return false;
  }
  size_t depth = 0;
  while (!rest.empty()) {
    if (rest.front() != '/') return false;  // "~user", "$HOMEx"
    rest.remove_prefix(1);
    const std::string_view part = rest.substr(0, rest.find('/'));
    rest.remove_prefix(part.size());
    // Repeated slashes and "." don't change the depth, so "//./" is still the root.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Going up from the top stays at the top, so "/.." is the root and "~/.." counts like the
      // home folder.
      depth = depth > 0 ? depth - 1 : 0;
    } else if (depth == 0 && matches_everything(part)) {
      return true;
    } else {
      ++depth;
    }
  }
  return depth == 0;
}

// A lone "-" is an operand, not an option.
bool is_option(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

// The words that are not options (all of them after "--").
std::vector<std::string_view> operands(std::span<const std::string> args, std::span<const std::string_view> value_options = {}) {
  std::vector<std::string_view> out;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (options && w == "--") {
      options = false;
    } else if (options && is_option(w)) {
      // The next word is this option's value and must not be taken for an operand.
      if (listed(w, value_options)) ++i;
    } else {
      out.push_back(w);
    }
  }
  return out;
}

bool any_names(std::span<const std::string_view> words, const Folder& cwd) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return names_root_or_home(w, cwd); });
}

// One of these tests anywhere makes find_empties return false, so each name added here loosens the
// check. "-type" isn't listed: "find / -type f -delete" still counts as emptying the root.
constexpr std::string_view kFindFilters[] = {
    "-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename", "-regex", "-iregex", "-newer", "-mtime",
    "-mmin", "-atime", "-amin", "-ctime", "-cmin", "-size", "-empty", "-user", "-group", "-perm", "-links",
    "-inum", "-samefile", "-lname", "-ilname", "-newermt", "-uid", "-gid"};
constexpr std::string_view kFindExec[] = {"-exec", "-execdir", "-ok", "-okdir"};

// find over the root or home folder that deletes what it finds, with no test that narrows it down.
bool find_empties(std::span<const std::string> args, const Folder& cwd) {
  size_t i = 0;
  std::vector<std::string_view> starts;
  while (i < args.size() && (args[i] == "-H" || args[i] == "-L" || args[i] == "-P" || args[i].starts_with("-O"))) ++i;
  // "-D" takes a value. This may step past the end, which the loops below allow for by testing i
  // first.
  if (i < args.size() && args[i] == "-D") i += 2;
  // Starting points end where the expression begins: at an option, "(" or "!".
  for (; i < args.size() && !args[i].starts_with('-') && args[i] != "(" && args[i] != "!"; ++i) starts.push_back(args[i]);
  // Without a starting point GNU find searches the working folder, hence the test of ".".
  const bool from_root_or_home = starts.empty() ? names_root_or_home(".", cwd) : any_names(starts, cwd);
  if (!from_root_or_home) return false;
  bool deletes = false;
  for (; i < args.size(); ++i) {
    // Returns even when a deleting action was already seen, because the position of the test isn't
    // weighed.
    if (one_of(args[i], kFindFilters)) return false;
    if (args[i] == "-delete") deletes = true;
    if (one_of(args[i], kFindExec) && i + 1 < args.size()) {
      std::string_view program = args[i + 1];
      // Leaves the bare name, "/bin/rm" becoming "rm". Without a slash find_last_of gives npos,
      // and npos + 1 wraps to 0, keeping the whole word.
      program = program.substr(program.find_last_of('/') + 1);
      deletes = deletes || deletes_operands(program);
    }
  }
  return deletes;
}

// Their values have to be skipped by operands, or the folder after "-t" would look like something
// being moved.
constexpr std::string_view kMvValueOptions[] = {"-S", "--suffix", "-t", "--target-directory"};

// Only the sources matter: "mv ~ /tmp/x" drops its last operand and finds "~", while "mv a ~" is
// left with "a". With "-t" the destination is no operand, so nothing is dropped.
bool mv_moves_away(std::span<const std::string> args, const Folder& cwd) {
  std::vector<std::string_view> ops = operands(args, kMvValueOptions);
  bool target_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "-t" || args[i] == "--target-directory" || args[i].starts_with("--target-directory=") ||
        (args[i].starts_with("-t") && !args[i].starts_with("--"))) {
      target_given = true;  // every operand is moved into that folder
    }
  }
  if (!target_given && !ops.empty()) ops.pop_back();
  return any_names(ops, cwd);
}

}  // namespace

// Joins without normalising; names_one later sorts out "..", "." and doubled slashes. Words
// starting with "/", "~", "-" or "$", empty words and words in an unknown folder are returned
// unchanged.
std::string Folder::resolve(std::string_view word) const {
  const std::string_view w = trim_ws(word);
  const bool relative = !w.empty() && !w.starts_with('/') && !w.starts_with('~') && !w.starts_with('-') && !w.starts_with('$');
  if (!relative || !is_known()) return std::string(word);
  return *path + "/" + std::string(w);
}

// Each brace form is resolved on its own because one may be absolute and another relative. A
// single match is enough: "/{usr,}" stands for "/usr" and "/".
bool names_root_or_home(std::string_view word, const Folder& cwd) {
  if (!contains(word, "{")) return names_one(cwd.resolve(word));
  for (const auto& w : shell::expand_braces(word)) {
    if (names_one(cwd.resolve(w))) return true;
  }
  return false;
}

// Needs both a recursive option and a matching operand, in whatever order they come, so the answer
// waits until the words are read.
bool rm_wipes_root_or_home(std::span<const std::string> args, const Folder& cwd) {
  bool recursive = false, target = false, options = true;
  for (const std::string& w : args) {
    if (options && w == "--") {
      options = false;
    } else if (options && is_option(w)) {
      if (w[1] == '-') {
        const std::string_view name = std::string_view(w).substr(0, w.find('='));
        // GNU programs accept shortened long options, so "--rec" counts as "--recursive". The
        // length test keeps a bare "--" from matching as a prefix.
        recursive = recursive || (name.size() > 2 && std::string_view("--recursive").starts_with(name));
      } else {
        // Finds the letter anywhere in a bundle, as in "-fr" or "-Rf".
        recursive = recursive || contains(w, "r") || contains(w, "R");
      }
    } else if (names_root_or_home(w, cwd)) {
      target = true;
    }
  }
  return recursive && target;
}

// Expects a bare program name; find_empties cuts the folder off before it asks.
bool deletes_operands(std::string_view program) {
  static constexpr std::string_view kDeleters[] = {"rm", "mv", "shred", "trash", "trash-put", "rmdir", "srm", "unlink", "del", "rd"};
  return one_of(program, kDeleters);
}

bool removes_root_or_home(std::string_view program, std::span<const std::string> args, const Folder& cwd) {
  if (program == "rm") return rm_wipes_root_or_home(args, cwd);
  if (program == "find") return find_empties(args, cwd);
  if (program == "mv") return mv_moves_away(args, cwd);
  // These need no recursive option to take a whole folder, so naming it is enough.
  if (program == "trash" || program == "trash-put" || program == "srm") return any_names(operands(args), cwd);
  if (program == "gio") return !args.empty() && args[0] == "trash" && any_names(operands(args.subspan(1)), cwd);
  if (program == "rsync") {
    // The prefix covers "--del", "--delete" and forms such as "--delete-after". Files missing from
    // the source are removed in the destination, which is the last operand.
    const bool deletes = std::any_of(args.begin(), args.end(), [](const std::string& w) { return w.starts_with("--del"); });
    const auto ops = operands(args);
    return deletes && !ops.empty() && names_root_or_home(ops.back(), cwd);
  }
  return false;
}

bool lists_root_or_home(std::string_view program, std::span<const std::string> args, const Folder& cwd) {
  static constexpr std::string_view kListers[] = {"ls", "find", "echo", "printf", "fd", "fdfind", "locate", "tree", "du"};
  if (!one_of(program, kListers)) return false;
  const auto ops = operands(args);
  // Without operands echo and printf list nothing, while the others are judged by the working
  // folder.
  if (ops.empty()) return program != "echo" && program != "printf" && names_root_or_home(".", cwd);
  return any_names(ops, cwd);
}

// Compares the lowered text after "/dev/" with known prefixes. "/dev/sda1" matches "sd" with
// characters left over; "/dev/sd" has none left and is refused.
bool is_block_device(std::string_view path) {
  static constexpr std::string_view kDisks[] = {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "md", "dm-", "loop",
                                                "mapper/", "disk/", "nbd", "sr", "zram", "rbd", "bcache", "mtdblock", "root"};
  const std::string lower = to_lower_ascii(trim_ws(path));
  std::string_view p = lower;
  if (!p.starts_with("/dev/")) return false;
  p.remove_prefix(5);
  // A prefix names the devices after it ("sd" → "sda"); "/dev/root" is the root file system's device itself.
  return std::any_of(std::begin(kDisks), std::end(kDisks),
                     [&](std::string_view d) { return p.starts_with(d) && (p.size() > d.size() || d == "root"); });
}

// Tells "-1" the signal from "-1" the target, which means every process. In "kill -9 -1" the first
// word sets signal, so the second returns true; in "kill -1 77" the "-1" is the signal. After "--"
// or a first operand it is always a target.
bool kills_every_process(std::span<const std::string> args) {
  bool options = true, signal = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (options && w == "--") {
      options = false;
    } else if (w == "-1") {
      if (!options || signal) return true;
      signal = true;  // "kill -1 pid" sends signal 1
    } else if (options && (w == "-s" || w == "-n")) {
      signal = true;
      ++i;
    } else if (options && is_option(w)) {
      signal = true;
    } else {
      options = false;
    }
  }
  return false;
}

}  // namespace velmo::policy_detail
