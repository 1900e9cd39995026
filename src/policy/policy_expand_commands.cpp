// What a text's commands assign, and the commands they form once their words are evaluated.
#include <fnmatch.h>

#include "core/text.h"
#include "policy/policy_expand.h"

namespace velmo::policy_detail {

namespace {

// A variable with more possible values than this keeps the first eight; set_values does the
// trimming.
constexpr size_t kMaxValues = 8;
// Shared limit for the forms of one braced word, the lines built side by side in
// candidate_commands and the matches gathered by refused_names_matching.
constexpr size_t kMaxCandidates = 16;
// Applied twice: assign checks the value as written before expanding it, and set_values checks the
// summed bytes of all elements of one evaluated value.
constexpr size_t kMaxLength = 4096;
constexpr size_t kMaxBraceWord = 256;
constexpr size_t kMaxFields = 4096;  // words of one command formed
constexpr std::string_view kDeclarers[] = {"declare", "typeset", "local", "export", "readonly"};
// Programs that refuse or run what they are given, besides the refusal tables' own.
constexpr std::string_view kAlsoMatched[] = {"rm", "kill", "dd", "shred", "mv", "find", "truncate", "systemctl",
                                             "loginctl", "eval", "source"};

// Looks at the characters alone and knows nothing of quoting, so a caller holding a shell word has
// to check that it is unquoted as well.
bool has_glob_chars(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// ASCII letters, digits and underscore, not starting with a digit: "_a1" passes, "1a" and the
// empty string do not. Anything else before an '=' makes assign take its forgetting path.
bool is_name(std::string_view s) {
  if (s.empty() || !(s[0] == '_' || is_ascii_letter(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '_' || is_ascii_letter(c) || (c >= '0' && c <= '9'); });
}

// No values means unset, but one value with no elements is kept: "a=()" leaves an empty array, not
// an unknown name. A single value that is too long forgets the whole name, since keeping only the
// others would present an incomplete set as all it can be. Trimming to eight comes first, so the
// length of a ninth value has no effect.
void set_values(ShellState& st, const std::string& name, Values values) {
  if (values.empty()) {
    st.erase(name);
    return;
  }
  if (values.size() > kMaxValues) values.resize(kMaxValues);
  for (const auto& v : values) {
    size_t total = 0;
    for (const auto& e : v) total += e.size();
    if (total > kMaxLength) {
      st.erase(name);
      return;
    }
  }
  st.set(name, std::move(values));
}

// "name=value" or "name=(a b c)" as written; anything else (name+=…, name[i]=…) forgets the name.
void assign(ShellState& st, std::string_view raw, const Folder& cwd) {
  const size_t eq = raw.find('=');
  // "export PATH" assigns nothing, so whatever value the name has stays.
  if (eq == std::string_view::npos) return;
  const std::string name(raw.substr(0, eq));
  if (!is_name(name)) {
    // "a+=x" gives "a+" and "a[2]=x" gives "a[2]"; both are cut back to "a", whose old value no
    // longer holds after the command.
    const size_t cut = name.find_first_of("[+");
    if (cut != std::string::npos) st.erase(name.substr(0, cut));
    return;
  }
  const std::string_view value = raw.substr(eq + 1);
  // Tested before expansion, so the work spent on one value is bounded as well as its result.
  if (value.size() > kMaxLength) return st.erase(name), void();
  // An array literal: the text between the parentheses is lexed like a command, and the words of
  // every command found there become elements in order. An element such as $x may add several
  // fields, or none.
  if (value.starts_with('(') && value.ends_with(')')) {
    std::vector<std::string> elements;
    for (const auto& c : shell::lex(value.substr(1, value.size() - 2)).commands) {
      for (const auto& w : c.words) {
        const Expanded e = expand_fields(st, w.raw, cwd);
        // An element with several possible outcomes would need one array per combination; the name
        // is forgotten instead.
        if (e.ways.size() != 1) return st.erase(name), void();
        elements.insert(elements.end(), e.ways[0].begin(), e.ways[0].end());
      }
    }
    set_values(st, name, {elements});
    return;
  }
  std::vector<std::vector<std::string>> values;
  // Each way the text may come out is a separate possible value holding one element, because an
  // assignment does not split its value into fields.
  for (auto& v : expand_value(st, value, cwd)) values.push_back({std::move(v)});
  set_values(st, name, std::move(values));
}

// The words of `cmd` after its program, each as its possible fields; nothing when one is a glob.
std::optional<std::vector<std::string>> fixed_fields(const ShellState& st, const shell::Command& cmd, size_t from, const Folder& cwd) {
  std::vector<std::string> out;
  for (size_t k = from; k < cmd.words.size(); ++k) {
    const auto& w = cmd.words[k];
    // File names come from the disk, not from the text, so one glob makes the whole list unknown.
    if (w.globs) return std::nullopt;
    if (w.fixed()) {
      out.push_back(w.text);
      continue;
    }
    const Expanded e = expand_fields(st, w.raw, cwd);
    // All or nothing: a word with two outcomes, or one still in its written form, would put a
    // wrong item among the fields, and the callers store the result as the only value.
    if (e.ways.size() != 1 || !e.resolved) return std::nullopt;
    out.insert(out.end(), e.ways[0].begin(), e.ways[0].end());
  }
  return out;
}

// `for name in words`: each word a possible value.
void for_loop(ShellState& st, const shell::Command& cmd, const Folder& cwd) {
  if (cmd.words.size() < 2) return;
  const std::string& name = cmd.words[1].text;
  // Without "in" the loop runs over the positional parameters; the name is forgotten rather than
  // left with its value from before the loop.
  if (cmd.words.size() < 3 || cmd.words[2].text != "in") return st.erase(name), void();
  std::vector<std::vector<std::string>> values;
  for (size_t k = 3; k < cmd.words.size(); ++k) {
    const auto& w = cmd.words[k];
    if (w.globs) return st.erase(name), void();  // file names: not the text's own
    // Iterations are not followed one by one. With l holding "b c", "for x in a $l" gives x the
    // possible values a, b and c at once, and a later command using $x is formed for each of them.
    const Expanded e = w.fixed() ? Expanded{{{w.text}}, false} : expand_fields(st, w.raw, cwd);
    for (const auto& way : e.ways) {
      for (const auto& f : way) values.push_back({f});
    }
  }
  set_values(st, name, std::move(values));
}

// `read [options] names… <<< text`.
void read_line(ShellState& st, const shell::Command& cmd, const Located& c, const Folder& cwd) {
  const auto args = c.args();
  std::vector<std::string> names;
  std::string array;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-') {
      const char last = a.back();
      // The last letter of an option group decides whether the next argument is its value: "-ra
      // arr" ends in 'a', so arr is the array, while "-n1" ends in '1' and carries its value
      // itself. Without the skip that value would be taken for a variable name.
      if (std::string_view("adinNptu").find(last) != std::string_view::npos && i + 1 < args.size()) {
        if (last == 'a') array = args[i + 1];
        ++i;
      }
      continue;
    }
    names.push_back(a);
  }
  std::optional<std::string> line;
  for (const auto& r : cmd.redirects) {
    if (r.op != "<<<") continue;
    // A literal body is used as it stands; otherwise the target is expanded and counts only when
    // it can come out in exactly one way.
    if (r.literal) {
      line = r.body;
    } else if (const auto v = expand_value(st, r.target.raw, cwd); v.size() == 1) {
      line = v[0];
    }
  }
  // The input comes from somewhere the text does not show, so the names are forgotten; their
  // earlier values would be stale after the read.
  if (!line) {
    for (const auto& n : names) st.erase(n);
    if (!array.empty()) st.erase(array);
    return;
  }
  const shell::Script words = shell::lex(*line);
  std::vector<std::string> fields;
  for (const auto& w : words.commands.empty() ? std::vector<shell::Word>{} : words.commands[0].words) fields.push_back(w.raw);
  // With -a the whole list of fields becomes the elements of one array value.
  if (!array.empty()) set_values(st, array, {fields});
  // The shell puts the line in REPLY when read is given no name.
  if (names.empty()) names.push_back("REPLY");
  for (size_t k = 0; k < names.size(); ++k) {
    std::string v;
    // The last name takes all remaining fields: "read a b <<< 'x y z'" sets a to "x" and b to "y
    // z". Names beyond the fields get an empty string, which is a known value and not an unset
    // one.
    if (k + 1 == names.size()) {
      for (size_t m = k; m < fields.size(); ++m) v += (m > k ? " " : "") + fields[m];
    } else if (k < fields.size()) {
      v = fields[k];
    }
    set_values(st, names[k], {{v}});
  }
}

}  // namespace

// Must be called in the order the commands stand, because each value is expanded with what the
// state holds at that moment. Assignments before the program are recorded first, then the
// program's name picks the builtin to follow. Where a builtin sets a name to something that cannot
// be worked out, the name is erased, so that later commands do not use an outdated value.
void track_command(ShellState& st, const shell::Command& cmd, const Folder& cwd) {
  const Located c = locate(cmd.words);
  for (size_t k = 0; k < std::min(c.program, cmd.words.size()); ++k) {
    // Runner options such as "--chdir=/x" also hold an '=' but assign nothing.
    if (cmd.words[k].raw.find('=') != std::string::npos && !cmd.words[k].raw.starts_with('-')) assign(st, cmd.words[k].raw, cwd);
  }
  if (!c.has_program()) return;
  const auto args = c.args();
  const size_t first = c.program + 1;
  if (c.name == "for" || c.name == "select") {
    for_loop(st, cmd, cwd);
  } else if (c.name == "read") {
    read_line(st, cmd, c, cwd);
  } else if (c.name == "set" && !args.empty() && (args[0] == "--" || args[0][0] != '-')) {
    // "set -- a b" and "set a b" both replace the positional parameters, while "set -e" never gets
    // here and leaves them alone. "set --" alone stores a value with no elements.
    const size_t from = first + (args[0] == "--" ? 1 : 0);
    if (const auto fields = fixed_fields(st, cmd, from, cwd)) {
      set_values(st, "@", {*fields});
    } else {
      st.erase("@");
    }
  } else if (one_of(c.name, kDeclarers)) {
    for (size_t k = first; k < cmd.words.size(); ++k) {
      if (!cmd.words[k].raw.starts_with('-')) assign(st, cmd.words[k].raw, cwd);
    }
  } else if (c.name == "printf" && args.size() >= 3 && args[0] == "-v") {
    // Skips "-v" and the variable's name, so the first field is the format and the rest are its
    // arguments.
    const auto fields = fixed_fields(st, cmd, first + 2, cwd);
    // The format word may itself expand to no field at all, hence the check before taking the
    // first.
    auto out = fields && !fields->empty() ? printf_output((*fields)[0], std::span(*fields).subspan(1), st.budget()) : std::nullopt;
    if (out) {
      set_values(st, args[1], {{std::move(*out)}});
    } else {
      st.erase(args[1]);
    }
  } else if (c.name == "unset") {
    for (const auto& a : args) st.erase(a);
  } else if (c.name == "mapfile" || c.name == "readarray") {
    // The lines read are not evaluated; the last argument is taken as the array and forgotten.
    if (!args.empty()) st.erase(args.back());
  }
}

bool may_name_root_or_home(const ShellState& st, const shell::Word& word, const Folder& cwd) {
  // Only a name that appears through evaluation counts here; a fixed word gives false even when it
  // is "/" itself.
  if (word.fixed()) return false;
  const Expanded e = expand_fields(st, word.raw, cwd);
  // One way that names such a folder is enough, and only the first field of each way is looked at.
  return e.resolved && std::any_of(e.ways.begin(), e.ways.end(), [&](const auto& way) {
    return !way.empty() && names_root_or_home(way[0], cwd);
  });
}

std::vector<std::string> refused_names_matching(std::string_view pattern) {
  std::vector<std::string> out;
  if (pattern.size() > 256 || !has_glob_chars(pattern)) return out;
  const std::string p(pattern);
  const auto try_name = [&](std::string_view name, bool prefix) {
    if (name.empty() || out.size() >= kMaxCandidates) return;
    const std::string n(name);
    if (fnmatch(p.c_str(), n.c_str(), 0) == 0) {
      out.push_back(n);
      return;
    }
    if (!prefix) return;
    // A refused prefix ("mkfs") with the pattern's literal ending ("m?fs.ext4" → "mkfs.ext4").
    for (size_t k = p.size(); k-- > 0;) {
      // Endings grow from the right until a glob character is met: for "m?fs.ext4" and "mkfs" the
      // tries are "mkfs4", "mkfst4" and so on up to "mkfs.ext4", which matches.
      if (p[k] == '*' || p[k] == '?' || p[k] == ']') break;
      const std::string candidate = n + p.substr(k);
      if (fnmatch(p.c_str(), candidate.c_str(), 0) == 0) {
        out.push_back(candidate);
        return;
      }
    }
  };
  // Only this table's names are also tried as prefixes; the others have to match the pattern
  // whole.
  for (const auto& r : deny_programs()) try_name(r.program, true);
  for (const auto& r : deny_subcommands()) try_name(r.program, false);
  for (const auto& r : wrappers()) try_name(r.program, false);
  for (const auto& r : nested_interpreters()) try_name(r.program, false);
  for (const auto name : kAlsoMatched) try_name(name, false);
  // The same name may stand in several tables, so repeats are removed; the limit above counts them
  // before that.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> candidate_commands(const ShellState& st, const shell::Command& cmd, const Folder& cwd, bool& cut_short) {
  // Starts with one empty line, not with none, so that the first word has something to be appended
  // to.
  std::vector<std::vector<std::string>> lines{{}};
  bool changed = false;
  // The bytes of the lines formed so far, held from the judgement's budget.
  Held formed(st.budget());
  size_t line_bytes = 0;
  // Counts one byte more than the text of each field, so empty fields are charged too.
  const auto bytes_of = [](const std::vector<std::string>& fields) {
    size_t n = 0;
    for (const auto& f : fields) n += f.size() + 1;
    return n;
  };
  for (const auto& w : cmd.words) {
    std::vector<std::vector<std::string>> ways;
    // "~+" is the working folder.
    const bool working_folder = !w.quoted && (w.text == "~+" || w.text.starts_with("~+/"));
    // An unquoted "~+" is sent to expansion even if the word counts as fixed; a process
    // substitution keeps its text.
    if ((w.fixed() && !working_folder) || w.process_sub) {
      ways.push_back({w.text});
    } else {
      // Braces are expanded in words of a command's usual size; a longer one keeps its written form.
      const bool expand = w.braces && w.raw.size() <= kMaxBraceWord;
      const auto raws = expand ? shell::expand_braces(w.raw, kMaxCandidates) : std::vector<std::string>{w.raw};
      changed = changed || raws.size() > 1;
      // Brace forms are successive words of one command, not alternatives, so their ways are
      // chained: "{rm,-rf}" gives the single way "rm", "-rf". If $x may be a or b, "{$x,c}" gives
      // the two ways "a c" and "b c".
      ways.push_back({});
      for (const auto& raw : raws) {
        const Expanded e = expand_fields(st, raw, cwd);
        changed = changed || e.resolved;
        ways = followed_by(ways, e.ways, kMaxCandidates);
      }
    }
    if (ways.size() == 1) {
      const size_t added = bytes_of(ways[0]) * lines.size();
      // An empty result with cut_short set means the budget ran out; without it, that there was
      // nothing to form.
      if (!formed.take(added)) return cut_short = true, std::vector<std::string>{};
      line_bytes += added;
      // With a single way the lines are extended in place, so only the added bytes, once per line,
      // are charged.
      for (auto& l : lines) l.insert(l.end(), ways[0].begin(), ways[0].end());
    } else {
      // Several ways multiply the lines: two lines and three ways make six, with sixteen as the
      // ceiling.
      lines = followed_by(lines, ways, kMaxCandidates);
      size_t now = 0;
      for (const auto& l : lines) now += bytes_of(l);
      // Copied whole: the work is all of it, the memory what it grew by.
      if (!formed.take(now)) return cut_short = true, std::vector<std::string>{};
      formed.give_back(line_bytes);
      line_bytes = now;
    }
    // A command that grows past a usual size is not formed further (it is asked instead).
    if (!lines.empty() && lines[0].size() > kMaxFields && changed) {
      // Applies only once something was evaluated; a command simply written with that many words
      // goes on.
      cut_short = true;
      return {};
    }
  }
  // Nothing evaluated, no glob that may name a program and no runner option that changes folder:
  // no command to form.
  const bool may_form = changed || std::any_of(cmd.words.begin(), cmd.words.end(), [](const shell::Word& w) {
    return w.globs || w.text == "-C" || w.text == "-D" || w.text.starts_with("--chdir");
  });
  if (!may_form) return {};
  std::vector<std::string> out;
  const auto emit = [&](std::string text) {
    Budget* budget = st.budget();
    // Each line handed out costs one candidate and its bytes. Lines already in the list stay when
    // this fails, and cut_short tells the caller that the list is incomplete.
    if (budget && (budget->candidates <= 0 || !budget->spend(text.size()))) {
      cut_short = true;
      return;
    }
    if (budget) --budget->candidates;
    out.push_back(std::move(text));
  };
  for (auto& l : lines) {
    // Located again for each line, since evaluation can move the program: "$p f" with p holding
    // "sudo rm" has its program in another place than the written words show.
    const Located c = locate(as_words(l));
    if (!c.has_program()) continue;
    const auto from = std::span(l).subspan(c.program);
    // A glob in the program's name may stand for a refused program.
    const std::string& program = l[c.program];
    // A formed line can have more fields than the command had words, hence the bound before
    // looking up the quoting.
    const bool program_globs = has_glob_chars(program) && c.program < cmd.words.size() && !cmd.words[c.program].quoted;
    if (program_globs) {
      const size_t slash = program.rfind('/');
      const bool dir_fixed = slash == std::string::npos || !has_glob_chars(std::string_view(program).substr(0, slash));
      if (dir_fixed) {
        for (const auto& name : refused_names_matching(std::string_view(program).substr(slash == std::string::npos ? 0 : slash + 1))) {
          // The match replaces the program along with its folder, and what stood before it is
          // dropped: "/bin/r? -rf x" yields "rm -rf x" among its lines.
          auto m = std::vector<std::string>(from.begin(), from.end());
          m[0] = name;
          emit(join_words(m));
        }
      }
    }
    // A runner that first changes to the home folder ("env -C ~", "sudo -D ~").
    for (size_t k = 0; k < c.program; ++k) {
      const std::string_view w = l[k];
      // Both the option and its folder must stand before the program, so a -C that belongs to the
      // program itself is not read as the runner's.
      const bool chdir = k + 1 < c.program && (w == "--chdir" || w == "-C" || w == "-D");
      const std::string_view dir = chdir ? std::string_view(l[k + 1]) : w.starts_with("--chdir=") ? w.substr(8) : std::string_view();
      if (!dir.empty() && names_root_or_home(dir, cwd)) {
        // Written as a cd in front, so "env -C ~ rm -rf x" becomes "cd ~ && rm -rf x" and the
        // folder change shows in the command line.
        emit((dir == "/" ? "cd / && " : "cd ~ && ") + join_words(from));
        break;
      }
    }
    // An unchanged command would only repeat what is already written.
    if (changed) emit(join_words(l));
  }
  return out;
}

}  // namespace velmo::policy_detail
