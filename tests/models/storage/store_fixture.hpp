// A scratch store for the store tests: a private data folder with its own
// storage configuration, model roots, a cache and a vision root, real files
// and real links, and a GGUF header maker.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "models/storage/store_paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd::test {

namespace fs = std::filesystem;

// The first 24 bytes of a GGUF file, then `padding` zero bytes.
inline std::string gguf_bytes(std::uint32_t version = 3, std::uint64_t tensors = 1, std::size_t padding = 24) {
  std::string out = "GGUF";
  for (int i = 0; i < 4; ++i) out += static_cast<char>((version >> (8 * i)) & 0xff);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((tensors >> (8 * i)) & 0xff);
  out += std::string(8, '\0');
  out += std::string(padding, '\0');
  return out;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .unset("MVD_STORAGE_CONFIG")
        .unset("MVD_MODEL_STORE")
        .unset("MVD_MODEL_COMPANIONS_FILE")
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_MODEL_CALIBRATION")
        .unset("MVD_MODEL_CAPABILITY_CACHE");
    fs::create_directories(dir / "data");
    configure({root_a(), root_b()});
  }
  void TearDown() override {
    models::set_store_file_seams({});
    models::install_store_neighbours({});
  }
  std::string root_a() const { return (dir / "A").string(); }
  std::string root_b() const { return (dir / "B").string(); }
  std::string cache() const { return (dir / "cache").string(); }
  std::string vision() const { return (dir / "vision").string(); }
  // The configuration: these model roots (the first preferred), the cache,
  // and a vision root of its own.
  void configure(const std::vector<std::string>& roots) {
    std::string list;
    for (const auto& r : roots) list += (list.empty() ? "\"" : ",\"") + r + "\"";
    write_file(dir / "data" / "storage-locations.json",
               R"({"schema":1,"model_preferred":")" + roots.front() + R"(","model_roots":[)" + list +
                   R"(],"vision_follows_models":false,"vision_root":")" + vision() + R"(","cache_root":")" + cache() +
                   R"("})");
  }
  // A file with its folders.
  fs::path put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    write_file(p, bytes);
    return p;
  }
  void index(const std::string& root, const std::string& models_json) {
    fs::create_directories(root);
    write_file(fs::path(root) / "index.json", R"({"models":[)" + models_json + "]}");
  }
  static std::string entry(const std::string& id, const std::string& relative,
                           const std::string& repository = "org/repo", std::uint64_t bytes = 48) {
    const std::string file = fs::path(relative).filename().string();
    return R"({"id":")" + id + R"(","repository":")" + repository + R"(","file":")" + file +
           R"(","relative_path":")" + relative + R"(","bytes":)" + std::to_string(bytes) + R"(,"sha256":null})";
  }
  TempDir dir;
  ScopedEnv env;
};

}  // namespace mvd::test
