#pragma once
// A minisign signer for tests: a key pair made from a seed, its public-key file, and signature files
// in minisign's own format (prehashed by default, as minisign signs today).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmo::fakes {

class TestSigner {
 public:
  // The same seed gives the same key (and key id).
  explicit TestSigner(uint8_t seed = 1);

  // The public-key file's text, and base64 of it (the form the build setting holds).
  std::string public_key_file() const;
  std::string public_key_b64() const;
  // The signature file's text for `data`; `trusted_comment` is signed along with it.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;
  // The same as base64, the form the release feed carries.
  std::string sign_b64(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;
  // minisign's default trusted comment for a file name.
  static std::string comment_for(std::string_view file_name);
  // Writes the secret-key file minisign reads (unencrypted), for cross-checks with the real tool.
  std::string secret_key_file() const;

 private:
  std::array<unsigned char, 8> id_{};
  std::array<unsigned char, 32> pk_{};
  std::array<unsigned char, 64> sk_{};
};

}  // namespace velmo::fakes
