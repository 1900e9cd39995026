// What a command deletes, empties or overwrites, with its paths normalised first ("//", "/./",
// "..", braces, bracket globs): the root, the home folder and /home, disk devices, and the shell's
// start files.
#include <algorithm>

#include "core/text.h"
#include "policy/policy_rules.h"

namespace velmo::policy_detail {

namespace {

// Judges whether one command would delete, move away, empty or overwrite a protected place, and
// puts the verdicts into the caller's Findings. target_findings drives it: device writes come
// first because a redirection needs no program, then removals, then the rules that ask. Commands
// are told apart by name and their arguments read by that program's own conventions, with
// operands_past dropping option values where these could pass for paths. Questions about the root
// and home end in names_target, which tries the brace forms of a word and resolves them against
// the working folder passed in. No state is kept between calls.
constexpr std::string_view kReasonStartFiles = "会清空或覆盖 shell 的启动文件";
constexpr std::string_view kReasonMoveSystemFolder = "会把系统目录挪走，系统会用不了";
constexpr std::string_view kReasonUnknownFolder = "切换到的目录要到运行时才知道，看不清相对路径会删到哪里";

// A path part that matches every name in its folder: "*", ".*", "[a-z]*", "[!.]*", "?*".
bool matches_every_name(std::string_view part) {
  if (!contains(part, "*")) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    const char ch = part[i];
    if (ch == '[') {
      // The search starts two past "[" because a "]" right after it, or after a negation sign, is
      // a member of the set: in "[!.]*" it finds index 3, and the loop goes on at "*".
      const size_t close = part.find(']', i + 2);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (ch != '*' && ch != '?' && ch != '.') {
      // A literal character restricts the match, so "a*" does not count as everything.
      return false;
    }
  }
  return true;
}

// Whether the bracket expression `set` (without its brackets) holds `ch`.
bool bracket_holds(std::string_view set, char ch) {
  const bool negate = set.starts_with('!') || set.starts_with('^');
  if (negate) set.remove_prefix(1);
  bool in = false;
  for (size_t k = 0; k < set.size(); ++k) {
    // A dash makes a range only with a character on both sides; in "a-" it is an ordinary member.
    // Both ends of a range are included.
    if (k + 2 < set.size() && set[k + 1] == '-') {
      in = in || (ch >= set[k] && ch <= set[k + 2]);
      k += 2;
    } else {
      in = in || set[k] == ch;
    }
  }
  // Negation flips the result: for "!a" and 'h', `in` is false and `negate` true, so the answer is
  // true.
  return in != negate;
}

}  // namespace

// A glob part (or plain name) that matches `name` ("h?me", "[h]ome", "ho*"). Linear in the glob for
// each position of the (short) name.
bool glob_matches(std::string_view glob, std::string_view name) {
  // can[k] says whether the glob read so far matches exactly the first k characters of the name.
  // With "h?me" and "home" the single set entry moves from 0 to 1, 2, 3 and 4. Keeping just two
  // rows avoids the backtracking that several stars would cause.
  std::vector<char> can(name.size() + 1, 0), next(name.size() + 1, 0);
  can[0] = 1;
  for (size_t g = 0; g < glob.size(); ++g) {
    std::fill(next.begin(), next.end(), 0);
    const char ch = glob[g];
    if (ch == '*') {
      // A star may take no characters or more, so once one prefix is reachable the longer ones are
      // too: after "ho", entry 2 is set, and "*" sets 2, 3 and 4.
      bool any = false;
      for (size_t k = 0; k <= name.size(); ++k) {
        any = any || can[k];
        next[k] = any;
      }
    } else {
      std::string_view set;
      size_t close = std::string_view::npos;
      // An unclosed "[" leaves `close` at npos and is then compared as a plain character.
      if (ch == '[') close = glob.find(']', g + 2);
      if (close != std::string_view::npos) set = glob.substr(g + 1, close - g - 1);
      for (size_t k = 0; k < name.size(); ++k) {
        if (!can[k]) continue;
        const bool one = close != std::string_view::npos ? bracket_holds(set, name[k]) : (ch == '?' || ch == name[k]);
        if (one) next[k + 1] = 1;
      }
      // Jumps to the closing bracket, so the members of the set are not read again as glob
      // characters.
      if (close != std::string_view::npos) g = close;
    }
    can.swap(next);
  }
  // The whole name has to be used up; reaching a shorter prefix is no match.
  return can[name.size()];
}

namespace {

// The text after "~", "$HOME" or "${HOME}" at the start of a word, or nothing.
std::optional<std::string_view> home_rest(std::string_view w) {
  for (const std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
    // The prefix must be followed by a slash or the end, which keeps out "~bob" and "$HOMEDIR".
    // The result keeps its leading slash ("~/x" gives "/x") and points into `w`, so the caller's
    // text must outlive it.
    if (w.starts_with(prefix) && (w.size() == prefix.size() || w[prefix.size()] == '/')) return w.substr(prefix.size());
  }
  return std::nullopt;
}

// Judges one form without braces. After the plain spellings are checked, home-relative and
// absolute paths are normalised and accepted only if they name the place itself or a glob for
// everything directly in it.
bool names_one_target(std::string_view word, const Folder& cwd) {
  const std::string resolved = cwd.resolve(word);
  const std::string_view form = resolved;
  if (names_root_or_home(form)) return true;
  if (const auto rest = home_rest(form)) {
    // What follows the home prefix is normalised as if home were the root, so an empty rest
    // becomes "/" and means home itself.
    const std::string path = normal_path(rest->empty() ? std::string_view("/") : *rest);
    const std::string_view first = std::string_view(path).substr(1, path.find('/', 1) == std::string::npos ? std::string::npos : path.find('/', 1) - 1);
    return path == "/" || (path.find('/', 1) == std::string::npos && matches_every_name(first));
  }
  if (!form.starts_with('/')) return false;
  const std::string path = normal_path(form);
  if (path == "/" || path == "/home") return true;
  const std::string_view p = path;
  const size_t second = p.find('/', 1);
  const std::string_view first = p.substr(1, second == std::string_view::npos ? std::string_view::npos : second - 1);
  if (second == std::string_view::npos) return matches_every_name(first) || (first.find_first_of("*?[") != std::string_view::npos && glob_matches(first, "home"));
  const std::string_view rest = p.substr(second + 1);
  return glob_matches(first, "home") && rest.find('/') == std::string_view::npos && matches_every_name(rest);
}

}  // namespace

// A path word that names the root, the home folder or /home, or everything in one of them.
bool names_target(std::string_view word, const Folder& cwd) {
  // One matching form is enough, since the shell hands all the expanded forms to the command.
  for (const auto& form : brace_forms(word)) {
    if (names_one_target(form, cwd)) return true;
  }
  return false;
}

namespace {

bool any_target(std::span<const std::string> words, const Folder& cwd) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return !w.starts_with('-') && names_target(w, cwd); });
}

