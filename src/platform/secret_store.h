#pragma once
// Secrets kept for the current user: XChaCha20-Poly1305 (libsodium) under a random 32-byte key that
// lives in a 0600 file in a 0700 folder of the user's configuration home, outside the data root. A
// sealed secret can be opened only with the same key file and the same associated data, so a
// configuration copied from another user or machine does not open.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::platform {

inline constexpr std::size_t kSecretKeyBytes = 32;

// Seals and opens short secrets. The window application uses `user_secret_box()`; tests swap in
// their own boxes (another user's key file, a box that refuses).
class SecretBox {
 public:
  virtual ~SecretBox() = default;
  // Encrypts `plain`, binding `associated` (authenticated, not stored). The result is opaque bytes:
  // a fresh 24-byte nonce followed by the ciphertext and its 16-byte tag. Errors are short texts
  // describing the fault.
  [[nodiscard]] virtual std::expected<std::string, std::string> seal(std::string_view plain, std::string_view associated) = 0;
  // Reverses `seal`; fails when the key or the associated data differ or the bytes were altered.
  [[nodiscard]] virtual std::expected<std::string, std::string> open(std::string_view sealed, std::string_view associated) = 0;
};

// A box whose key is the file at `key_file`. `seal` creates the key (and its folder, 0700) on first
// use; `open` never creates one.
class KeyFileSecretBox final : public SecretBox {
 public:
  explicit KeyFileSecretBox(std::filesystem::path key_file);
  [[nodiscard]] std::expected<std::string, std::string> seal(std::string_view plain, std::string_view associated) override;
  [[nodiscard]] std::expected<std::string, std::string> open(std::string_view sealed, std::string_view associated) override;
  const std::filesystem::path& key_file() const { return key_file_; }

 private:
  std::filesystem::path key_file_;
};

// "$XDG_CONFIG_HOME/velmo/secret.key" (or ~/.config/...); nothing when no home folder is known.
std::optional<std::filesystem::path> user_secret_key_path();

// The box of the current user; the key file's place is looked up anew on every call, so a change of
// XDG_CONFIG_HOME takes effect at once.
SecretBox& user_secret_box();

}  // namespace velmo::platform
