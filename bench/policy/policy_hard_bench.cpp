// The command policy and the remembered-approval checks over 1 MiB of texts built to be hard on
// them: nested and alternative braces, unclosed openers, many function definitions and calls, words
// that only mention commands, long pipelines, many downloads, arithmetic, programs no rule knows,
// printf's format used again for every argument, and texts whose nesting, variables or re-reads
// multiply the work (the judgement's budget ends those). Goal: each judged in under 1 s and under
// ~64 MB, so the cost stays about linear in the length of the text. Run one shape per process
// (--benchmark_filter=.../N$) for its own peak memory.
#include <benchmark/benchmark.h>

#include <string>

#include "../rss.h"
#include "core/json.h"
#include "tools/permissions.h"
#include "policy/policy.h"

namespace {

constexpr size_t kSize = 1 << 20;

std::string repeat(std::string_view piece, size_t size = kSize) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  return out;
}

std::string numbered(std::string_view before, std::string_view after) {
  std::string out;
  for (size_t n = 0; out.size() < kSize; ++n) out += std::string(before) + std::to_string(n) + std::string(after);
  return out;
}

// `for v in` eight values of 4,000 characters.
std::string big_values() {
  std::string out = "for v in";
  for (char c = 'a'; c < 'i'; ++c) out += " " + std::string(4000, c);
  return out + "; do :; done\n";
}

// printf with a format of half the size, used once for each of a quarter as many arguments.
std::string printf_of_square_size() {
  return "printf '" + std::string(kSize / 2, 'x') + "%s\\n'" + repeat(" a", kSize / 2);
}

std::string text_of(int shape) {
  switch (shape) {
    case 0: return "echo " + repeat("{a,") + "b" + repeat("}", kSize / 3);          // nested alternatives
    case 1: return "rm {" + repeat("a,") + "b}";                                     // one wide alternative
    case 2: return "echo " + repeat("{");                                            // openers never closed
    case 3: return repeat("{a,b}");                                                  // braces in one word
    case 4: return numbered("f", "(){ g|g& }; ");                                    // many definitions
    case 5: return "f(){ " + repeat("f x | ") + "f & }";                              // one long body
    case 6: return repeat("f() ( ");                                                 // bodies never closed
    case 7: return repeat("function function ");                                     // keyword runs
    case 8: return "f(){ " + repeat("${FUNCNAME ") + " }";                            // expansions never closed
    case 9: return numbered("echo 'rm -rf /", "'; ");                                 // many distinct mentions
    case 10: return numbered("grep -e 'rm -rf ~", "' f; git commit -m ':(){ :|:& };:'; ");
    case 11: return "curl -s u" + repeat(" | cat");                                  // a long pipeline
    case 12: return numbered("curl -o f", " https://x/a && ./g; ");                   // many downloads
    case 13: return "echo " + repeat("\\' > ");                                     // redirections
    case 14: return repeat("npm --registry x -w y ");                                 // options before the command
    case 15: return "perl -e '" + repeat("fork; ") + "while 1'";                     // long code
    case 16: return repeat("((");                                                    // arithmetic never closed
    case 17: return repeat("(( a > b )) && ");                                       // many arithmetic commands
    case 18: return repeat("((a) > f) ");                                            // subshells, not arithmetic
    case 19: return "echo " + repeat("$(( 1 > 2 )) ");                             // many arithmetic expansions
    case 20: return repeat("$(ssh dt $@${x:-/dev/sdb\\x00\n");                      // nesting, runners, re-reads
    case 21: return repeat("$(sudo timeout 5 nice env bash -c \"$(");                 // substitutions with runners
    case 22: return repeat("ssh h ssh h2 \"ssh h3 '");                                // ssh in ssh
    case 23: return repeat("$(echo ${x:-$(printf %s ${y:-");                         // ${…} in $(…)
    case 24: return big_values() + numbered("a", "=$v\n");                          // many copies of big values
    case 25: return big_values() + "echo" + repeat(" $v");                           // many uses of big values
    case 26: return "echo " + repeat("{a,", kSize / 2) + "b" + repeat("}", kSize / 2);  // brace nests
    case 27: return repeat("eval ");                                                 // a long eval chain
    case 28: return "./x.sh " + repeat("sh ") + "-c ls";                             // an unknown program's shells
    case 29: return repeat("./x.sh sudo ls; ");                                      // unknown programs naming commands
    case 30: return printf_of_square_size() + " | xargs echo";                       // printf's format used again and again
    case 31: return "printf -v s " + printf_of_square_size().substr(7) + "; $s";     // ... kept in a variable
    case 32: return printf_of_square_size() + " > f.sh; sh f.sh";                    // ... written to a file and run
    case 33: return printf_of_square_size() + " | sh";                               // ... piped to a shell
    default: return repeat("printf 'rm x #%s\\n'" + repeat(" a", 6000) + " | sh; ");  // many outputs just under the limit
  }
}

void BM_ClassifyHardShapes(benchmark::State& state) {
  const std::string text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velmo::classify_command(text, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["peak_MB"] = static_cast<double>(velmo::bench::peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_ClassifyHardShapes)->DenseRange(0, 34)->Unit(benchmark::kMillisecond)->Iterations(1);

// The checks a remembered approval runs before it covers a command.
void BM_RememberedApprovalHardShapes(benchmark::State& state) {
  const velmo::Json input{{"command", text_of(static_cast<int>(state.range(0)))}};
  const std::vector<std::filesystem::path> roots{"/ws"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmo::may_honour_remembered_approval("bash", input, roots));
    benchmark::DoNotOptimize(velmo::remembered_approval_key("bash", input));
  }
}
BENCHMARK(BM_RememberedApprovalHardShapes)->DenseRange(0, 34)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
