#pragma once
// The workspace walk behind glob and grep: every file below a base folder, handed to the caller in
// the byte order of the shown names, whether one thread lists the folders or all cores do.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmo {

// One file of the walk. The texts live only for the call they are handed to.
struct WalkFile {
  std::string_view rel;  // relative to the working folder when under it, else the full path; "/" separators
  const char* full;      // the full path as the walk joined it (NUL-terminated)
  unsigned char type;    // d_type of the entry (DT_REG, DT_FIFO, ...)
  int at_fd;             // openat(at_fd, at) opens the file without walking the base's path again
  const char* at;
};

// What a search keeps about one file between looking at it and taking it in order.
struct WalkResult {
  uint32_t status = 0;
  uint32_t count = 0;
  std::string text;
};

// A file as `take` meets it. Its names are put together only when asked for, since taking every
// file in order is the one part of a walk that a single thread does.
class WalkTaken {
 public:
  virtual WalkFile file() const = 0;

 protected:
  ~WalkTaken() = default;
};

// A search over the walk. `inspect` runs on any thread of the walk, ahead of the walk order and for
// several files at once; `worker` is the thread's index (0 is the calling thread) so that each thread
// can keep its own scratch. `take` runs on the calling thread for every file in walk order, once
// its inspection is done; returning false ends the walk, and no further file is taken.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual void inspect(const WalkFile& file, WalkResult& out, unsigned worker) = 0;
  virtual bool take(const WalkTaken& file, WalkResult& result) = 0;
};

// Opens a folder of the walk for listing: `rel` is relative to the base's descriptor ("." for the
// base itself). Answers a descriptor or -1. The default is openat with O_DIRECTORY | O_NOFOLLOW.
using WalkDirOpener = int (*)(int base_fd, const char* rel);

struct WalkOptions {
  unsigned threads = 1;            // threads that list and inspect; 0: every core this process may use
  size_t files_per_task = 0;       // 0: a folder's files are inspected by the thread that lists it
  WalkDirOpener open_dir = nullptr;  // nullptr: the default opener
};

// The number of cores this process may run on (at least 1).
unsigned walk_cores();

// Walks `base` (a folder, or a single file) for a search started in `workdir`: links met on the way
// and folders of the skip list are left out, a folder that cannot be listed is passed over, and files
// come in ascending byte order of `rel`, ties by full path.
void walk_files(const std::filesystem::path& workdir, const std::filesystem::path& base, const WalkOptions& options,
                WalkVisitor& visitor);

}  // namespace velmo
