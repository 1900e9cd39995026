// Cost of the text helpers every tool output passes through.
#include <benchmark/benchmark.h>

#include "core/text.h"

// Times UTF-8 validation and lossy decoding over about 1 MiB of mixed English and Chinese, built
// from whole lines so that no character is cut.
static std::string mixed_text(size_t n) {
  std::string s;
  while (s.size() < n) s += "The quick 狐狸 jumps over the lazy 狗。\n";
  return s;
}

static void BM_ValidateUtf8(benchmark::State& state) {
  const auto s = mixed_text(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(velmo::is_valid_utf8(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_ValidateUtf8);

static void BM_LossyDecode(benchmark::State& state) {
  auto s = mixed_text(1 << 20);
  // Offset 100 is the last byte of a 狐 (two 44-byte lines, then 12), so the decoder meets one
  // broken character.
  s[100] = '\xff';
  for (auto _ : state) benchmark::DoNotOptimize(velmo::decode_utf8_lossy(s));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_LossyDecode);