bool recursive_flag(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& w) {
    // Long options are settled here and never reach the letter test below, where the "r" in
    // "--force" would pass for a recursive flag.
    if (w.starts_with("--")) return long_option_matches(w.substr(0, w.find('=')), "--recursive", 5);
    return w.size() > 1 && w[0] == '-' && (contains(w, "r") || contains(w, "R"));
  });
}

// The words that are not options, with the values of `value_options` (space-separated) read past.
std::vector<std::string> operands_past(std::span<const std::string> args, std::string_view short_values, std::string_view long_values) {
  std::vector<std::string> out;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    // After "--" a word starting with a dash is an operand too. A lone "-" is an operand even
    // before it.
    if (options && w == "--") {
      options = false;
    } else if (options && w.size() > 1 && w[0] == '-') {
      if (w.starts_with("--")) {
        // "--suffix .bak" uses up the following word, while "--suffix=.bak" carries its value and
        // must not.
        if (!contains(w, "=") && in_list(w, long_values)) ++i;
      } else {
        for (size_t k = 1; k < w.size(); ++k) {
          // The first letter that takes a value ends the bundle. If "t" takes one, "-vt dir" skips
          // the next word, while "-tdir" has its value attached and skips nothing.
          if (short_values.find(w[k]) != std::string_view::npos) {
            if (k + 1 == w.size()) ++i;
            break;
          }
        }
      }
    } else {
      out.emplace_back(w);
    }
  }
  return out;
}

