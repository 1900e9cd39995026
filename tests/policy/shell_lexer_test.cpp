/*
 * Feeds short command lines to the lexer and compares what comes back: words per command, pipe
 * links, redirections, here-document bodies, substitution texts and function names. Most cases
 * call lex() once and read the resulting Script; all_words() flattens that to plain strings where
 * the rest does not matter. Order is part of the contract throughout, because pipe_from is an
 * index into the command list and inline substitutions land ahead of the command that holds them.
 * The last tests cover the two helpers decode_ansi_c() and expand_braces() directly, then throw
 * random bytes at lex().
 */
#include "policy/shell_lexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace velmo::shell {
namespace {

using Words = std::vector<std::string>;

// Keeps the text alone, so flags such as process_sub or fixed() have to be checked on the Command
// itself.
Words texts(const Command& c) {
  Words out;
  for (const auto& w : c.words) out.push_back(w.text);
  return out;
}

// The words of every command, in the order the script lists them.
std::vector<Words> all_words(std::string_view text, Backslash backslash = Backslash::Escapes) {
  std::vector<Words> out;
  for (const auto& c : lex(text, backslash).commands) out.push_back(texts(c));
  return out;
}

TEST(ShellLexer, ReadsWordsAsTheShellDoes) {
  const struct {
    std::string_view text;
    Words want;
  } cases[] = {
      {"r\\m -rf ~", {"rm", "-rf", "~"}},
      {"'r'\"m\" x", {"rm", "x"}},
      {"$'\\x72m' $'a\\tb' $'\\101\\u00e9' $'it\\'s'", {"rm", "a\tb", "A\xC3\xA9", "it's"}},
      {"$\"rm\" x", {"rm", "x"}},
      {"echo \"a\\\"b\" \"\\$x\" \"c\\d\"", {"echo", "a\"b", "$x", "c\\d"}},
      {"shut\\\ndown now", {"shutdown", "now"}},  // a line continuation joins the word
      {"ls # rm -rf /", {"ls"}},
      {"echo a#b", {"echo", "a#b"}},
      {"a '' \"\"", {"a", "", ""}},
      {"echo \"$(a \"b c\")\" x", {"echo", "$(a \"b c\")", "x"}},
      {"echo ${x:-\"a b\"}", {"echo", "${x:-\"a b\"}"}},
      {"echo \"unterminated", {"echo", "unterminated"}},
      {"echo 'unterminated ; rm x", {"echo", "unterminated ; rm x"}},
      {"a\\", {"a\\"}},
      {"files=(*.txt 'a b') x", {"files=(*.txt 'a b')", "x"}},  // an array assignment holds no command
  };
  // Only the last command is compared, because a substitution puts its own command in front. For
  // echo "$(a "b c")" x the inner a comes first and echo last.
  for (const auto& c : cases) {
    const auto got = all_words(c.text);
    ASSERT_FALSE(got.empty()) << c.text;
    EXPECT_EQ(got.back(), c.want) << c.text;
  }
}

// A word is fixed when nothing in it is left for the shell to expand. Quoting decides: '$x' is
// fixed but "$x" is not, and $'\x2a' stays fixed although it decodes to a star. {} has no comma to
// expand, a$ has no name after the dollar, and a lone ~ counts as fixed too.
TEST(ShellLexer, TellsFixedWordsFromBuiltOnes) {
  const struct {
    std::string_view word;
    bool fixed;
  } cases[] = {
      {"$x", false},     {"${y:-z}", false}, {"$(cmd)", false}, {"`cmd`", false}, {"*.c", false}, {"a?", false},
      {"a[bc]", false},  {"{a,b}", false},   {"~{,}", false},   {"\"$x\"", false}, {"$1", false},  {"$@", false},
      {"{}", true},      {"[", true},        {"]", true},       {"~", true},       {"'$x'", true}, {"\\$x", true},
      {"'*'", true},     {"a$", true},       {"$'\\x2a'", true}, {"x=1", true},
  };
  for (const auto& c : cases) {
    const Script s = lex(c.word);
    ASSERT_FALSE(s.commands.empty()) << c.word;
    // For $(cmd) and `cmd` the inner command is listed first, so the word under test is in the
    // last one.
    const Command& last = s.commands.back();
    ASSERT_EQ(last.words.size(), 1u) << c.word;
    EXPECT_EQ(last.words[0].fixed(), c.fixed) << c.word;
  }
}

TEST(ShellLexer, SplitsCommandsAndKeepsPipes) {
  // Braces are ordinary words here, so "{ j" is one command starting with { and the closing } is
  // another. Parentheses only separate commands and leave no word behind.
  const Script s = lex("a | b && c; d & e || f\ng |& h ( i ) { j; }");
  std::vector<std::string> firsts;
  for (const auto& c : s.commands) firsts.push_back(c.words.at(0).text);
  EXPECT_EQ(firsts, (Words{"a", "b", "c", "d", "e", "f", "g", "h", "i", "{", "}"}));
  // pipe_from holds the index of the command feeding this one: b (1) reads from a (0), and h (7)
  // reads from g (6) through |&.
  EXPECT_EQ(s.commands[1].pipe_from, 0u);
  EXPECT_EQ(s.commands[7].pipe_from, 6u);
  // Commands after &&, ;, &, || or a newline, and the one inside the parentheses, have no feeder
  // and carry kNoCommand.
  for (const size_t k : {0u, 2u, 3u, 4u, 5u, 6u, 8u}) EXPECT_EQ(s.commands[k].pipe_from, kNoCommand) << k;
  // Escaped or quoted separators are text.
  EXPECT_EQ(all_words("find . -exec rm {} \\; 'a;b' \"c|d\""),
            (std::vector<Words>{{"find", ".", "-exec", "rm", "{}", ";", "a;b", "c|d"}}));
}

TEST(ShellLexer, CommandsInsideSubstitutionsComeFirst) {
  // The three spellings differ in the outer word: $(rm x) and `ls` keep their delimiters in the
  // text, while <(cat y) and >(tee z) keep only the inside and are marked by process_sub.
  const Script s = lex("echo $(rm x) \"$(shutdown)\" `ls` <(cat y) >(tee z)");
  EXPECT_EQ(all_words("echo $(rm x) \"$(shutdown)\" `ls` <(cat y) >(tee z)"),
            (std::vector<Words>{{"rm", "x"}, {"shutdown"}, {"ls"}, {"cat", "y"}, {"tee", "z"},
                                {"echo", "$(rm x)", "$(shutdown)", "`ls`", "cat y", "tee z"}}));
  EXPECT_EQ(s.substitutions, (Words{"rm x", "shutdown", "ls", "cat y", "tee z"}));
  // Index 4 is "cat y", counting echo as word 0.
  EXPECT_TRUE(s.commands.back().words[4].process_sub);
  // Parentheses inside a substitution do not close it.
  EXPECT_EQ(all_words("echo $( (a) ; b ) c"), (std::vector<Words>{{"a"}, {"b"}, {"echo", "$( (a) ; b )", "c"}}));
}

TEST(ShellLexer, Redirections) {
  // A leading descriptor number is consumed but appears neither in the op nor among the words:
  // 2>&1 becomes {">&", "1"}, and 3< in becomes {"<", "in"}. The target may touch the operator or
  // follow after a space.
  const Script s = lex("cmd 2>&1 >out 3< in &>log >&2 >>app >|clob >&file <> rw <&0 &>>both 2>err");
  ASSERT_EQ(s.commands.size(), 1u);
  const Command& c = s.commands[0];
  EXPECT_EQ(texts(c), Words{"cmd"});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : c.redirects) got.emplace_back(r.op, r.target.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {">&", "1"}, {">", "out"}, {"<", "in"}, {"&>", "log"}, {">&", "2"}, {">>", "app"}, {">|", "clob"},
                     {">&", "file"}, {"<>", "rw"}, {"<&", "0"}, {"&>>", "both"}, {">", "err"}}));
  const Script p = lex("sh < <(cat x)");
  ASSERT_EQ(p.commands.back().redirects.size(), 1u);
  EXPECT_TRUE(p.commands.back().redirects[0].target.process_sub);
  EXPECT_EQ(p.commands.back().redirects[0].target.text, "cat x");
}

