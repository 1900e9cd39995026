#pragma once
// The file copies of the checkpoint store: a workspace file copied into a step's backup folder with
// its mode, and a kept copy put back over the workspace file with the mode it was kept with. Paths
// are bytes: a name that is not UTF-8 is copied and put back as it is.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmo {

// Why one copy into a backup folder failed: the workspace file could not be read (the backup can go
// on without it), or the copy could not be written (the backup folder is unusable).
struct CopyFailure {
  bool reading = false;
  std::string error;  // the system's error text
};

// Copies the regular file `from` to `to` (replacing a file there) and gives the copy the mode of
// `from`, with reading by its owner added so the copy can always be read back. `from` is opened
// without following a link at its last piece.
[[nodiscard]] std::expected<void, CopyFailure> copy_file_with_mode(const std::filesystem::path& from,
                                                                   const std::filesystem::path& to);

// A kept copy: its bytes and its permission bits.
struct KeptCopy {
  std::string bytes;
  unsigned mode = 0644;
};
[[nodiscard]] std::expected<KeptCopy, std::string> read_kept_copy(const std::filesystem::path& copy);

// Puts `bytes` back at `target` with `mode` through the atomic write: a regular file with other
// hard links is rewritten in place (every link keeps naming it, and its space is reserved before a
// byte changes); anything else is replaced whole (a link at the target is replaced itself, never
// followed). Fails with the system's error text.
[[nodiscard]] std::expected<void, std::string> put_file_back(const std::filesystem::path& target, std::string_view bytes,
                                                             unsigned mode);

}  // namespace velmo
