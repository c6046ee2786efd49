// asset-pack: packs the built page for the executable.
//
//   asset-pack <page-dir> <out-dir>
//
// Every file under <page-dir> is compressed with Brotli into <out-dir>/blobs/
// and becomes one entry of the asset table, keyed by its path under the page
// root with a leading "/". <out-dir>/asset_table.cpp embeds the blobs with
// .incbin (top-level asm, no byte arrays) and holds the sorted table and the
// script hashes of the page's security policy: one global hash per script
// file of the bundle and, per HTML page, the hashes of its inline scripts.
// Outputs are rewritten only when their content changes.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct PackedFile {
  std::string key;       // "/assets/index-xxxx.js"
  std::string bytes;     // unpacked
  std::string packed;    // Brotli
};

bool read_all(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Leaves an unchanged file alone so that the build does not redo its users.
bool write_if_changed(const fs::path& path, const std::string& content) {
  std::string old;
  if (read_all(path, old) && old == content) return true;
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

bool brotli_pack(const std::string& in, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

// "'sha256-<Base64 of the digest>'", a policy source expression.
std::string script_hash(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The bodies of the <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  const std::string low = lower(html);
  size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    size_t after = pos + 7;
    if (after < low.size() && !std::isspace(static_cast<unsigned char>(low[after])) && low[after] != '>') {
      pos = after;
      continue;
    }
    size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    std::string_view tag(low.data() + after, tag_end - after);
    bool has_src = false;
    for (size_t at = tag.find("src"); at != std::string_view::npos; at = tag.find("src", at + 3)) {
      bool starts = at == 0 || std::isspace(static_cast<unsigned char>(tag[at - 1]));
      size_t next = at + 3;
      while (next < tag.size() && std::isspace(static_cast<unsigned char>(tag[next]))) ++next;
      if (starts && next < tag.size() && tag[next] == '=') has_src = true;
    }
    size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return scripts;
}

// A C++ string literal; octal escapes keep following digits unambiguous.
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// The inside of a C++ string literal (no quotes added).
std::string cpp_escape(std::string_view s) {
  std::string lit = cpp_literal(s);
  return lit.substr(1, lit.size() - 2);
}

std::string hex_digest(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string asm_literal(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int fail(const std::string& text) {
  std::fprintf(stderr, "asset-pack: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: asset-pack <page-dir> <out-dir>\n", stderr);
    return 2;
  }
  if (sodium_init() < 0) return fail("libsodium did not start");
  const fs::path page_dir = argv[1];
  const fs::path out_dir = fs::absolute(argv[2]);
  std::error_code ec;
  if (!fs::is_directory(page_dir, ec)) return fail("no page folder at " + page_dir.string());
  fs::create_directories(out_dir / "blobs", ec);
  if (ec) return fail("cannot create " + (out_dir / "blobs").string() + ": " + ec.message());

  std::vector<PackedFile> files;
  for (auto it = fs::recursive_directory_iterator(page_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    PackedFile file;
    file.key = "/" + fs::relative(it->path(), page_dir).generic_string();
    if (!read_all(it->path(), file.bytes)) return fail("cannot read " + it->path().string());
    if (!brotli_pack(file.bytes, file.packed)) return fail("Brotli failed on " + it->path().string());
    files.push_back(std::move(file));
  }
  if (ec) return fail("cannot list " + page_dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const PackedFile& a, const PackedFile& b) { return a.key < b.key; });

  std::ostringstream c;
  c << "// Generated by asset-pack from the built page; do not edit.\n"
       "#include \"config/asset_table.hpp\"\n\n";
  // The blobs go in with .incbin; each one's digest goes into the assembler
  // text beside it, so that this file (even as the compiler cache sees it,
  // comments stripped) changes and is compiled again whenever a blob does.
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path blob = out_dir / "blobs" / (std::to_string(i) + ".br");
    if (!write_if_changed(blob, files[i].packed)) return fail("cannot write " + blob.string());
    const std::string sym = "mvd_asset_blob_" + std::to_string(i);
    c << "// " << cpp_literal(files[i].key) << "\n"
      << "__asm__(\"/* sha256 " << hex_digest(files[i].packed) << " */\\n\"\n"
      << "        \".pushsection .rodata.mvd_assets,\\\"a\\\",@progbits\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \".globl " << sym << "\\n\"\n"
      << "        \".hidden " << sym << "\\n\"\n"
      << "        \".type " << sym << ", @object\\n\"\n"
      << "        \"" << sym << ":\\n\"\n"
      << "        \".incbin " << cpp_escape(asm_literal(blob.string())) << "\\n\"\n"
      << "        \".size " << sym << ", " << files[i].packed.size() << "\\n\"\n"
      << "        \".popsection\\n\");\n"
      << "extern \"C\" __attribute__((visibility(\"hidden\"))) const unsigned char " << sym << "[];\n\n";
  }
  c << "\nnamespace mvd::config {\nnamespace {\n\n";
  c << "constexpr AssetEntry kEntries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    c << "    {" << cpp_literal(files[i].key) << ", mvd_asset_blob_" << i << ", " << files[i].packed.size() << "u, "
      << files[i].bytes.size() << "u},\n";
  if (files.empty()) c << "    {\"\", nullptr, 0u, 0u},\n";
  c << "};\n\n";

  std::vector<std::string> global;
  for (const auto& f : files)
    if (ends_with(f.key, ".js")) global.push_back(script_hash(f.bytes));
  c << "constexpr std::string_view kGlobalScriptHashes[] = {\n";
  for (const auto& h : global) c << "    " << cpp_literal(h) << ",\n";
  if (global.empty()) c << "    \"\",\n";
  c << "};\n\n";

  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const auto& f : files) {
    if (!ends_with(f.key, ".html")) continue;
    std::vector<std::string> hashes;
    for (const auto& body : inline_scripts(f.bytes)) hashes.push_back(script_hash(body));
    pages.emplace_back(f.key, std::move(hashes));
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    c << "constexpr std::string_view kPageHashes" << i << "[] = {";
    for (const auto& h : pages[i].second) c << cpp_literal(h) << ", ";
    if (pages[i].second.empty()) c << "\"\"";
    c << "};\n";
  }
  c << "constexpr PageScriptHashes kPages[] = {\n";
  for (size_t i = 0; i < pages.size(); ++i)
    c << "    {" << cpp_literal(pages[i].first) << ", std::span<const std::string_view>(kPageHashes" << i << ", "
      << pages[i].second.size() << ")},\n";
  if (pages.empty()) c << "    {\"\", {}},\n";
  c << "};\n\n}  // namespace\n\n";
  c << "const AssetTable& embedded_assets() {\n"
       "  static constexpr AssetTable table{\n"
       "      std::span<const AssetEntry>(kEntries, "
    << files.size()
    << "),\n"
       "      std::span<const std::string_view>(kGlobalScriptHashes, "
    << global.size()
    << "),\n"
       "      std::span<const PageScriptHashes>(kPages, "
    << pages.size()
    << "),\n"
       "  };\n"
       "  return table;\n"
       "}\n\n}  // namespace mvd::config\n";

  if (!write_if_changed(out_dir / "asset_table.cpp", c.str())) return fail("cannot write asset_table.cpp");
  return 0;
}