TEST(ShellLexer, HereDocumentsAndHereStrings) {
  {
    // Quoting the delimiter makes the body literal, so $x stays as text. The body keeps its last
    // newline, the EOF line is dropped, and lexing resumes with ls.
    const Script s = lex("bash <<'EOF'\nrm $x\nEOF\nls");
    ASSERT_EQ(s.commands.size(), 2u);
    EXPECT_EQ(texts(s.commands[1]), Words{"ls"});
    const Redirect& r = s.commands[0].redirects.at(0);
    EXPECT_EQ(r.op, "<<");
    EXPECT_EQ(r.body, "rm $x\n");
    EXPECT_TRUE(r.literal);
  }
  {
    // Unquoted: the body expands, and the commands of its substitutions run.
    const Script s = lex("cat <<EOF | bash\n$x $(rm y)\nEOF\n");
    // The body is read only after its line ends, so rm follows both cat (0) and bash (1), unlike
    // an inline substitution, which comes before its command.
    ASSERT_EQ(s.commands.size(), 3u);
    EXPECT_EQ(texts(s.commands[2]), (Words{"rm", "y"}));
    EXPECT_FALSE(s.commands[0].redirects.at(0).literal);
    EXPECT_EQ(s.commands[1].pipe_from, 0u);
  }
  {
    // The <<- form strips leading tabs from the body and from the closing delimiter; without that,
    // the tabbed END would not end the document.
    const Script s = lex("sh <<-END\n\techo hi\n\tEND\n");
    EXPECT_EQ(s.commands.at(0).redirects.at(0).body, "echo hi\n");
    EXPECT_TRUE(s.commands.at(0).redirects.at(0).literal);  // nothing in it expands
  }
  {
    // A here-string stores its word in body as well, with no newline added: 'rm x' gives exactly
    // "rm x".
    const Script s = lex("bash <<< 'rm x'; bash <<< \"$y\"; cat <<EOF");
    EXPECT_EQ(s.commands.at(0).redirects.at(0).body, "rm x");
    EXPECT_TRUE(s.commands.at(0).redirects.at(0).literal);
    EXPECT_FALSE(s.commands.at(1).redirects.at(0).literal);
    EXPECT_EQ(s.commands.at(2).redirects.at(0).body, "");  // no body before the end of the text
  }
}

