/*
 * Asks the system for the running executable's path and the machine's name, reporting failure as
 * an empty result.
 */
#include "platform/process_info.h"

#include <unistd.h>

#include <system_error>

namespace velmo::platform {

std::optional<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::string host_name() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so the text is terminated even if the name fills
  // the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

}  // namespace velmo::platform
