// What a command prints when the text determines it: fixed text it echoes or prints, the working
// folder, a path made absolute or cut to its folder, the home folder, and fields cut from such output.
#include <algorithm>
#include <cstdint>

#include "core/text.h"
#include "policy/policy_expand.h"

namespace velmo::policy_detail {

namespace {

// The most bytes printf can print: the format once per round that takes arguments (at least once),
// and every argument.
size_t printf_bound(std::string_view format, std::span<const std::string> args) {
  // Skips both characters of a pair, so "%%" counts as no conversion and its second "%" can't
  // start another. The bound i + 1 < size keeps format[i + 1] valid, and a lone "%" at the end
  // isn't counted.
  size_t conversions = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    conversions += format[i + 1] == '%' ? 0 : 1;
    ++i;
  }
  // Division rounded up: 5 arguments with 2 conversions give (5 + 2 - 1) / 2 = 3 rounds. Without
  // conversions the format is printed once, whatever arguments there are.
  const size_t rounds = conversions == 0 ? 1 : std::max<size_t>(1, (args.size() + conversions - 1) / conversions);
  size_t bytes = 0;
  for (const auto& a : args) bytes += a.size();
  // Divides instead of multiplying so that the test itself can't wrap; SIZE_MAX then stands for a
  // size too large to hold.
  if (!format.empty() && rounds > (SIZE_MAX - bytes) / format.size()) return SIZE_MAX;
  return bytes + rounds * format.size();
}

}  // namespace

// Gives nothing when the size bound passes the limit or the budget refuses it, so no output is
// built before its size is accepted. A null budget means that nothing is charged.
std::optional<std::string> printf_output(std::string_view format, std::span<const std::string> args, Budget* budget,
                                         size_t limit) {
  const size_t bound = printf_bound(format, args);
  // The limit is tested first, so a text over the limit doesn't use up any budget.
  if (bound > limit || (budget && !budget->spend(bound))) return std::nullopt;
  std::string out;
  size_t next = 0;
  // The format is used again while arguments remain.
  do {
    // Remembered to notice a round that takes no argument.
    const size_t before = next;
    for (size_t i = 0; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '%' && i + 1 < format.size()) {
        const char f = format[++i];
        if (f == '%') {
          out.push_back('%');
        } else if (next < args.size()) {
          // Once the arguments run out a conversion prints nothing: "%s-%s" with the single
          // argument "a" gives "a-". For "%c" just the first character is kept.
          out += f == 'c' ? args[next].substr(0, 1) : args[next];
          ++next;
        }
      } else if (c == '\\' && i + 1 < format.size()) {
        out += shell::decode_ansi_c(format.substr(i, 2));
        ++i;
      } else {
        // A "%" or backslash that ends the format also lands here and is printed as it stands.
        out.push_back(c);
      }
    }
    // Without this, a format with no conversion, such as "hi" with one argument, would repeat
    // forever, since next never moves.
    if (next == before) break;
  } while (next < args.size());
  return out;
}

namespace {

// `cut -d D -f N` of `input` (one field, by its number).
std::optional<std::string> cut_field(std::span<const std::string> args, std::string_view input) {
  // Tab is cut's own default. Fields count from 1, so 0 can mean that no usable number was given.
  char delim = '\t';
  size_t field = 0;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string_view a = args[k];
    const bool d = a.starts_with("-d"), f = a.starts_with("-f");
    if (!d && !f) continue;
    std::string_view value = a.substr(2);
    // "-d:" carries its value in the word, "-d :" in the next one, which is then skipped as an
    // option.
    if (value.empty() && k + 1 < args.size()) value = args[++k];
    if (d && value.size() == 1) delim = value[0];
    // Lists and ranges such as "1,3" or "2-" fail the digit test; if no plain number is given,
    // field stays 0 and the function gives nothing.
    if (f && !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
      field = static_cast<size_t>(std::atoi(std::string(value).c_str()));
    }
  }
  if (field == 0) return std::nullopt;
  std::string out;
  for (std::string_view rest = input; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Drops one leading field per step. For "a:b:c" with field 2 one step leaves "b:c", and the
    // cut at the next delimiter below leaves "b".
    for (size_t n = 1; n < field && !line.empty(); ++n) {
      const size_t at = line.find(delim);
      line = at == std::string_view::npos ? std::string_view() : line.substr(at + 1);
    }
    out += std::string(line.substr(0, line.find(delim))) + "\n";
  }
  return out;
}

}  // namespace

// Returns nothing when the output can't be told from the text. The input is used by cut alone, and
// without exact the getent line above the guard is the one possible answer.
std::optional<std::string> determined_output(const Located& c, const Folder& cwd, const ShellState& state,
                                             const std::optional<std::string>& input, bool exact) {
  if (!c.has_program()) return std::nullopt;
  auto args = c.args();
  // Whatever user it is asked for, the user database's line holds a home folder.
  if (c.name == "getent" && !args.empty() && args[0] == "passwd") return std::string("user:x:1000:1000::~:/bin/sh");
  if (!exact) return std::nullopt;
  const std::string last = args.empty() ? std::string() : args.back();
  if (c.name == "echo") {
    bool line = true;
    // Options are taken from the front only, so "echo a -n" still prints "a -n" and a newline.
    for (; !args.empty() && (args[0] == "-n" || args[0] == "-e" || args[0] == "-E"); args = args.subspan(1)) line = line && args[0] != "-n";
    return join(args) + (line ? "\n" : "");
  }
  if (c.name == "printf" && !args.empty()) return printf_output(args[0], args.subspan(1), state.budget());
  if (c.name == "pwd") return cwd.is_known() ? std::optional(*cwd.path) : std::nullopt;
  // Plain readlink prints a link's target, which the words don't reveal, so it needs one of these
  // flags to count as resolving.
  const bool resolves = c.name == "realpath" || (c.name == "readlink" && std::any_of(args.begin(), args.end(), [](const std::string& a) {
                          return a == "-f" || a == "-e" || a == "-m" || a.starts_with("--canon");
                        }));
  if (resolves && !last.empty() && !last.starts_with('-')) {
    const std::string path = cwd.resolve(last);
    // With an unknown folder a relative word comes back from resolve unchanged; this test keeps it
    // from being passed off as an absolute path.
    if (path.starts_with('/') || path.starts_with('~')) return path;
  }
  if ((c.name == "realpath" || c.name == "readlink") && !last.empty() && names_root_or_home(last, cwd)) return std::string(last == "/" ? "/" : "~");
  if (c.name == "dirname" && !last.empty()) {
    // Trailing slashes go first: "/usr/lib/" becomes "/usr/lib", whose last slash is at 4, giving
    // "/usr". "/etc" gives "/" and "file" gives ".".
    const std::string_view p = std::string_view(last).substr(0, last.find_last_not_of('/') + 1);
    const size_t slash = p.find_last_of('/');
    return slash == std::string_view::npos ? std::string(".") : slash == 0 ? std::string("/") : std::string(p.substr(0, slash));
  }
  if (c.name == "printenv" && args.size() == 1) {
    // Answered before the state is asked, in the "~" form that the path checks recognise.
    if (args[0] == "HOME") return std::string("~");
    const Values* v = state.find(args[0]);
    // A variable with several possible values, or a value of several parts, has no single output.
    if (v && v->size() == 1 && v->front().size() == 1) return v->front().front();
  }
  if (c.name == "cut" && input) return cut_field(args, *input);
  return std::nullopt;
}

}  // namespace velmo::policy_detail
