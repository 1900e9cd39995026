#pragma once
// "remote.json" in the folder "app-data": whether remote mode is on, the relay's address and the
// desktop token. The token is stored sealed for the current user ("dpapi1:" + base64, like the API
// key, under its own associated data) in a 0600 file, and is never logged or reported.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::platform {
class SecretBox;
}

namespace velmo {

struct RemoteConfig {
  bool enabled = false;
  std::string relay;
  std::string token;  // in the clear, in memory only
};

// Associated data bound to every sealed relay token. Never change it: tokens stored with one value
// cannot be opened with another.
inline constexpr std::string_view kRelayTokenContext = "VelmoDiza-RelayTok-1";

inline constexpr const char* kRemoteFileName = "remote.json";
inline constexpr const char* kRelaySchemeText = "中继地址要以 http:// 或 https:// 开头";
inline constexpr const char* kRelayHttpsText = "中继地址必须用 https://（只有本机地址可以用 http://）";
inline constexpr const char* kRelayUserinfoText = "中继地址里不能带用户名或密码";
inline constexpr const char* kRelayControlText = "中继地址里不能有制表符、换行之类的控制字符";
inline constexpr const char* kRelayMissingText = "开启手机遥控前要先填中继地址";
inline constexpr const char* kTokenMissingText = "开启手机遥控前要先填电脑端令牌";
inline constexpr const char* kTokenUnopenedLine =
    "[remote] 解不开存下来的电脑端令牌（多半是配置从别的电脑或别的 Linux 账号拷过来的），按未填处理";

// Where the configuration lives and the box that seals its token.
struct RemoteFiles {
  std::filesystem::path file;
  platform::SecretBox* box = nullptr;
};

// app-data/remote.json under the data root, sealed with the current user's box.
RemoteFiles default_remote_files();

// The stored configuration; never fails. A missing or unreadable file gives the defaults silently,
// an unparsable one the defaults and a console line naming the fault's place (never a value). A
// token stored in the clear is used and sealed in the file at once; one that does not open reads
// as empty.
RemoteConfig load_remote_config(const RemoteFiles& files);

// The file's text for `config` (pretty-printed; keys enabled, relay, token), the token sealed.
[[nodiscard]] std::expected<std::string, std::string> remote_config_text(const RemoteConfig& config, platform::SecretBox& box);

// Why a relay address (already trimmed, not empty) may not be used, or nothing: a scheme other than
// "http://" or "https://", a control character (tab, line break, ...), plain http to anything but
// this machine, or a user name or password.
std::optional<std::string> relay_address_fault(std::string_view relay);

// Remote mode is on: enabled, with a relay and a token that are not empty after trimming.
bool remote_mode_on(const RemoteConfig& config);

// The relay trimmed and stripped of every trailing "/".
std::string relay_base(std::string_view relay);

// The token in the clear as stored, when there is one that opens (the diagnostic snapshot scrubs it).
std::optional<std::string> stored_relay_token(const RemoteFiles& files);

}  // namespace velmo
