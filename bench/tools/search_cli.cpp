// velmo_search_cli [-jN] grep|glob <workdir> <pattern> [max_results]
// Runs one grep or glob call of the file tools and prints the outcome text. -jN sets the threads of
// the walk (-j1: one thread); without it the tools use every core, as they do in the application.
#include <cstdio>
#include <string>

#include "core/data_root.h"
#include "tools/file_tools.h"
#include "tools/walk.h"

int main(int argc, char** argv) {
  velmo::WalkOptions walk;
  walk.threads = 0;
  int at = 1;
  if (argc > 1 && std::string(argv[1]).starts_with("-j")) {
    walk.threads = static_cast<unsigned>(std::stoul(std::string(argv[1]).substr(2)));
    ++at;
  }
  if (argc - at < 3) {
    std::fprintf(stderr, "usage: velmo_search_cli [-jN] grep|glob <workdir> <pattern> [max_results]\n");
    return 2;
  }
  velmo::choose_data_root();
  const std::string tool = argv[at];
  velmo::Json input = {{"pattern", argv[at + 2]}};
  if (argc - at > 3) input["max_results"] = std::stoi(argv[at + 3]);
  auto ctx = velmo::ToolContext::make(argv[at + 1]);
  auto out = tool == "grep" ? velmo::grep_with_walk(ctx, input, walk) : velmo::glob_with_walk(ctx, input, walk);
  std::fwrite(out.text.data(), 1, out.text.size(), stdout);
  std::fputc('\n', stdout);
  return out.is_error ? 1 : 0;
}