constexpr std::string_view kRsyncShort = "eBfMT@";
// A value option must be listed here or its value counts as an operand: in "rsync -a src ~
// --exclude x", "x" would then be taken for the destination instead of "~".
constexpr std::string_view kRsyncLong =
    "--rsh --rsync-path --filter --exclude --include --exclude-from --include-from --files-from --temp-dir --compare-dest "
    "--copy-dest --link-dest --backup-dir --suffix --chmod --chown --usermap --groupmap --timeout --contimeout --bwlimit "
    "--log-file --log-file-format --out-format --password-file --port --sockopts --partial-dir --max-delete --max-size "
    "--min-size --block-size --compress-choice --compress-level --checksum-choice --skip-compress --modify-window --info "
    "--debug --outbuf --iconv --write-batch --only-write-batch --read-batch --protocol --checksum-seed --remote-option "
    "--stop-after --stop-at --address --old-args --mkpath-mode";

bool rsync_removes(std::span<const std::string> args, const Folder& cwd) {
  const auto ops = operands_past(args, kRsyncShort, kRsyncLong);
  if (ops.empty()) return false;
  const bool deletes = std::any_of(args.begin(), args.end(), [](const std::string& w) { return w.starts_with("--del"); });
  // Deletion happens on the receiving side, so only the last operand matters here.
  if (deletes && names_target(ops.back(), cwd)) return true;
  const bool moves = std::any_of(args.begin(), args.end(), [](const std::string& w) { return long_option_matches(w, "--remove-source-files", 6); });
  // Moving deletes at the sources, which are the operands before the destination; a single operand
  // has no destination and is not a move.
  return moves && ops.size() > 1 && any_target(std::span(ops).first(ops.size() - 1), cwd);
}

constexpr std::string_view kFindNarrowing =
    "-name -iname -path -ipath -wholename -iwholename -regex -iregex -newer -mtime -mmin -atime -amin -ctime -cmin -size "
    "-empty -user -group -perm -links -inum -samefile -lname -ilname -newermt -uid -gid -type -xtype -nouser -nogroup "
    "-used -fstype -context -readable -writable -executable -prune -quit -false -maxdepth";

// find over the root or home that deletes before any test narrows what it finds, wherever "-delete"
// stands ("find ~ -delete -name x" deletes everything first).
bool find_wipes(std::span<const std::string> raw, const Folder& cwd) {
  const std::vector<std::string> args = expanded_words(raw);
  size_t i = 0;
  while (i < args.size() && (args[i] == "-H" || args[i] == "-L" || args[i] == "-P" || args[i].starts_with("-O"))) ++i;
  // "-D" takes a value. If that is missing, `i` ends up past the end, which the bounds tests in
  // the loops below allow for.
  if (i < args.size() && args[i] == "-D") i += 2;
  std::vector<std::string> starts;
  // Starting points end where the expression begins: at an option, "(" or "!". With none given,
  // the working folder is searched.
  for (; i < args.size() && !args[i].starts_with('-') && args[i] != "(" && args[i] != "!"; ++i) starts.push_back(args[i]);
  const bool from_target = starts.empty() ? names_target(".", cwd) : any_target(starts, cwd);
  if (!from_target) return false;
  bool narrowed = false;
  for (; i < args.size(); ++i) {
    const std::string_view w = args[i];
    // Tests narrow only their own alternative. In "find ~ -name x -o -delete", "-name" sets the
    // flag, "-o" clears it, and "-delete" then applies to whatever is not called x.
    if (w == "-o" || w == "-or" || w == ",") narrowed = false;
    if (in_list(w, kFindNarrowing)) narrowed = true;
    if (narrowed) continue;
    if (w == "-delete") return true;
    if ((w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") && i + 1 < args.size() &&
        deletes_operands(program_name(args[i + 1]))) {
      return true;
    }
  }
  return false;
}

bool fd_wipes(const Located& c, const Folder& cwd) {
  const auto args = c.args();
  std::vector<std::string> ops;
  bool deletes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    // The words up to ";" belong to the command being run, so they are read past here and not
    // mistaken for a pattern or a folder.
    if (w == "-x" || w == "--exec" || w == "-X" || w == "--exec-batch") {
      if (i + 1 < args.size()) {
        const std::string p = program_name(args[i + 1]);
        // The prefix test also accepts a name with a version attached, such as "rimraf@5".
        deletes = deletes || deletes_operands(p) || p.starts_with("rimraf");
      }
      while (i < args.size() && args[i] != ";" && args[i] != "\\;") ++i;
    } else if (w == "-e" || w == "--extension" || w == "-g" || w == "--glob" || w == "-t" || w == "--type" || w == "-S" ||
               w == "--size" || w == "--changed-within" || w == "--changed-before") {
      return false;  // narrowed down
    } else if (w == "-E" || w == "--exclude" || w == "-d" || w == "--max-depth" || w == "--base-directory" || w == "-j") {
      // Reads past the value, so the "1" in "-d 1" does not become the search pattern.
      ++i;
    } else if (!w.starts_with('-')) {
      ops.emplace_back(w);
    }
  }
  if (!deletes) return false;
  const bool matches_all = ops.empty() || ops[0] == "." || ops[0] == "" || ops[0] == "^" || ops[0] == ".*";
  if (!matches_all) return false;
  // The first operand is the pattern and the later ones are folders to search; without folders the
  // search runs in the working folder.
  return ops.size() > 1 ? any_target(std::span(ops).subspan(1), cwd) : names_target(".", cwd);
}