TEST(ShellLexer, FunctionDefinitionsAreNotCalls) {
  const Script s = lex("f() { a; }; function g { b; }; h () { c; }; function k() { d; }; f");
  EXPECT_EQ(s.functions, (Words{"f", "g", "h", "k"}));
  // f is left out of these checks because the script really calls it at the end.
  for (const auto& c : s.commands) {
    EXPECT_NE(c.words.at(0).text, "function");
    EXPECT_NE(c.words.at(0).text, "g");
  }
  EXPECT_EQ(texts(s.commands.back()), Words{"f"});
  // The text as read, with the operators kept: what the fork-bomb check looks at.
  EXPECT_EQ(lex("g(){ g&'g'; };g").reading, "g () { g &g ;} ;g ");
}

TEST(ShellLexer, WindowsReadingKeepsBackslashes) {
  EXPECT_EQ(all_words("C:\\Windows\\x.exe /s"), (std::vector<Words>{{"C:Windowsx.exe", "/s"}}));
  EXPECT_EQ(all_words("C:\\Windows\\x.exe /s", Backslash::Literal), (std::vector<Words>{{"C:\\Windows\\x.exe", "/s"}}));
  EXPECT_EQ(all_words("find . -exec del c:\\ \\;", Backslash::Literal),
            (std::vector<Words>{{"find", ".", "-exec", "del", "c:\\", "\\"}}));
}

TEST(ShellLexer, DeepSubstitutionsAreMarked) {
  std::string deep = "ls";
  // Each round adds one level of $( ). The test pins the limit only loosely: 200 levels must set
  // too_deep and 6 must not.
  for (int i = 0; i < 200; ++i) deep = "echo $(" + deep + ")";
  EXPECT_TRUE(lex(deep).too_deep);
  std::string ticks = "ls";
  for (int i = 0; i < 6; ++i) ticks = "echo $(" + ticks + ")";
  EXPECT_FALSE(lex(ticks).too_deep);
}

TEST(ShellLexer, DecodesAnsiCStrings) {
  const struct {
    std::string_view body;
    std::string want;
  } cases[] = {
      {"\\x72m", "rm"},     {"\\162m", "rm"},        {"\\u0072\\U0000006d", "rm"}, {"a\\nb\\tc", "a\nb\tc"},
      {"\\e[0m", "\x1b[0m"}, {"\\cA", "\x01"},        {"\\q", "\\q"},               {"\\x", "\\x"},
      {"\\u4e2d", "\xE4\xB8\xAD"}, {"end\\", "end\\"}, {"\\'\\\"\\\\", "'\"\\"},
  };
  // The argument is the text between $' and '. Octal \162 is 114, the letter r. An unknown escape,
  // \x without digits and a trailing backslash all stay as written.
  for (const auto& c : cases) EXPECT_EQ(decode_ansi_c(c.body), c.want) << c.body;
}

TEST(ShellLexer, ExpandsBraces) {
  EXPECT_EQ(expand_braces("~{,}"), (Words{"~", "~"}));
  EXPECT_EQ(expand_braces("a{b,c}d"), (Words{"abd", "acd"}));  // in the order the shell gives them
  EXPECT_EQ(expand_braces("{rm,-r,~}"), (Words{"rm", "-r", "~"}));
  Words nested = expand_braces("{a,{b,c}}");
  // Sorted because the nested case checks which words come out, not their order.
  std::sort(nested.begin(), nested.end());
  EXPECT_EQ(nested, (Words{"a", "b", "c"}));
  EXPECT_EQ(expand_braces("{x}"), Words{"{x}"});
  EXPECT_EQ(expand_braces("{a,b"), Words{"{a,b"});
  // Four pairs would give 2*2*2*2 = 16 words; the second argument caps the result at 5.
  EXPECT_EQ(expand_braces("{a,b}{c,d}{e,f}{g,h}", 5).size(), 5u);
}

// No input crashes, hangs or reads out of bounds (run under the sanitizers too).
TEST(ShellLexer, ArbitraryBytes) {
  // The constant seed makes a failing run repeatable.
  std::mt19937 rng(7);
  // Holds the lexer's special characters plus loose UTF-8 bytes and 0xFF, so picking single bytes
  // also yields malformed text.
  const std::string alphabet = "ab $'\"\\`(){}<>|&;#\n\t-=*?[]~,.\xE4\xB8\xAD\xFF";
  for (int n = 0; n < 5000; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 48);
    for (int i = 0; i < len; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    (void)lex(s);
    (void)lex(s, Backslash::Literal);
  }
  SUCCEED();
}

}  // namespace
}  // namespace velmo::shell
