#include "app/run_app.h"

#include <cstdio>

#include "core/data_root.h"

namespace velmo {

int run_app() {
  choose_data_root();
  complete_data_root();
  std::printf("[paths] 客户端数据根目录：%s\n", data_root_or_dot().c_str());
  return 0;
}

}  // namespace velmo