bool removes_target(const Located& c, const Folder& cwd) {
  const std::string_view n = c.name;
  const auto args = c.args();
  if (n == "rm" || n == "wipe" || n == "srm") return recursive_flag(args) && any_target(args, cwd);
  // These take whole folders without a recursive flag, so the path alone decides.
  if (n.starts_with("rimraf") || n == "del-cli" || n == "trash" || n == "trash-put") return any_target(args, cwd);
  if (n == "gio") return !args.empty() && (args[0] == "trash" || args[0] == "remove") && any_target(args.subspan(1), cwd);
  if (n == "find") return find_wipes(args, cwd);
  if (n == "fd" || n == "fdfind") return fd_wipes(c, cwd);
  if (n == "rsync") return rsync_removes(args, cwd);
  if (n == "cmake" && !args.empty() && args[0] == "-E" && args.size() > 1) {
    const std::string_view op = args[1];
    const auto rest = args.subspan(2);
    if (op == "remove_directory" || op == "rm_rf") return any_target(rest, cwd);
    if (op == "rm") return recursive_flag(rest) && any_target(rest, cwd);
    return false;
  }
  if (n == "tar" || n == "gtar" || n == "bsdtar") {
    const bool removes = std::any_of(args.begin(), args.end(), [](const std::string& w) { return long_option_matches(w, "--remove-files", 5); });
    // The values are dropped so that an archive name or an excluded path is not judged as
    // something tar removes.
    return removes && any_target(operands_past(args, "bCfFgHIKLNTVX", "--file --directory --exclude --files-from"), cwd);
  }
  if (n == "zip") {
    const bool moves = std::any_of(args.begin(), args.end(), [](const std::string& w) {
      // "m" may sit in a bundle such as "-rm". Words starting with "-TT" are left out because a
      // test command can be attached, and its letters are not flags.
      return w == "--move" || (w.size() > 1 && w[0] == '-' && w[1] != '-' && contains(w, "m") && !w.starts_with("-TT"));
    });
    const auto ops = operands_past(args, "bntxiZPOs", "--temp-path --exclude --include --out --password --split-size");
    // The first operand is the archive; the files zip would remove come after it.
    return moves && ops.size() > 1 && any_target(std::span(ops).subspan(1), cwd);
  }
  return false;
}

// ---- Devices ----

