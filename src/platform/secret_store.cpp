/*
 * Encrypts and decrypts short secrets with a key kept in a file, creating that file the first time
 * something is sealed. Both directions read the key afresh into a buffer that is wiped on scope
 * exit, so no key stays in memory between calls. Sealing creates a key only if the file is missing
 * and then reads it back, which makes concurrent first users converge on one key. The per-user box
 * holds no state: it works out the path on each call and delegates to a temporary file-backed box.
 */
#include "platform/secret_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/dirs.h"

namespace velmo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The header states the key size without including libsodium; the build stops here if the two ever
// differ.
static_assert(kSecretKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool sodium_ready() {
  // The static runs the initialisation once even with concurrent first callers. A result of 1
  // means it was already initialised, hence the comparison with zero.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The key, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kSecretKeyBytes> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The split matters to seal: only `missing` leads to a new key. Replacing a damaged or unreadable
// file would make everything sealed under the old key impossible to open.
enum class KeyRead { ok, missing, bad };

// Reads the key file: a regular file (not a link) of exactly 32 bytes.
KeyRead read_key(const fs::path& path, Key& key, std::string& why) {
  Fd f;
  // With O_NOFOLLOW a link as the last path component makes the open fail, and that failure counts
  // as bad, not missing.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) {
    // Saved at once, because building the message may change errno before the classification
    // below.
    const int err = errno;
    why = fmt::format("密钥文件 {} 打不开：{}", path.string(), errno_text(err));
    return err == ENOENT || err == ENOTDIR ? KeyRead::missing : KeyRead::bad;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    why = fmt::format("密钥文件 {} 读不了：{}", path.string(), errno_text(errno));
    return KeyRead::bad;
  }
  // The check is made on the open descriptor, so it describes the same file that is read next.
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSecretKeyBytes)) {
    why = fmt::format("密钥文件 {} 已损坏（应为 {} 字节的普通文件）", path.string(), kSecretKeyBytes);
    return KeyRead::bad;
  }
  std::size_t off = 0;
  // A read may return fewer bytes than asked: after 20 bytes the next round asks for the remaining
  // 12.
  while (off < key.bytes.size()) {
    const ssize_t n = ::read(f.fd, key.bytes.data() + off, key.bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file, so the file shrank after its size was checked; errno says nothing in
    // that case.
    if (n <= 0) {
      why = fmt::format("密钥文件 {} 读不了：{}", path.string(), n < 0 ? errno_text(errno) : "文件变短了");
      return KeyRead::bad;
    }
    off += static_cast<std::size_t>(n);
  }
  return KeyRead::ok;
}

// Creates the key file when it is missing. The new key is written to a private temporary file and
// linked into place, so concurrent first uses (threads or processes) agree on one key.
std::expected<void, std::string> create_key(const fs::path& path) {
  // A bare file name has an empty parent, which cannot be created or opened, so the current folder
  // stands in.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("建不了密钥目录 {}：{}", dir.string(), errno_text(ec.value())));
  ::chmod(dir.c_str(), 0700);  // the folder is ours alone; a failure leaves the 0600 file as the guard

  Key key;
  crypto_aead_xchacha20poly1305_ietf_keygen(key.bytes.data());
  std::array<unsigned char, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::string suffix;
  for (unsigned char c : tag) suffix += fmt::format("{:02x}", c);
  // The temporary file sits beside the key because a hard link cannot cross file systems. Eight
  // random bytes, 16 hex digits, keep concurrent creators apart.
  const fs::path tmp = dir / fmt::format(".{}.{}.tmp", path.filename().string(), suffix);
  {
    Fd f;
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0) return std::unexpected(fmt::format("写不了密钥文件 {}：{}", tmp.string(), errno_text(errno)));
    const ssize_t n = ::write(f.fd, key.bytes.data(), key.bytes.size());
    // The bytes reach the disk before the final name exists, so that name does not appear on a
    // half-written key.
    if (n != static_cast<ssize_t>(key.bytes.size()) || ::fsync(f.fd) != 0) {
      const int err = n < 0 ? errno : EIO;
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("写不了密钥文件 {}：{}", tmp.string(), errno_text(err)));
    }
  }
  // Unlike a rename, link refuses to replace an existing file. The loser of a race gets EEXIST,
  // drops its own key and counts as successful, since seal reads the winner's key next.
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST)
    return std::unexpected(fmt::format("写不了密钥文件 {}：{}", path.string(), errno_text(err)));
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Makes the new directory entry durable as well; this is best effort, as the key is already
  // usable.
  if (d.fd >= 0) ::fsync(d.fd);
  return {};
}

}  // namespace

