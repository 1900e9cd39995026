#pragma once
// Support for the installer tests.
//
// What a folder holds, for comparing whole trees: every entry under it by relative path, a file as
// its bytes, a folder as "<dir>", a link as "<link> target".
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "skills/install_calls.h"
#include "support/test_env.h"

namespace velmo::test {

using Tree = std::map<std::string, std::string>;

// The packs' own records (skills_install.h) are left out.
inline Tree tree_of(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  Tree t;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return t;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->path().filename() == ".velmo-pack.json") continue;
    if (it->is_symlink()) t[rel] = "<link> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) t[rel] = "<dir>";
    else t[rel] = read_file_or_empty(it->path());
  }
  return t;
}

// Fails one kind of step, optionally only for paths containing a text.
struct FailingCalls : InstallCalls {
  std::string step;
  std::string where;
  int err = EBUSY;
  bool hit(const char* s, const char* path) const { return step == s && std::string(path).find(where) != std::string::npos; }
  int fail() const {
    errno = err;
    return -1;
  }
  int mkdir(const char* path, unsigned mode) override { return hit("mkdir", path) ? fail() : InstallCalls::mkdir(path, mode); }
  int open(const char* path, int flags, unsigned mode) override {
    return hit("open", path) ? fail() : InstallCalls::open(path, flags, mode);
  }
  long write(int fd, const char* data, size_t size) override {
    return hit("write", "") ? fail() : InstallCalls::write(fd, data, size);
  }
  int rename(const char* from, const char* to) override {
    return hit("rename", from) ? fail() : InstallCalls::rename(from, to);
  }
  int exchange(const char* a, const char* b) override { return hit("exchange", a) ? fail() : InstallCalls::exchange(a, b); }
  bool remove_tree(const std::filesystem::path& path) override {
    return hit("remove_tree", path.c_str()) ? false : InstallCalls::remove_tree(path);
  }
};

}  // namespace velmo::test
