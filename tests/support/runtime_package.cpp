/*
 * Builds package folders on disk and keeps their manifest in step. Each helper that places a file
 * ends in list(), which hashes what is now on disk and records it in the public manifest, while
 * main_executable() and variant() also fill the fields that name it. Nothing reaches the manifest
 * file until write_manifest() runs, so it comes after the last addition. The free functions at the
 * end combine these steps into ready packages, one of them from a real llama-server build and the
 * others from small shell scripts.
 */
#include "support/runtime_package.hpp"

#include <elf.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "records/codec/codec.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace mvd::test {
namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// DT_SONAME of a 64-bit little-endian ELF shared library.
std::optional<std::string> elf_soname(const std::string& b) {
  // The size test comes first: it keeps the class byte and the header copy below inside the
  // buffer.
  if (b.size() < sizeof(Elf64_Ehdr) || b.compare(0, 4, ELFMAG) != 0 || b[EI_CLASS] != ELFCLASS64) return std::nullopt;
  Elf64_Ehdr eh;
  std::memcpy(&eh, b.data(), sizeof eh);
  // Gives none for an index past the section table or a header that would run past the end of the
  // file. Headers are copied out with memcpy because the string's bytes carry no alignment
  // guarantee for ELF structures.
  const auto section = [&](std::size_t i) -> std::optional<Elf64_Shdr> {
    const std::size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
    if (i >= eh.e_shnum || at + sizeof(Elf64_Shdr) > b.size()) return std::nullopt;
    Elf64_Shdr sh;
    std::memcpy(&sh, b.data() + at, sizeof sh);
    return sh;
  };
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const auto dyn = section(i);
    if (!dyn || dyn->sh_type != SHT_DYNAMIC) continue;
    // A dynamic section's sh_link is the index of the string table that its name offsets refer to.
    const auto strtab = section(dyn->sh_link);
    if (!strtab) return std::nullopt;
    for (std::size_t at = dyn->sh_offset; at + sizeof(Elf64_Dyn) <= dyn->sh_offset + dyn->sh_size; at += sizeof(Elf64_Dyn)) {
      if (at + sizeof(Elf64_Dyn) > b.size()) return std::nullopt;
      Elf64_Dyn d;
      std::memcpy(&d, b.data() + at, sizeof d);
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag != DT_SONAME) continue;
      // d_val is an offset into the string table, not into the file: a table at 0x400 and a value
      // of 0x21 put the name at 0x421.
      const std::size_t name = strtab->sh_offset + d.d_un.d_val;
      if (name >= b.size()) return std::nullopt;
      // Reads up to the first NUL; the string's own terminator stops it at the end of the file at
      // the latest.
      return std::string(b.c_str() + name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  // sodium_init() returns 1 when the library is already running, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  std::array<unsigned char, crypto_hash_sha256_BYTES> h{};
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : h) {
    // High half first: the byte 0xa7 becomes "a7".
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

RuntimePackage::RuntimePackage(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  manifest.runtime_id = std::string(managed_runtime::kRuntimeId);
  manifest.version = "3.21.1";
  manifest.platform = "linux";
  manifest.architecture = "x86_64";
  manifest.backend = "cpu";
  manifest.variants = {"cpu"};
}

// Hashes the file on disk, so it must run after the content is in place. A path that is already
// listed gets its digest replaced, which keeps one entry per path.
void RuntimePackage::list(const std::string& rel, const fs::path& file) {
  const std::string digest = sha256_hex(whole_file(file));
  for (auto& f : manifest.files)
    if (f.path == rel) {
      f.sha256 = digest;
      return;
    }
  manifest.files.push_back({rel, digest});
}

RuntimePackage& RuntimePackage::add_file(const std::string& rel, std::string_view content, bool exec) {
  const fs::path p = dir_ / rel;
  fs::create_directories(p.parent_path());
  write_file(p, std::string(content));
  // Replaces the whole mode with 0750. The digest covers content only, so the mode does not affect
  // it.
  if (exec) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  list(rel, p);
  return *this;
}

RuntimePackage& RuntimePackage::add_copy(const std::string& rel, const fs::path& source) {
  const fs::path p = dir_ / rel;
  fs::create_directories(p.parent_path());
  // canonical() follows symbolic links, so the copy holds the target's bytes under the name `rel`.
  fs::copy_file(fs::canonical(source), p, fs::copy_options::overwrite_existing);
  list(rel, p);
  return *this;
}

RuntimePackage& RuntimePackage::main_executable(const std::string& rel, std::string_view content) {
  manifest.executable = rel;
  return add_file(rel, content, true);
}

// A key used again points to the new path without a second entry in `variants`. "cpu" is there
// from the constructor, so variant("cpu", ...) adds only the executable.
RuntimePackage& RuntimePackage::variant(const std::string& key, const std::string& rel, std::string_view content) {
  manifest.variant_executables[key] = rel;
  bool known = false;
  for (const auto& v : manifest.variants) known = known || v == key;
  if (!known) manifest.variants.push_back(key);
  return add_file(rel, content, true);
}

RuntimePackage& RuntimePackage::companion(const std::string& rel, std::string_view content) {
  manifest.companions.push_back(rel);
  return add_file(rel, content);
}

void RuntimePackage::write_manifest() const { write_manifest_text(codec::to_pretty(manifest)); }

// The text is not parsed or compared with `manifest`, so a test can store a malformed or
// contradictory one.
void RuntimePackage::write_manifest_text(std::string_view text) const {
  write_file(dir_ / std::string(managed_runtime::kManifestName), std::string(text));
}

RuntimePackage real_llama_package(const fs::path& dir, const fs::path& server, bool levels_beside) {
  RuntimePackage pkg(dir);
  pkg.manifest.executable = "bin/llama-server";
  pkg.add_copy("bin/llama-server", server);
  fs::permissions(dir / "bin/llama-server", fs::perms::owner_all);
  // The library folder is found from the resolved path: a link to /opt/x/bin/llama-server leads to
  // /opt/x/lib.
  const fs::path lib = fs::canonical(server).parent_path().parent_path() / "lib";
  std::error_code ec;
  // With the error code, a missing lib folder gives an empty loop and a package without these
  // companions.
  for (const auto& entry : fs::directory_iterator(lib, ec)) {
    // is_regular_file() follows links, hence the second test: version links to a library are
    // skipped and its real file is copied once.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const auto soname = elf_soname(whole_file(entry.path()));
    // Drops files that are not ELF libraries with a SONAME, and names with a slash, which would
    // not stay directly in lib/.
    if (!soname || soname->find('/') != std::string::npos) continue;
    // The dynamic loader looks for the SONAME: libfoo.so.0.9.1 with SONAME libfoo.so.0 is stored
    // as lib/libfoo.so.0.
    const std::string rel = "lib/" + *soname;
    pkg.manifest.companions.push_back(rel);
    pkg.add_copy(rel, entry.path());
  }
  // A build whose CPU back end comes in levels loaded at start keeps them
  // beside the server, where the loader looks.
  for (const auto& level : cpu_level_libraries(server)) {
    const std::string rel = (levels_beside ? "bin/" : "lib/") + level.filename().string();
    pkg.manifest.companions.push_back(rel);
    pkg.add_copy(rel, level);
  }
  pkg.write_manifest();
  return pkg;
}

// The hyphen in the prefix matters: libggml-cpu-haswell.so matches, plain libggml-cpu.so does not.
// `server` must exist, since canonical() throws otherwise; the error code covers only opening the
// folder.
std::vector<fs::path> cpu_level_libraries(const fs::path& server) {
  std::vector<fs::path> levels;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::canonical(server).parent_path(), ec))
    if (entry.is_regular_file() && entry.path().filename().string().starts_with("libggml-cpu-") &&
        entry.path().extension() == ".so")
      levels.push_back(entry.path());
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(levels.begin(), levels.end());
  return levels;
}

