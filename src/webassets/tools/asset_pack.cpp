// Build-time tool: packs every file of the built page into a C++ source file.
//
//   velmo_asset_pack <dist-folder> <output.cpp> [function name, default embedded_asset_entries]
//
// Each file is compressed with Brotli (quality 11) and written as a string literal; HTML files also
// get the sha256 hash sources of their inline scripts for the Content-Security-Policy. The output is
// rewritten only when its text changes, so an unchanged page costs no recompilation.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Packed {
  std::string key;
  std::string compressed;
  std::size_t size = 0;
  std::vector<std::string> hashes;
};

bool read_all(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& in, std::string& out) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(in.size());
  if (cap == 0) cap = in.size() + 1024;
  out.resize(cap);
  std::size_t size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS,
                             BROTLI_MODE_GENERIC, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "'sha256-<base64>'" of the text.
std::string hash_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// The texts of the inline scripts (a <script> element without a src attribute) of an HTML page.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string_view tag(low.data() + pos, tag_end - pos);
    const std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t i = tag.find("src"); i != std::string_view::npos; i = tag.find("src", i + 1)) {
      const char before = tag[i - 1];
      std::size_t j = i + 3;
      while (j < tag.size() && (tag[j] == ' ' || tag[j] == '\t' || tag[j] == '\n' || tag[j] == '\r')) ++j;
      if ((before == ' ' || before == '\t' || before == '\n' || before == '\r') && j < tag.size() && tag[j] == '=') {
        has_src = true;
      }
    }
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 1;
  }
  return out;
}

// Bytes as a C++ string literal split over lines; octal escapes never run into the next character.
void write_literal(std::ostream& os, std::string_view bytes) {
  static const char* const kOct = "01234567";
  std::size_t col = 0;
  os << "    \"";
  for (unsigned char c : bytes) {
    if (col >= 100) {
      os << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      os << static_cast<char>(c);
      col += 1;
    } else {
      os << '\\' << kOct[(c >> 6) & 7] << kOct[(c >> 3) & 7] << kOct[c & 7];
      col += 4;
    }
  }
  os << "\"";
}

// A key as the body of a string literal: printable ASCII as it is, everything else octal-escaped.
std::string escape_key(std::string_view key) {
  static const char* const kOct = "01234567";
  std::string out;
  for (unsigned char c : key) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += kOct[(c >> 6) & 7];
      out += kOct[(c >> 3) & 7];
      out += kOct[c & 7];
    }
  }
  return out;
}

int run(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s <dist-folder> <output.cpp> [function name]\n", argv[0]);
    return 2;
  }
  const std::string function = argc == 4 ? argv[3] : "embedded_asset_entries";
  if (sodium_init() < 0) {
    std::fprintf(stderr, "asset_pack: libsodium failed to start\n");
    return 1;
  }
  const fs::path dist = argv[1];
  const fs::path out_path = argv[2];
  std::error_code ec;
  if (!fs::is_regular_file(dist / "index.html", ec)) {
    std::fprintf(stderr, "asset_pack: %s has no index.html (build the page first)\n", dist.c_str());
    return 1;
  }

  std::vector<Packed> files;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Packed p;
    p.key = "/";
    p.key += fs::relative(it->path(), dist).generic_string();
    std::string bytes;
    if (!read_all(it->path(), bytes)) {
      std::fprintf(stderr, "asset_pack: cannot read %s\n", it->path().c_str());
      return 1;
    }
    p.size = bytes.size();
    if (!compress(bytes, p.compressed)) {
      std::fprintf(stderr, "asset_pack: cannot compress %s\n", it->path().c_str());
      return 1;
    }
    const std::string low = lower(p.key);
    if (low.ends_with(".html") || low.ends_with(".htm")) {
      for (const auto& script : inline_scripts(bytes)) p.hashes.push_back(hash_source(script));
    }
    files.push_back(std::move(p));
  }
  if (ec) {
    std::fprintf(stderr, "asset_pack: cannot list %s: %s\n", dist.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const Packed& a, const Packed& b) { return a.key < b.key; });

  std::ostringstream os;
  os << "// Generated by velmo_asset_pack from the built page: do not edit.\n"
     << "#include \"webassets/assets.h\"\n\n"
     << "namespace velmo::ui_generated {\nnamespace {\n\n";
  std::size_t whole = 0, stored = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    os << "// " << escape_key(files[i].key) << ": " << files[i].size << " bytes, " << files[i].compressed.size()
       << " stored\nconst char kData" << i << "[] =\n";
    write_literal(os, files[i].compressed);
    os << ";\n";
    if (!files[i].hashes.empty()) {
      os << "constexpr std::string_view kHashes" << i << "[] = {";
      for (const auto& h : files[i].hashes) os << "\"" << h << "\", ";
      os << "};\n";
    }
    os << "\n";
    whole += files[i].size;
    stored += files[i].compressed.size();
  }
  os << "const AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    os << "    {\"" << escape_key(files[i].key) << "\", {kData" << i << ", sizeof kData" << i << " - 1}, "
       << files[i].size << ", ";
    if (files[i].hashes.empty()) {
      os << "{}";
    } else {
      os << "kHashes" << i;
    }
    os << "},\n";
  }
  os << "};\n\n}  // namespace\n\n"
     << "std::span<const AssetEntry> " << function << "() { return kEntries; }\n\n"
     << "}  // namespace velmo::ui_generated\n";

  const std::string text = os.str();
  std::string old;
  if (!(fs::exists(out_path, ec) && read_all(out_path, old) && old == text)) {
    const fs::path tmp = out_path.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) {
        std::fprintf(stderr, "asset_pack: cannot write %s\n", tmp.c_str());
        return 1;
      }
    }
    fs::rename(tmp, out_path, ec);
    if (ec) {
      std::fprintf(stderr, "asset_pack: cannot write %s: %s\n", out_path.c_str(), ec.message().c_str());
      return 1;
    }
  }
  std::printf("asset_pack: %zu files, %zu bytes, %zu stored\n", files.size(), whole, stored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asset_pack: %s\n", e.what());
    return 1;
  }
}
