// velmo_search_cli grep|glob <workdir> <pattern> [max_results]
// Runs one grep or glob call through the tool executor and prints the outcome text.
#include <cstdio>
#include <string>

#include "core/data_root.h"
#include "tools/executor.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: velmo_search_cli grep|glob <workdir> <pattern> [max_results]\n");
    return 2;
  }
  velmo::choose_data_root();
  const std::string tool = argv[1];
  velmo::Json input = {{"pattern", argv[3]}};
  if (argc > 4) input["max_results"] = std::stoi(argv[4]);
  auto ctx = velmo::ToolContext::make(argv[2]);
  auto out = velmo::run_builtin_tool(tool, input, ctx);
  std::fwrite(out.text.data(), 1, out.text.size(), stdout);
  std::fputc('\n', stdout);
  return out.is_error ? 1 : 0;
}
