#pragma once
// Edits and writes of one file take turns within the process: each holds the file's turn from its
// read (or its step's checkpoint) to its rename, so two calls on one file never both replace what
// the same read saw. A turn is keyed by the file's folder (device and inode) and its name there, so
// every spelling of the path that reaches that folder shares it. The holder may take it again.
#include <memory>
#include <string>
#include <string_view>

namespace velmo {

class FileTurn {
 public:
  struct Slot;
  FileTurn() = default;
  explicit FileTurn(std::shared_ptr<Slot> slot);
  FileTurn(FileTurn&& other) noexcept = default;
  FileTurn& operator=(FileTurn&& other) noexcept;
  FileTurn(const FileTurn&) = delete;
  FileTurn& operator=(const FileTurn&) = delete;
  ~FileTurn();

 private:
  void release();
  std::shared_ptr<Slot> slot_;
};

// Waits for and takes the turn of `name` in the folder held open as `dir_fd`.
[[nodiscard]] FileTurn take_file_turn(int dir_fd, std::string_view name);
// The turn of a file whose folder does not exist yet, by its path. Taken before any turn by folder.
[[nodiscard]] FileTurn take_file_turn(std::string_view path);

}  // namespace velmo