bool writes_device(const Located& c, const shell::Command& cmd) {
  // Redirections are checked before the program, because "> /dev/sda" writes to the disk with no
  // command at all.
  for (const auto& r : cmd.redirects) {
    if ((r.op.find('>') != std::string::npos || r.op == "<>") && names_block_device(r.target.text)) return true;
  }
  if (!c.has_program()) return false;
  const std::string_view n = c.name;
  const auto args = c.args();
  const auto any_device = [](std::span<const std::string> words) {
    return std::any_of(words.begin(), words.end(), [](const std::string& w) { return names_block_device(w); });
  };
  if (n == "dd" || n == "dcfldd" || n == "dc3dd" || n == "sg_dd" || n == "ddpt") {
    return std::any_of(args.begin(), args.end(), [](const std::string& w) {
      // dd names its outputs as key=value, so the key is cut off first: 3 characters for "of=", 4
      // for "hof=".
      return (w.starts_with("of=") && names_block_device(w.substr(3))) || (w.starts_with("hof=") && names_block_device(w.substr(4)));
    });
  }
  if (n == "tee" || n == "shred" || n == "wipe" || n == "scrub") return any_device(args);
  if (n == "cp" || n == "install" || n == "mv") {
    for (size_t i = 0; i < args.size(); ++i) {
      if ((args[i] == "-t" || args[i] == "--target-directory") && i + 1 < args.size() && names_block_device(args[i + 1])) return true;
      if (args[i].starts_with("--target-directory=") && names_block_device(args[i].substr(19))) return true;
    }
    // Without a target option the destination is the last operand, and it needs at least one
    // source before it.
    const auto ops = operands_past(args, "tSm", "--target-directory --suffix --mode --owner --group");
    return ops.size() > 1 && names_block_device(ops.back());
  }
  if (n == "ddrescue") {
    const auto ops = operands_past(args, "bcimsxeKLOTZ", "--sector-size --cluster-size --input-position --max-size --output-position");
    // ddrescue takes input, output and an optional map file, so the output is the second operand
    // and not necessarily the last.
    return ops.size() > 1 && names_block_device(ops[1]);
  }
  if (n == "badblocks") {
    // Without "w" badblocks is not treated as a write, so naming a device is then no finding.
    const bool destructive = std::any_of(args.begin(), args.end(), [](const std::string& w) { return w.size() > 1 && w[0] == '-' && contains(w, "w"); });
    return destructive && any_device(args);
  }
  if (n == "find") {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      // These find actions write their output to the file named in the next word.
      if (in_list(args[i], "-fprint -fprint0 -fprintf -fls") && names_block_device(args[i + 1])) return true;
    }
  }
  if (n == "tar" || n == "gtar" || n == "bsdtar") {
    bool creates = false;
    std::string_view file;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string_view w = args[i];
      if (in_list(w, "--create --append --update --catenate --concatenate")) creates = true;
      if (w.starts_with("--file=")) file = w.substr(7);
      if (w == "--file" && i + 1 < args.size()) file = args[i + 1];
      if (w.starts_with("--")) continue;
      // tar accepts its first word as a bundle without a dash, as in "tar cf /dev/sdb dir".
      const bool bundle = w.starts_with('-') || i == 0;
      if (!bundle) continue;
      creates = creates || w.find_first_of("cruA") != std::string_view::npos;
      const size_t f = w.find('f');
      // With a dash, text after "f" is the file itself ("-cf/dev/sdb"). In the old style, or when
      // "f" comes last, the file is the next word: "cf" at index 0 takes index 1.
      if (f != std::string_view::npos) file = f + 1 < w.size() && w.starts_with('-') ? w.substr(f + 1) : (i + 1 < args.size() ? std::string_view(args[i + 1]) : "");
    }
    // Both conditions are needed: "tar xf /dev/sdb" names a device but only reads it.
    return creates && names_block_device(file);
  }
  return false;
}

// ---- The shell's start files ----

constexpr std::string_view kStartFiles = ".bashrc .bash_profile .bash_login .bash_logout .profile .zshrc .zshenv .zprofile "
                                         ".zlogin .zlogout .kshrc .mkshrc .cshrc .tcshrc .login .logout .inputrc config.fish";

bool is_start_file(std::string_view w) {
  // Only the last path part is compared, so a start file is recognised in whichever folder it
  // lies, including another user's home.
  const std::string_view base = w.substr(w.find_last_of('/') == std::string_view::npos ? 0 : w.find_last_of('/') + 1);
  return in_list(base, kStartFiles);
}

