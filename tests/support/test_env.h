#pragma once
// Every test process runs in private folders: the data root, HOME, the XDG folders, LOCALAPPDATA
// and XDG_RUNTIME_DIR all point below one temporary folder made at start-up (removed at exit
// unless VELMO_KEEP_TEST_DIRS is set). Nothing a test does reaches the real home folder.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velmo::test {

// The process's private temporary folder.
const std::filesystem::path& scratch_root();
// A new, empty, uniquely named folder under it.
std::filesystem::path fresh_dir(const std::string& hint = "t");

// Runs `fn` in a forked child and returns what it returned (for process-wide once-only state
// such as the data root). The child's environment changes stay in the child.
std::string run_in_child(const std::function<std::string()>& fn);

// A function that a fresh copy of this test binary runs in place of its tests. For process-wide
// once-only state such as the data root a forked child is not enough: it inherits whatever the
// tests run before it in the same process chose. Define one at namespace scope of a test file;
// `run_child_entry` starts the copy (with its own private folders) and returns what the function
// returned, or "<exit N>" / "<signal N>" when the copy did not end normally.
using ChildEntryFn = std::string (*)(const std::vector<std::string>& args);
struct ChildEntry {
  ChildEntry(const char* name, ChildEntryFn fn);
};
std::string run_child_entry(const std::string& name, const std::vector<std::string>& args = {});

// Writes a file, creating its folders.
void write_file(const std::filesystem::path& p, const std::string& bytes);
// The whole file, or what could be read of it (empty when it cannot be opened); never throws, also
// for a /proc file of a process that ends while it is read.
std::string read_file_or_empty(const std::filesystem::path& p);
// The non-empty lines of a file that another process appends to, without their line feeds. A last
// line without its line feed is still being written and is left for the next look.
std::vector<std::string> whole_lines(const std::filesystem::path& p);

}  // namespace velmo::test
