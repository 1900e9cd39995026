// Starting a command on a ready keeper: the text its stub receives (folder, program, arguments,
// environment) and the command's standard streams (the null device, pipes, ours, or a terminal).
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/job_parts.h"
#include "platform/keeper/keeper_protocol.h"

extern char** environ;

namespace velmo::platform::jobs {

namespace {

using keeper::GoMsg;
using keeper::StatusMsg;

// The program's path: as given when it names a folder part, else the first executable on PATH.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (dir.empty()) dir = ".";  // an empty PATH entry means the current folder
    std::string candidate;
    candidate.reserve(dir.size() + 1 + program.size());
    candidate.append(dir).append(1, '/').append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return program;  // execve reports it missing
}


std::string start_error(int32_t stage, int err, const std::string& workdir, const std::string& program) {
  const std::string what =
      stage == keeper::kStageWorkdir ? workdir : stage == keeper::kStageProgram ? program : std::string();
  return what.empty() ? errno_text(err) : fmt::format("{}：{}", what, errno_text(err));
}

// The text a stub receives: folder, program path, argv, then the inherited environment with the
// command's pairs applied in order (a later pair of the same name wins). Each part ends with a zero
// byte; a part with a zero byte of its own is cut there, as a C string would be.
struct CommandText {
  std::string bytes;
  uint32_t argc = 0;
  uint32_t envc = 0;
};

CommandText command_text(const ChildCommand& command, const std::string& workdir) {
  CommandText t;
  const auto add = [&](std::string_view part) {
    t.bytes.append(part.substr(0, part.find('\0')));
    t.bytes.push_back('\0');
  };
  add(workdir);
  add(resolve_program(command.program));
  add(command.program);
  for (const auto& a : command.args) add(a);
  t.argc = static_cast<uint32_t>(command.args.size() + 1);
  const auto names = [](std::string_view entry, const std::string& name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (std::any_of(command.env.begin(), command.env.end(), [&](const auto& p) { return names(entry, p.first); }))
      continue;
    add(entry);
    ++t.envc;
  }
  for (auto it = command.env.begin(); it != command.env.end(); ++it) {
    if (std::any_of(std::next(it), command.env.end(), [&](const auto& p) { return p.first == it->first; })) continue;
    add(it->first + "=" + it->second);
    ++t.envc;
  }
  return t;
}


}  // namespace

std::expected<Started, StartFailure> start_on(ReadyKeeper ready, const ChildCommand& command) {
  std::string workdir = command.workdir.native();
  if (workdir.empty()) {
    // This process's folder of the moment (the origin's may be an older one).
    char here[4096];
    if (::getcwd(here, sizeof here)) workdir = here;
  }
  const CommandText text = command_text(command, workdir);

  // Our ends and the command's ends of each stream.
  int ours[3] = {-1, -1, -1};
  int theirs[3] = {-1, -1, -1};
  int pty_master = -1;
  const auto undo = [&](std::string error, bool retry = false) {
    for (int i = 0; i < 3; ++i) {
      close_fd(ours[i]);
      close_fd(theirs[i]);
    }
    close_fd(pty_master);
    discard_keeper(ready, false);
    return std::unexpected(StartFailure{std::move(error), retry});
  };

  GoMsg go{keeper::kGo, 0, 0, text.argc, text.envc, static_cast<uint32_t>(text.bytes.size())};
  std::vector<int> attached;
  if (command.terminal) {
    pty_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (pty_master < 0 || ::grantpt(pty_master) != 0 || ::unlockpt(pty_master) != 0 ||
        ::ptsname_r(pty_master, name, sizeof name) != 0)
      return undo(std::string(kTerminalFailureText) + errno_text(errno));
    winsize ws{};
    ws.ws_row = command.terminal->rows;
    ws.ws_col = command.terminal->cols;
    ::ioctl(pty_master, TIOCSWINSZ, &ws);
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return undo(std::string(kTerminalFailureText) + errno_text(errno));
    // Line editing works on characters: an erase in canonical mode takes a whole UTF-8 character.
    // Set before the program starts, so it cannot race the program's own terminal settings.
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
      t.c_iflag |= IUTF8;
      ::tcsetattr(slave, TCSANOW, &t);
    }
    theirs[0] = slave;  // all three streams
    go.terminal = 1;
    attached.push_back(slave);
  } else {
    const StreamMode modes[3] = {command.in, command.out, command.err};
    for (int i = 0; i < 3; ++i) {
      if (modes[i] == StreamMode::Null) continue;  // the stub's own stream is /dev/null
      go.streams |= 1 << i;
      if (modes[i] == StreamMode::Inherit) {
        attached.push_back(i);  // ours as it is now
        continue;
      }
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return undo(errno_text(errno));
      ours[i] = i == 0 ? p[1] : p[0];
      theirs[i] = i == 0 ? p[0] : p[1];
      attached.push_back(theirs[i]);
    }
  }
  // The command in one message when it fits, else the rest in further ones.
  const size_t first = std::min<size_t>(text.bytes.size(), keeper::kGoChunk);
  const iovec parts[2] = {{&go, sizeof go}, {const_cast<char*>(text.bytes.data()), first}};
  // A stub that is gone before its command came (killed from outside): another keeper may do.
  const auto lost = [] { return errno == EPIPE || errno == ECONNRESET; };
  if (send_with_fds(ready.start, parts, attached) < 0) return undo(errno_text(errno), lost());
  for (size_t at = first; at < text.bytes.size(); at += keeper::kGoChunk) {
    const size_t len = std::min<size_t>(text.bytes.size() - at, keeper::kGoChunk);
    ssize_t n;
    while ((n = ::send(ready.start, text.bytes.data() + at, len, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (n < 0) return undo(errno_text(errno), lost());
  }
  for (int i = 0; i < 3; ++i) close_fd(theirs[i]);

  // The stub's exec closes its end of the start socket; a failed start says why first.
  StatusMsg what{};
  ssize_t n;
  while ((n = ::recv(ready.start, &what, sizeof what, 0)) < 0 && errno == EINTR) {
  }
  close_fd(ready.start);

  // The next job's keeper gets ready while this command runs.
  ask_for_spares();
  if (n == static_cast<ssize_t>(sizeof what) && what.kind == keeper::kFailed) {
    // The stub has gone; its keeper leaves once it has reaped it, and then its cgroup is empty.
    ::shutdown(ready.fd, SHUT_WR);
    bool leaving = false;
    pollfd p{ready.fd, POLLIN, 0};
    while (!leaving && ::poll(&p, 1, 2000) > 0) {
      StatusMsg msg{};
      if (::recv(ready.fd, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) break;
      leaving = msg.kind == keeper::kLeaving || (msg.kind == keeper::kExited && msg.b == 1);
    }
    for (int i = 0; i < 3; ++i) close_fd(ours[i]);
    close_fd(pty_master);
    close_fd(ready.fd);
    return_job_cgroup(std::move(ready.cgroup), leaving);
    return std::unexpected(StartFailure{start_error(what.a, what.b, workdir, command.program)});
  }

  return Started{ready.keeper, ready.stub, {ours[0], ours[1], ours[2], pty_master, ready.fd}, std::move(ready.cgroup)};
}


}  // namespace velmo::platform::jobs
