/*
 * Reads minisign public keys and signature files and checks data against them with libsodium. Both
 * kinds of input first pass through minisign_file_text, which undoes an outer base64 layer, and
 * are then split into lines whose base64 content is cut at fixed offsets. verify_minisign returns
 * the trusted comment only after both the data signature and the global signature hold. A caller
 * can then pass that comment to trusted_comment_names_file to tie the signature to a file name.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"

namespace velmo {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space belongs to the prefix: what follows it is exactly the comment text that the
// global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

// Removes blanks and tabs at both ends and a carriage return at the end, so files with CRLF line
// ends parse too.
std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two entries, while "a\n\nb" gives three.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool ed25519_ok(const unsigned char* sig, std::string_view message, const MinisignKey& key) {
  return crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.key.data()) == 0;
}

}  // namespace

// The prefix decides: text that starts with the untrusted comment is returned unchanged, anything
// else is tried as base64. Input that does not decode also comes back unchanged, and the callers'
// own format checks then reject it.
std::string minisign_file_text(std::string_view given) {
  const auto trimmed = trim_line(given);
  if (!trimmed.starts_with(kUntrusted)) {
    if (auto decoded = base64_decode(trimmed)) return *decoded;
  }
  return std::string(given);
}

std::expected<MinisignKey, std::string> parse_minisign_pubkey(std::string_view b64_or_line) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
  std::string text = minisign_file_text(b64_or_line);
  std::string_view key_line;
  for (auto line : lines_of(text)) {
    line = trim_line(line);
    if (line.empty() || line.starts_with(kUntrusted)) continue;
    key_line = line;
    break;
  }
  const auto raw = base64_decode(key_line);
  // 42 bytes are 2 for the algorithm "Ed", 8 for the key id and 32 for the Ed25519 key. The copies
  // below rely on this exact size.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    return std::unexpected(std::string("Invalid encoding in minisign public key"));
  MinisignKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view data,
                                                        std::string_view signature) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
  const std::string text = minisign_file_text(signature);
  const auto lines = lines_of(text);
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() < 4 || !trim_line(lines[0]).starts_with(kUntrusted))
    return std::unexpected(std::string("Invalid signature: not a minisign signature file"));
  const auto sig = base64_decode(trim_line(lines[1]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which therefore
  // starts at offset 10.
  if (!sig || sig->size() != 74)
    return std::unexpected(std::string("Invalid signature: the signature line does not decode"));
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return std::unexpected(std::string("Invalid signature: unsupported algorithm"));
  std::string_view trusted_line = lines[2];
  // Only the carriage return is cut. Trimming blanks here as on the other lines would change
  // signed bytes and make the global signature fail.
  if (!trusted_line.empty() && trusted_line.back() == '\r') trusted_line.remove_suffix(1);
  if (!trusted_line.starts_with(kTrusted))
    return std::unexpected(std::string("Invalid signature: the trusted comment is missing"));
  const std::string comment(trusted_line.substr(kTrusted.size()));
  const auto global = base64_decode(trim_line(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string("Invalid signature: the global signature does not decode"));

  // Compared before any signature check so that a wrong key gets its own message. A matching id
  // proves nothing by itself; the checks below decide.
  if (std::memcmp(key.id.data(), sig->data() + 2, key.id.size()) != 0)
    return std::unexpected(std::string("The signature was created with a different key than the one provided"));
  const auto* raw_sig = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  bool ok = false;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself.
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    ok = ed25519_ok(raw_sig, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), key);
  } else {
    ok = ed25519_ok(raw_sig, data, key);
  }
  if (!ok) return std::unexpected(std::string("The signature verification failed"));
  // The trusted comment is signed together with the signature itself.
  std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
  // The signed message is the 64 signature bytes followed by the comment, so a comment taken from
  // another signature file does not pass.
  signed_comment += comment;
  if (!ed25519_ok(reinterpret_cast<const unsigned char*>(global->data()), signed_comment, key))
    return std::unexpected(std::string("The signature verification failed"));
  return comment;
}

// Compares whole fields: in "timestamp:1\tfile:a.zip" the second field names "a.zip", while
// "file:a.zip.old" would not match it.
bool trusted_comment_names_file(std::string_view comment, std::string_view file) {
  while (true) {
    const auto tab = comment.find('\t');
    if (trim_line(comment.substr(0, tab)) == fmt::format("file:{}", file)) return true;
    if (tab == std::string_view::npos) return false;
    comment.remove_prefix(tab + 1);
  }
}

}  // namespace velmo
