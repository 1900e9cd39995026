// Reading a session log back: the file is read piece by piece and only whole lines are looked at,
// so a reader holds one piece and what it makes of it, never the whole file twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "history/log_store.h"
#include "history/log_writer.h"
#include "history/stream_line.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// Whole lines of a log, a piece at a time: each piece ends at a line break, except the last piece
// of the file, which ends where the file ends. A line longer than a piece makes that piece longer.
class LogPieces {
 public:
  static std::expected<LogPieces, std::string> open(const fs::path& path, size_t piece_bytes = kLogPieceBytes) {
    // Without O_NONBLOCK a pipe in the log's place would hold the reader until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    LogPieces pieces(fd, std::max<size_t>(piece_bytes, 1));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(os_error_text(EINVAL));
    pieces.size_ = static_cast<uint64_t>(st.st_size);
    return pieces;
  }

  LogPieces(LogPieces&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), piece_bytes_(o.piece_bytes_), size_(o.size_), carry_(std::move(o.carry_)),
        eof_(o.eof_) {}
  LogPieces& operator=(LogPieces&&) = delete;
  ~LogPieces() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The size the file had when it was opened (it may still grow).
  uint64_t size() const { return size_; }

  // The next piece; an empty one at the end of the file.
  std::expected<std::string, std::string> next() {
    std::string piece = std::move(carry_);
    carry_.clear();
    for (;;) {
      if (eof_) return piece;
      const size_t have = piece.size();
      piece.resize(have + piece_bytes_);
      ssize_t got;
      do {
        got = ::read(fd_, piece.data() + have, piece_bytes_);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return std::unexpected(os_error_text(errno));
      piece.resize(have + static_cast<size_t>(got));
      if (got == 0) {
        eof_ = true;
        return piece;
      }
      // The carried text holds no line break, so any break found was just read.
      const size_t nl = piece.rfind('\n');
      if (nl == std::string::npos) continue;  // no line ends here yet: read on
      carry_.assign(piece, nl + 1);
      piece.resize(nl + 1);
      return piece;
    }
  }

 private:
  LogPieces(int fd, size_t piece_bytes) : fd_(fd), piece_bytes_(piece_bytes) {}

  int fd_;
  size_t piece_bytes_;
  uint64_t size_ = 0;
  std::string carry_;
  bool eof_ = false;
};

// Calls fn(line) for every line of `text`: split at "\n", one "\r" before it removed, a last line
// without "\n" counted.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// One line as the store reads it: nothing when it is not one JSON value (a line that is not UTF-8
// costs only itself); `record` when the value is an object with "kind", kept as it is.
struct LineValue {
  Json value;
  bool record = false;
};
std::optional<LineValue> parse_log_line(std::string_view line) {
  if (!is_valid_utf8(line)) return std::nullopt;
  auto v = parse_json_strict(line);
  if (!v) return std::nullopt;
  const bool record = v->is_object() && v->contains("kind");
  return LineValue{std::move(*v), record};
}

// A value that is not a record of its own, as the record the store makes of it.
Json wrap_log_value(Json value, std::string_view key, uint64_t seq) {
  StreamLineClass c = classify_stream_line(value);
  Json rec = Json::object();
  rec["key"] = std::string(key);
  rec["seq"] = seq;
  rec["kind"] = std::move(c.kind);
  rec["sub"] = std::move(c.sub);
  rec["t_ms"] = 0;
  rec["raw"] = std::move(value);
  return rec;
}

// The JSON text of one piece's values. A wrapped value's "seq" is its place in the whole log, known
// only once the pieces before are counted: the text leaves a gap there, and `gaps` holds each gap's
// offset and the value's place within the piece.
struct PieceText {
  std::string text;  // the values, each followed by ","
  std::vector<std::pair<size_t, uint64_t>> gaps;
  uint64_t values = 0;
};

PieceText render_piece(const std::string& piece, std::string_view key) {
  PieceText out;
  out.text.reserve(piece.size() + piece.size() / 8);
  const std::string key_text = dump_compact(Json(std::string(key)));
  for_each_line(piece, [&](std::string_view line) {
    auto v = parse_log_line(line);
    if (!v) return;
    if (v->record) {
      out.text += dump_compact(v->value);
    } else {
      // The members in the order an object of them is written (ascending byte order).
      StreamLineClass c = classify_stream_line(v->value);
      out.text += "{\"key\":";
      out.text += key_text;
      out.text += ",\"kind\":";
      out.text += dump_compact(Json(std::move(c.kind)));
      out.text += ",\"raw\":";
      out.text += dump_compact(v->value);
      out.text += ",\"seq\":";
      out.gaps.emplace_back(out.text.size(), out.values);
      out.text += ",\"sub\":";
      out.text += dump_compact(Json(std::move(c.sub)));
      out.text += ",\"t_ms\":0}";
    }
    out.text += ',';
    ++out.values;
  });
  return out;
}

// Appends a piece's text to the answer, its gaps filled with the places counted from `base`.
void append_piece(std::string& answer, const PieceText& piece, uint64_t base) {
  size_t from = 0;
  for (const auto& [at, n] : piece.gaps) {
    answer.append(piece.text, from, at - from);
    answer += fmt::format("{}", base + n);
    from = at;
  }
  answer.append(piece.text, from, std::string::npos);
}

}  // namespace

