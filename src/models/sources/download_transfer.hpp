// The transfer of one Hugging Face file into the store: a probe for its size
// and digest, the reuse of an installed copy or of a complete ".part", a
// resume or a fresh transfer streamed to disk while it is hashed, then the
// checks, the installation and the index entry. The task runs on a thread
// of its own; every network wait ends at once on a cancel of its control.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "app/task_control.hpp"
#include "models/sources/download_install.hpp"
#include "net/http.hpp"
#include "platform/result.hpp"

namespace mvd::models {

// A header's value as an unsigned 64-bit number (blanks around, one
// optional "+"); none when absent, not printable ASCII or not such a number.
std::optional<std::uint64_t> header_u64(const net::HttpResponse& response, std::string_view name);
// "bytes START-END/TOTAL" as (start, total); the end is not examined.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view text);
// The SHA-256 a hub tag names: 64 hexadecimal digits, quotes and blanks
// around removed, lower-cased; none for anything else (a weak tag too).
std::optional<std::string> etag_sha256(std::string_view text);

// The completion marker: "<part>.ok", holding the decimal size of a .part
// that was received whole.
std::filesystem::path part_marker_path(const std::filesystem::path& part);
bool part_marker_matches(const std::filesystem::path& part, std::uint64_t size);
void write_part_marker(const std::filesystem::path& part, std::uint64_t completed, std::optional<std::uint64_t> total);
void remove_part_marker(const std::filesystem::path& part);

// What a partial file was fetched from, kept beside it as "<part>.source":
// a partial is resumed only for the same repository, file and hub tag (the
// x-linked-etag, else the ETag of the probe); one without a tag is never
// resumed, since nothing tells that its bytes are still the file's.
struct PartSource {
  std::string repository;
  std::string file;
  std::string etag;
};
std::filesystem::path part_source_path(const std::filesystem::path& part);
void write_part_source(const std::filesystem::path& part, const PartSource& source);
bool part_source_matches(const std::filesystem::path& part, const PartSource& source);

// The client of one task and the settings of its requests: connect time-out
// 15 s, 16 MiB receive buffer, a read time-out (60 s) until the head and
// after every piece of data, the download redirect policy on GETs only, no
// header of its own.
struct DownloadClient {
  net::HttpClient client;
  std::chrono::milliseconds read_timeout{60000};
  net::HttpRequest request(std::string method, const std::string& url, bool follow_redirects) const;
};
Result<DownloadClient> build_download_client();

// Test seams: a shorter read time-out, a publication after each piece (so a
// test can wait for the bytes it expects), a look at every progress
// publication, and the installation's own seams.
struct DownloadSeams {
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::chrono::milliseconds> publish_every;
  std::function<void(std::string_view phase, std::uint64_t completed, std::optional<std::uint64_t> total)> on_progress;
  std::function<void()> before_install;
  // Runs on the task's thread right before its final state write.
  std::function<void()> before_end;
  const InstallSeams* install = nullptr;
};
void set_download_seams(DownloadSeams seams);

// The task. `stop` (the run time shutting down) cancels the control; the
// .part then stays for a later resume. Ends with the final write of the
// download state, which also clears download_running.
void run_hf_download(const std::filesystem::path& store_root, const std::string& repository, const std::string& file,
                     const TaskControlPtr& control, std::stop_token stop = {});

}  // namespace mvd::models
