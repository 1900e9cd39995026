/*
 * Makes minisign keys and signatures with libsodium from a single seed byte, all in memory. The
 * constructor fills the key id and both keys once, and the const methods just read them, so calls
 * can come in whatever order a test needs. Each file's text starts with an untrusted comment line,
 * followed by base64 of a packed binary record; the methods with b64 in their name encode that
 * whole text a second time.
 */
#include "fakes/update_server/test_signer.h"

#include <sodium.h>

#include <stdexcept>

namespace velmo::fakes {

namespace {

std::string b64(std::string_view bytes) {
  // The encoded length counts a terminating zero: 3 bytes need 4 characters plus the zero, so the
  // buffer starts at 5 and ends at 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

// Prints the id from its last byte to its first, as a little-endian number. Seed 1 gives the bytes
// A7 to AE, shown as AEADACABAAA9A8A7.
std::string hex_id(const std::array<unsigned char, 8>& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int i = 7; i >= 0; --i) {
    out += digits[id[static_cast<size_t>(i)] >> 4];
    out += digits[id[static_cast<size_t>(i)] & 15];
  }
  return out;
}

}  // namespace

TestSigner::TestSigner(uint8_t seed) {
  // sodium_init returns 1 when the library is already set up, so just a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  unsigned char s[crypto_sign_SEEDBYTES];
  // The cast wraps modulo 256; seed 1 fills the buffer with 31, 32 and so on up to 62.
  for (size_t i = 0; i < sizeof s; ++i) s[i] = static_cast<unsigned char>(seed * 31 + i);
  crypto_sign_seed_keypair(pk_.data(), sk_.data(), s);
  // Bytes above 0x7f in the key id, as real keys have them.
  for (size_t i = 0; i < id_.size(); ++i) id_[i] = static_cast<unsigned char>(0xA0 + seed * 7 + i);
}

std::string TestSigner::public_key_file() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
  return "untrusted comment: minisign public key " + hex_id(id_) + "\n" + b64(raw) + "\n";
}

std::string TestSigner::public_key_b64() const { return b64(public_key_file()); }

std::string TestSigner::sign(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  std::string message(data);
  if (prehashed) {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(h), sizeof h);
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       sk_.data());
  // The tag tells the verifier whether the signature covers the BLAKE2b hash ("ED") or the data
  // itself ("Ed").
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  line.append(reinterpret_cast<const char*>(sig), sizeof sig);
  // The second signature covers the first one followed by the trusted comment, which ties the
  // comment to this very signature.
  std::string global_msg(reinterpret_cast<const char*>(sig), sizeof sig);
  global_msg += trusted_comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       sk_.data());
  return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
         std::string(trusted_comment) + "\n" + b64(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) +
         "\n";
}

std::string TestSigner::sign_b64(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  return b64(sign(data, trusted_comment, prehashed));
}

std::string TestSigner::comment_for(std::string_view file_name) {
  return "timestamp:1765000000\tfile:" + std::string(file_name) + "\thashed";
}

std::string TestSigner::secret_key_file() const {
  // Unencrypted secret key: "Ed", kdf "\0\0", checksum "B2", 32 bytes salt, 8 opslimit, 8 memlimit,
  // then id (8), secret key (64) and checksum (32) = BLAKE2b-256 of "Ed" + id + secret key.
  std::string raw = "Ed";
  raw.append(2, '\0');
  raw += "B2";
  // Salt and both limits stay zero; the whole record comes to 158 bytes.
  raw.append(32 + 8 + 8, '\0');
  std::string keynum;
  keynum.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  keynum.append(reinterpret_cast<const char*>(sk_.data()), sk_.size());
  std::string summed = "Ed" + keynum;
  unsigned char sum[32];
  crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(summed.data()), summed.size(), nullptr, 0);
  raw += keynum;
  raw.append(reinterpret_cast<const char*>(sum), sizeof sum);
  return "untrusted comment: minisign encrypted secret key\n" + b64(raw) + "\n";
}

}  // namespace velmo::fakes