std::expected<std::vector<Json>, std::string> read_session_lines(const fs::path& path, std::string_view key) {
  auto pieces = LogPieces::open(path);
  if (!pieces) return std::unexpected(fmt::format("读取失败：{}", pieces.error()));
  std::vector<Json> out;
  bool kept_read = false;
  for (;;) {
    auto piece = pieces->next();
    if (!piece) return std::unexpected(fmt::format("读取失败：{}", piece.error()));
    // After the log, the records its last writer kept beside it (written into it at the next start).
    if (piece->empty() && !std::exchange(kept_read, true)) *piece = read_kept_records(path);
    if (piece->empty()) break;
    for_each_line(*piece, [&](std::string_view line) {
      auto v = parse_log_line(line);
      if (!v) return;
      if (v->record) {
        out.push_back(std::move(v->value));
      } else {
        out.push_back(wrap_log_value(std::move(v->value), key, out.size()));
      }
    });
  }
  return out;
}

std::expected<std::string, std::string> read_session_json_text(const fs::path& path, std::string_view key,
                                                               unsigned workers, size_t piece_bytes) {
  auto pieces = LogPieces::open(path, piece_bytes);
  if (!pieces) return std::unexpected(fmt::format("读取失败：{}", pieces.error()));
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);

  // The answer is about as long as the log. Its room is taken at once: pages that are never written
  // cost no memory, and the text is never copied to a larger buffer while it grows.
  std::string answer;
  answer.reserve(static_cast<size_t>(pieces->size() + pieces->size() / 2 + 4096));
  answer += '[';
  uint64_t values = 0;
  // Pieces are rendered side by side and joined in file order; at most one per worker is in flight
  // besides the one being read.
  std::deque<std::future<PieceText>> in_flight;
  auto join_oldest = [&] {
    PieceText done = in_flight.front().get();
    in_flight.pop_front();
    append_piece(answer, done, values);
    values += done.values;
  };
  const std::string key_text(key);
  bool kept_read = false;
  for (;;) {
    auto piece = pieces->next();
    if (!piece) {
      in_flight.clear();  // each future waits for its piece as it goes
      return std::unexpected(fmt::format("读取失败：{}", piece.error()));
    }
    if (piece->empty() && !std::exchange(kept_read, true)) *piece = read_kept_records(path);
    if (piece->empty()) break;
    if (in_flight.size() >= workers) join_oldest();
    auto text = std::make_shared<const std::string>(std::move(*piece));
    auto render = [text, &key_text] { return render_piece(*text, key_text); };
    if (workers == 1) {
      std::promise<PieceText> p;
      p.set_value(render());
      in_flight.push_back(p.get_future());
    } else {
      try {
        in_flight.push_back(std::async(std::launch::async, render));
      } catch (const std::system_error&) {
        std::promise<PieceText> p;  // no thread to be had: this one renders the piece
        p.set_value(render());
        in_flight.push_back(p.get_future());
      }
    }
  }
  while (!in_flight.empty()) join_oldest();
  if (answer.back() == ',') answer.back() = ']';
  else answer += ']';
  return answer;
}

}  // namespace velmo
