/*
 * Turns the relay settings into JSON text and back, sealing the token on the way out and opening
 * it on the way in. Loading reads the file, parses it strictly into a record that still holds the
 * token as written, then opens that token or seals it in place. The address check, the on/off test
 * and the base for request URLs work on values alone. Nothing is cached between calls, so each
 * read goes back to disk.
 */
#include "remote/config.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/regular_file.h"
#include "core/json.h"
#include "core/text.h"
#include "platform/secret_store.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kRemoteFileMode = 0600;
constexpr std::string_view kFieldNames[] = {"enabled", "relay", "token"};

bool is_field(std::string_view key) {
  for (std::string_view f : kFieldNames)
    if (key == f) return true;
  return false;
}

JsonReadOptions remote_read_options() {
  JsonReadOptions o;
  o.reject_duplicate_keys = true;
  // Names the key only when it is a known field at depth 1; for other keys, and for keys deeper
  // down, it returns nothing.
  o.duplicate_field = [](std::size_t depth, std::string_view key) -> std::optional<std::string> {
    if (depth == 1 && is_field(key)) return std::string(key);
    return std::nullopt;
  };
  return o;
}

// The stored record: the token as written in the file (sealed or, in older files, in the clear).
std::expected<RemoteConfig, JsonReadError> parse_remote_file(std::string_view text) {
  auto parsed = parse_json_strict(text, remote_read_options());
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(json_error_at_end(text, "expected a JSON object"));
  RemoteConfig c;
  // Unknown keys are skipped without a type check and absent ones keep their defaults, so "{}"
  // parses to a disabled configuration.
  for (const auto& [key, value] : parsed->items()) {
    if (key == "enabled") {
      if (!value.is_boolean())
        return std::unexpected(json_error_at_end(text, "invalid type for `enabled`, expected a boolean"));
      c.enabled = value.get<bool>();
    } else if (key == "relay" || key == "token") {
      if (!value.is_string())
        return std::unexpected(json_error_at_end(text, fmt::format("invalid type for `{}`, expected a string", key)));
      (key == "relay" ? c.relay : c.token) = value.get<std::string>();
    }
  }
  return c;
}

bool is_sealed_form(std::string_view stored) { return stored.starts_with(kProtectedKeyPrefix); }

// Call only after is_sealed_form: substr throws when the text is shorter than the prefix. Bad
// base64, a blob the box does not open and plain bytes that are not UTF-8 all give nothing.
std::optional<std::string> open_token(std::string_view stored, platform::SecretBox& box) {
  auto blob = base64_decode(stored.substr(kProtectedKeyPrefix.size()));
  if (!blob) return std::nullopt;
  auto plain = box.open(*blob, kRelayTokenContext);
  if (!plain || !is_valid_utf8(*plain)) return std::nullopt;
  return std::move(*plain);
}

void console_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool is_loopback_host(std::string_view host) {
  if (to_lower_ascii(host) == "localhost" || host == "[::1]") return true;
  // 127.x.y.z: four decimal parts of 0 to 255.
  int parts = 0;
  size_t i = 0;
  // Running while i equals the size gives a trailing dot its empty last part, which is refused:
  // "127.0.0.1." fails at i = 10. "127.1" passes part by part but ends with parts = 2, so the
  // final count refuses it.
  while (i <= host.size()) {
    size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    if (v > 255 || (parts == 0 && v != 127)) return false;
    ++parts;
    i = end + 1;
    if (end == host.size()) break;
  }
  return parts == 4;
}

}  // namespace

RemoteFiles default_remote_files() { return RemoteFiles{app_data_dir() / kRemoteFileName, &platform::user_secret_box()}; }

// An empty token is written as an empty string, not sealed, so it reads back as unset. A failed
// seal returns the error and no text, so the clear token cannot end up in the file instead.
std::expected<std::string, std::string> remote_config_text(const RemoteConfig& config, platform::SecretBox& box) {
  std::string stored;
  if (!config.token.empty()) {
    auto sealed = box.seal(config.token, kRelayTokenContext);
    if (!sealed) return std::unexpected(fmt::format("系统加密失败：{}", sealed.error()));
    stored = fmt::format("{}{}", kProtectedKeyPrefix, base64_encode(*sealed));
  }
  OrderedJson out = OrderedJson::object();
  out["enabled"] = config.enabled;
  out["relay"] = config.relay;
  out["token"] = stored;
  return dump_pretty(out);
}

RemoteConfig load_remote_config(const RemoteFiles& files) {
  auto text = read_regular_file(files.file);
  if (!text) return {};
  auto stored = parse_remote_file(*text);
  if (!stored) {
    console_line(fmt::format("[remote] 配置读不出来（按未开启处理）：{}\n", stored.error().message));
    return {};
  }
  RemoteConfig c = std::move(*stored);
  if (c.token.empty() || files.box == nullptr) return c;
  if (is_sealed_form(c.token)) {
    auto plain = open_token(c.token, *files.box);
    if (!plain) {
      console_line(fmt::format("{}\n", kTokenUnopenedLine));
      // Enabled and relay stay as stored; the empty token alone makes remote_mode_on false.
      c.token.clear();
      return c;
    }
    c.token = std::move(*plain);
    return c;
  }
  // An older file with the token in the clear: seal it in place now, keeping everything else.
  auto sealed_text = remote_config_text(c, *files.box);
  // A failed seal or write is ignored: the token is still used, and the next load finds it in the
  // clear and tries again.
  if (sealed_text) (void)write_atomic_mode(files.file, *sealed_text, kRemoteFileMode);
  return c;
}

namespace {

// C0 controls, DEL, and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F).
bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The lead byte alone proves nothing: C2 85 is a control, while C2 A9 is a printable sign and
    // passes.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> relay_address_fault(std::string_view relay) {
  const bool plain = relay.starts_with("http://");
  if (!plain && !relay.starts_with("https://")) return std::string(kRelaySchemeText);
  if (has_control_character(relay)) return std::string(kRelayControlText);
  std::string_view rest = relay.substr(plain ? 7 : 8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port;
  // Brackets are kept and the port dropped, so "[::1]:8080" becomes "[::1]", the form
  // is_loopback_host compares with. Cutting at the first colon would leave just "[".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? host : host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (plain && !is_loopback_host(host)) return std::string(kRelayHttpsText);
  if (at != std::string_view::npos) return std::string(kRelayUserinfoText);
  return std::nullopt;
}

bool remote_mode_on(const RemoteConfig& config) {
  return config.enabled && !trim_ws(config.relay).empty() && !trim_ws(config.token).empty();
}

std::string relay_base(std::string_view relay) {
  std::string_view base = trim_ws(relay);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// Unlike load_remote_config, this neither prints nor rewrites the file; a token still in the clear
// is returned as it is.
std::optional<std::string> stored_relay_token(const RemoteFiles& files) {
  auto text = read_regular_file(files.file);
  if (!text || files.box == nullptr) return std::nullopt;
  auto stored = parse_remote_file(*text);
  if (!stored || stored->token.empty()) return std::nullopt;
  if (!is_sealed_form(stored->token)) return stored->token;
  return open_token(stored->token, *files.box);
}

}  // namespace velmo
