#include "agent/eval.h"

#include <cstdio>

#include "core/data_root.h"

namespace velmo {

int eval_run_main(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    std::fputs("用法：velmo --eval-run <沙箱目录> <日志路径> <提示词>\n", stderr);
    return 2;
  }
  choose_data_root();
  std::fputs("评测模式尚不可用\n", stderr);
  return 1;
}

}  // namespace velmo
