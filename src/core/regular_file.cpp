#include "core/regular_file.h"

#include <cstddef>
#include <limits>

#include "core/fs.h"

namespace velmo {

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
  // The prefix reader opens with O_NONBLOCK and refuses whatever is not a regular file.
  auto read = read_file_prefix(path, std::numeric_limits<std::size_t>::max());
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

}  // namespace velmo