KeyFileSecretBox::KeyFileSecretBox(fs::path key_file) : key_file_(std::move(key_file)) {}

std::expected<std::string, std::string> KeyFileSecretBox::seal(std::string_view plain, std::string_view associated) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium 初始化失败"));
  Key key;
  std::string why;
  KeyRead r = read_key(key_file_, key, why);
  if (r == KeyRead::missing) {
    if (auto made = create_key(key_file_); !made) return std::unexpected(made.error());
    // Read back instead of taking the key just made, because another process may have linked its
    // own first.
    r = read_key(key_file_, key, why);
  }
  if (r != KeyRead::ok) return std::unexpected(why);

  // Room for nonce, ciphertext and tag: a 5-byte secret gives 24 + 5 + 16 = 45 bytes.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, kNonceBytes);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + kNonceBytes, &clen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), nullptr, nonce, key.bytes.data());
  out.resize(kNonceBytes + static_cast<std::size_t>(clen));
  return out;
}

std::expected<std::string, std::string> KeyFileSecretBox::open(std::string_view sealed, std::string_view associated) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium 初始化失败"));
  // An empty secret seals to exactly 40 bytes and passes. Anything shorter would make the
  // subtraction that sizes the output wrap around.
  if (sealed.size() < kNonceBytes + kTagBytes)
    return std::unexpected(fmt::format("密文太短（{} 字节）", sealed.size()));
  Key key;
  std::string why;
  // A missing key is an error here: a newly made one could not open existing data.
  if (read_key(key_file_, key, why) != KeyRead::ok) return std::unexpected(why);

  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string out(sealed.size() - kNonceBytes - kTagBytes, '\0');
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &mlen, nullptr, nonce + kNonceBytes,
          sealed.size() - kNonceBytes, reinterpret_cast<const unsigned char*>(associated.data()), associated.size(),
          nonce, key.bytes.data()) != 0) {
    return std::unexpected(fmt::format("密文校验失败：本机密钥 {} 对不上，或数据被改动过", key_file_.string()));
  }
  out.resize(static_cast<std::size_t>(mlen));
  return out;
}

std::optional<fs::path> user_secret_key_path() {
  auto cfg = xdg_config_home();
  if (!cfg) return std::nullopt;
  return *cfg / "velmo" / "secret.key";
}

namespace {

class UserSecretBox final : public SecretBox {
 public:
  std::expected<std::string, std::string> seal(std::string_view plain, std::string_view associated) override {
    auto p = user_secret_key_path();
    if (!p) return std::unexpected(std::string("找不到当前用户的配置目录（HOME 未设置）"));
    return KeyFileSecretBox(*p).seal(plain, associated);
  }
  std::expected<std::string, std::string> open(std::string_view sealed, std::string_view associated) override {
    auto p = user_secret_key_path();
    if (!p) return std::unexpected(std::string("找不到当前用户的配置目录（HOME 未设置）"));
    return KeyFileSecretBox(*p).open(sealed, associated);
  }
};

}  // namespace

SecretBox& user_secret_box() {
  static UserSecretBox box;
  return box;
}

}  // namespace velmo::platform