RuntimePackage gpu_runtime_package(const std::filesystem::path& dir, bool nvidia, bool amd, std::string_view amd_script) {
  RuntimePackage p(dir);
  p.main_executable("bin/llama-server", "#!/bin/sh\nexit 0\n");
  if (nvidia) p.variant("nvidia", "cuda/llama-server", "#!/bin/sh\nexit 0\n");
  if (amd) p.variant("amd", "vulkan/llama-server", amd_script);
  p.write_manifest();
  return p;
}

// The run is counted before any sleep, so a hanging run counts too. The quoted LISTING marker
// keeps the shell from expanding `$` or backquotes in the listing, which must not itself contain a
// line reading LISTING. The path sits in single quotes and so must not contain one.
std::string device_listing_script(std::string_view listing, const std::filesystem::path& count_file, bool hang) {
  std::string s = "#!/bin/sh\necho run >> '" + count_file.string() + "'\n";
  if (hang) s += "exec sleep 60\n";
  s += "cat <<'LISTING'\n" + std::string(listing) + "\nLISTING\n";
  return s;
}

// The script's `exec` keeps the process id, so the number written from `$$` is that of the sleep
// itself and a signal to it ends the wait. Calls with one of the three answered options exit
// before the pid file is touched.
RuntimePackage never_ready_llama_package(const std::filesystem::path& dir, const std::filesystem::path& pid_file) {
  RuntimePackage package(dir);
  package.main_executable("llama-server",
                          "#!/bin/sh\n"
                          "case \"$1\" in\n"
                          "  --help) echo '-ngl,  --gpu-layers, --n-gpu-layers N   layers'; exit 0;;\n"
                          "  --list-devices) echo 'Available devices:'; exit 0;;\n"
                          "  --version) echo 'version: 1'; exit 0;;\n"
                          "esac\n"
                          "echo $$ > '" + pid_file.string() + "'\n"
                          "exec sleep 600\n");
  package.write_manifest();
  return package;
}

}  // namespace mvd::test
