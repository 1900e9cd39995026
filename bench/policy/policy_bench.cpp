// The command policy over 1 MiB of command text (goal: each shape judged in at most 1 s, so the cost
// stays linear in the length of the text whatever its shape).
#include <benchmark/benchmark.h>

#include <string>

#include "policy/policy.h"

namespace {

constexpr size_t kSize = 1 << 20;

std::string repeat(std::string_view piece) {
  std::string out;
  out.reserve(kSize + piece.size());
  while (out.size() < kSize) out += piece;
  return out;
}

std::string text_of(int shape) {
  switch (shape) {
    case 0: return repeat("git status && ls -la src | grep -v test; ");                       // many commands
    case 1: return "echo " + repeat("word ");                                                 // one long command
    case 2: return repeat("sudo -u root timeout 5 env A=1 nice -n 5 r\\m \"$'\\x61'\" x\n");  // runners, respellings
    case 3: return repeat("echo \"$(date) `pwd` ${HOME:-x} <(ls)\" > /dev/null; ");          // substitutions
    case 4: return "cat <<'EOF' > notes.txt\n" + repeat("a line of text in a here-document\n") + "EOF\n";
    case 5: return repeat("bash -c 'sh -c \"echo x\"'; python3 -c 'print(1)'; awk '{print $1}' f; ");  // nested scripts
    case 6: return "echo " + repeat("'unterminated quote \"and ( and `");                     // unclosed everything
    case 7: return repeat("f(){ echo; }; g(){ f; }; x=ls; $x; eval echo; ");                 // definitions and names
    default: {                                                                                // deep substitutions
      std::string open, close;
      for (int i = 0; i < 40; ++i) open += "echo \"$(", close += ")\"";
      return open + repeat("ls -l src; ") + close;
    }
  }
}

void BM_ClassifyOneMebibyte(benchmark::State& state) {
  const std::string text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velmo::classify_command(text, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClassifyOneMebibyte)->DenseRange(0, 8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
