#include "models/benchmarks/benchmark_records.hpp"

#include <cstdio>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "platform/private_files.hpp"

namespace mvd {
namespace {

constexpr JsonStore<BenchFile> benchmark_store{
    env::model_benchmark, {"les résultats des bancs d’essai", "Le fichier des résultats des bancs d’essai"}};

}  // namespace

std::string BenchRecord::to_json() const { return codec::to_compact(*this); }

std::optional<BenchFile> BenchFile::from_json(std::string_view text) {
  auto r = codec::from_text<BenchFile>(text);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::string BenchFile::to_json() const { return codec::to_pretty(*this); }

std::optional<std::filesystem::path> model_benchmark_file_path() { return benchmark_store.path(); }

std::optional<std::string> benchmark_file_notice() {
  const auto path = benchmark_store.path();
  return path ? benchmark_store.notice(*path) : std::nullopt;
}

BenchFile load_benchmark_file() { return benchmark_store.load_or_default(); }

void save_benchmark_records(const std::vector<BenchRecord>& records) {
  const auto path = model_benchmark_file_path();
  if (!path) return;
  // A folder that cannot be made shows up as the write's failure.
  std::error_code ec;
  if (path->has_parent_path()) platform::make_private_folders(path->parent_path(), ec);
  const BenchFile file{records};
  auto saved = benchmark_store.save(*path, file);
  if (!saved) tell_in_answer(saved.message());
}

}  // namespace mvd
