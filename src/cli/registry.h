#pragma once
// Records of the coding-CLI children and the terminal as the application state holds them.
// Only what shutdown touches is here; the CLI subsystem fills in the rest.
#include <sys/types.h>

#include <string>

namespace velmo {

// One coding-CLI child. The child leads its own process group, which stands in for its job:
// killing the group ends the child and everything it started.
struct CliSession {
  std::string key;
  pid_t pid = -1;     // the child process (and process-group id)
  int stdin_fd = -1;  // our end of its standard input, -1 when closed
};

// The one terminal session.
struct PtySession {
  pid_t pid = -1;  // the child in the pseudo terminal (and its session/process-group id)
};

}  // namespace velmo
