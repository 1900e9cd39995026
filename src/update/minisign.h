#pragma once
// Minisign signatures (Ed25519 over the file, or over its BLAKE2b-512 hash, plus a global signature
// over the trusted comment), checked against a public key given as base64 of its key file.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmo {

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

// The key from base64 of a public-key file ("untrusted comment: ..." line, then the base64 key line)
// or from the key line alone.
[[nodiscard]] std::expected<MinisignKey, std::string> parse_minisign_pubkey(std::string_view b64_or_line);

// Checks `data` against a signature file given as base64 of its text (as the release feed carries
// it) or as the text itself. Answers the trusted comment. Texts: "The signature was created with a
// different key than the one provided", "The signature verification failed", and what is wrong with
// a malformed signature.
[[nodiscard]] std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view data,
                                                                      std::string_view signature);

// The text of a signature file handed over either as itself or as base64 of itself.
std::string minisign_file_text(std::string_view given);

// Whether a trusted comment names `file` in a "file:NAME" field (tab separated, as minisign writes it).
bool trusted_comment_names_file(std::string_view comment, std::string_view file);

}  // namespace velmo