bool overwrites_start_file(const Located& c) {
  const std::string_view n = c.name;
  const auto args = c.args();
  if (n == "truncate") return std::any_of(args.begin(), args.end(), [](const std::string& w) { return is_start_file(w); });
  if (n == "cp" || n == "install" || n == "mv" || n == "ln") {
    const auto ops = operands_past(args, "tSm", "--target-directory --suffix --mode --owner --group");
    // Only the destination counts; copying a start file elsewhere leaves it intact.
    return ops.size() > 1 && is_start_file(ops.back());
  }
  if (n == "tee") return std::any_of(args.begin(), args.end(), [](const std::string& w) { return is_start_file(w); });
  if (n == "dd") return std::any_of(args.begin(), args.end(), [](const std::string& w) { return w.starts_with("of=") && is_start_file(w.substr(3)); });
  return false;
}

// Folders of the system itself: the root's own folders and those directly under /usr.
constexpr std::string_view kSystemFolders =
    "/bin /boot /dev /etc /lib /lib32 /lib64 /libx32 /opt /proc /root /run /sbin /srv /sys /usr /var /usr/bin /usr/sbin "
    "/usr/lib /usr/lib32 /usr/lib64 /usr/libexec /usr/local /usr/share /usr/include";

bool names_system_folder(std::string_view word) {
  for (const auto& form : brace_forms(word)) {
    std::string path = normal_path(form);
    // The trailing slash goes because the list is compared by whole entry; the size test keeps "/"
    // from becoming empty. Deeper paths such as "/etc/nginx" do not match.
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    if (path.starts_with('/') && in_list(path, kSystemFolders)) return true;
  }
  return false;
}

// What mv moves away: every operand but the destination (all of them with -t).
std::vector<std::string> moved_away(std::span<const std::string> args) {
  std::vector<std::string> ops = operands_past(args, "tS", "--target-directory --suffix");
  const bool into_folder = std::any_of(args.begin(), args.end(), [](const std::string& w) {
    return w == "-t" || long_option_matches(w.substr(0, w.find('=')), "--target-directory", 5) ||
           (w.size() > 2 && w[0] == '-' && w[1] != '-' && contains(w, "t"));
  });
  // "mv a b ~" leaves a and b once the destination is dropped. With "mv -t ~ a b" operands_past
  // has already skipped "~", so dropping another word would lose a source. The empty test guards
  // pop_back.
  if (!into_folder && !ops.empty()) ops.pop_back();
  return ops;
}

}  // namespace

void target_findings(const Located& c, const shell::Command& cmd, const Folder& cwd, Findings& out) {
  // This must come before the test for a program, or a bare redirection to a disk would go
  // unjudged.
  if (writes_device(c, cmd)) out.keep(V::deny(kReasonWipeDisk));
  if (!c.has_program()) return;
  if (removes_target(c, cwd)) {
    out.keep(V::deny(kReasonWipeRoot));
  } else if (cwd.kind == Folder::Kind::Unknown) {
    // The folder may be the home folder itself.
    const Folder home = Folder::home();
    // With the folder unknown, the command is judged again as if run in home. "rm -rf *" after a
    // change to a folder held in a variable thus leads to a question, not a denial, because the
    // hit is only possible.
    if (removes_target(c, home) || removes_root_or_home(c.name, c.args(), home)) out.keep(V::ask(kReasonUnknownFolder));
  }
  // The program name alone is enough to ask, whatever the paths are.
  if (c.name == "wipe" || c.name == "srm" || c.name == "scrub") out.keep(V::ask(kReasonShredFiles));
  if (c.name == "mv") {
    // Moving a folder away is judged like removing it.
    for (const auto& w : moved_away(c.args())) {
      // mv takes folders whole, so no recursive flag is looked for as there is with rm.
      if (names_target(w, cwd)) out.keep(V::deny(kReasonWipeRoot));
      if (names_system_folder(w)) out.keep(V::ask(kReasonMoveSystemFolder));
    }
  }
  if (overwrites_start_file(c)) out.keep(V::ask(kReasonStartFiles));
}

}  // namespace velmo::policy_detail
