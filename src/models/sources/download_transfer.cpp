#include "models/sources/download_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <system_error>

#include "app/message_catalog.hpp"
#include "models/sources/download_disk_check.hpp"
#include "models/sources/download_plan.hpp"
#include "models/sources/download_state.hpp"
#include "models/sources/hub_settings.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_index.hpp"
#include "platform/atomic_file.hpp"
#include "platform/disk_space.hpp"
#include "platform/file_text.hpp"
#include "platform/private_files.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "records/sha256.hpp"

namespace mvd::models {
namespace fs = std::filesystem;
using namespace std::chrono;
namespace {

constexpr std::size_t kWriteBuffer = 1024 * 1024;
constexpr int kReceiveBuffer = 16 * 1024 * 1024;
constexpr milliseconds kConnectTimeout{15000};
constexpr milliseconds kPublishEvery{100};

std::mutex seams_mutex;
DownloadSeams& seams_slot() {
  static auto* s = new DownloadSeams();
  return *s;
}
DownloadSeams seams() {
  std::lock_guard lock(seams_mutex);
  return seams_slot();
}

bool printable(std::string_view text) {
  for (const char c : text) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string failed_text() { return i18n_translate("hf.failed"); }
Error failed() { return keyed_failure("hf.failed"); }

void publish(const DownloadSeams& s, std::string_view phase, std::uint64_t completed,
             std::optional<std::uint64_t> total) {
  publish_download_progress(phase, completed, total);
  if (s.on_progress) s.on_progress(phase, completed, total);
}

// A request sent with the control's cancel as its stop: "cancelled" once
// the control is cancelled, else the client's own text, but for a chain of
// redirects past the limit, said in French with the policy's words as
// details.
net::HttpResult send(DownloadClient& client, net::HttpRequest request, TaskControl& control) {
  CancelStopScope scope(&control);
  if (control.cancelled()) return net::HttpError{net::HttpFailure::Cancelled, std::string(kCancelledText)};
  // Each request, a retry and a resume alike, goes only where its name
  // resolves now and is judged public.
  if (auto pinned = pin_hub_request(request); !pinned.ok()) {
    net::HttpError refused{net::HttpFailure::Refused, pinned.message()};
    refused.code = pinned.error().code;
    return refused;
  }
  request.cancel = scope.token();
  auto result = client.client.request(request);
  if (control.cancelled()) return net::HttpError{net::HttpFailure::Cancelled, std::string(kCancelledText)};
  if (!result.ok() && result.error().kind == net::HttpFailure::Redirect && result.error().code == kRedirectLimitCode) {
    net::HttpError said = result.error();
    said.message = with_technical_details(i18n_translate(kRedirectLimitCode), said.message);
    return said;
  }
  return result;
}

// The .part opened for writing, never through a link nor anything but a
// regular file: appended to (never created) or created afresh.
platform::FileHandle open_part(const fs::path& part, bool append) {
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : (O_CREAT | O_TRUNC));
  platform::FileHandle fd(::open(part.c_str(), flags, 0600));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return platform::FileHandle();
  return fd;
}

// The size of the .part when it is a regular file (a link counts as none).
std::uint64_t part_size_of(const fs::path& part) {
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The body sink of one transfer: a 1 MiB write buffer in front of the
// .part, the running digest, the count and a publication every 100 ms.
// Each buffer written starts its own write-back, so that the one flush to
// the disk at the end (before the .part can become the installed file)
// finds little left to write.
class PartStream {
 public:
  // `limit`: the most bytes the file may have, as announced; a byte more
  // stops the transfer before it is written.
  PartStream(const DownloadSeams& seams, platform::FileHandle fd, Sha256 digest, std::uint64_t completed,
             std::optional<std::uint64_t> total, std::optional<std::uint64_t> limit, std::string phase)
      : seams_(&seams),
        fd_(std::move(fd)),
        digest_(std::move(digest)),
        completed_(completed),
        written_(completed),
        total_(total),
        limit_(limit),
        phase_(std::move(phase)),
        last_(steady_clock::now()) {
    buffer_.reserve(kWriteBuffer);
  }

  std::optional<std::string> take(std::string_view piece) {
    if (limit_ && piece.size() > *limit_ - std::min(*limit_, completed_)) return stop("hf.fail.size");
    if (buffer_.size() + piece.size() > kWriteBuffer) {
      if (!flush()) return write_failure();
    }
    if (piece.size() > kWriteBuffer) {
      if (!write_out(piece)) return write_failure();
    } else {
      buffer_.append(piece);
    }
    digest_.update(piece);
    completed_ += piece.size();
    const auto now = steady_clock::now();
    if (now - last_ >= seams_->publish_every.value_or(kPublishEvery)) {
      publish(*seams_, phase_, completed_, total_);
      last_ = now;
    }
    return std::nullopt;
  }

  bool flush() {
    const bool ok = write_out(buffer_);
    buffer_.clear();
    return ok;
  }

  // After the whole body: the buffer written out, the file on the disk and
  // closed.
  Result<void> finish() {
    const bool synced = flush() && ::fsync(fd_.get()) == 0;
    const int cause = synced ? 0 : errno;
    const bool closed = ::close(fd_.release()) == 0;
    if (!synced) return Error(failed_text(), disk_or_step_code("hf.failed", cause));
    if (!closed) return failed();
    publish(*seams_, phase_, completed_, total_);
    return {};
  }

  // The code of the text take() stopped the transfer with.
  const std::string& stop_code() const { return stop_code_; }

  std::uint64_t completed() const { return completed_; }
  std::optional<std::uint64_t> total() const { return total_; }
  std::string digest_hex() { return digest_.hex(); }

 private:
  std::string stop(std::string_view key) {
    stop_code_ = std::string(key);
    return i18n_translate(key);
  }
  // Right after a failed write, while errno still says why.
  std::string write_failure() {
    stop_code_ = disk_or_step_code("hf.failed", errno);
    return failed_text();
  }

  bool write_out(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (!platform::write_all(fd_.get(), bytes)) return false;
    // Only a start: the call does not wait for the disk.
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(written_), static_cast<off_t>(bytes.size()),
                            SYNC_FILE_RANGE_WRITE);
    written_ += bytes.size();
    return true;
  }

  const DownloadSeams* seams_;
  platform::FileHandle fd_;
  Sha256 digest_;
  std::uint64_t completed_;
  std::uint64_t written_;
  std::optional<std::uint64_t> total_;
  std::optional<std::uint64_t> limit_;
  std::string phase_;
  steady_clock::time_point last_;
  std::string buffer_;
  std::string stop_code_;
};

struct Received {
  std::uint64_t completed = 0;
  std::optional<std::uint64_t> total;
  std::string digest;
};

// Runs a transfer request whose head was accepted by `accept` (which opens
// the stream, or declines the answer unread) and streams its body.
// Declined: nothing. Fails with the client's text or the stream's.
Result<std::optional<Received>> stream_to_part(DownloadClient& client, net::HttpRequest request, TaskControl& control,
                                               const std::function<Result<std::optional<PartStream>>(
                                                   const net::HttpResponse&)>& accept) {
  std::optional<PartStream> stream;
  std::optional<Error> refusal;
  request.on_head = [&](const net::HttpResponse& head) {
    auto accepted = accept(head);
    if (!accepted.ok()) {
      refusal = accepted.error();
      return false;
    }
    stream = std::move(*accepted);
    return stream.has_value();
  };
  request.on_body = [&](std::string_view piece) -> std::optional<std::string> { return stream->take(piece); };
  auto result = send(client, std::move(request), control);
  if (refusal) return *refusal;
  if (!result.ok()) {
    if (stream) (void)stream->flush();  // what came stays for a resume
    if (stream && result.error().kind == net::HttpFailure::Sink) return Error(result.message(), stream->stop_code());
    return net::http_error(result.error());
  }
  if (!stream) return std::optional<Received>();
  auto finished = stream->finish();
  if (!finished.ok()) return std::move(finished).error();
  return std::optional<Received>(Received{stream->completed(), stream->total(), stream->digest_hex()});
}

// Drops a partial and what is kept beside it.
void remove_part(const fs::path& part) {
  std::error_code ec;
  fs::remove(part, ec);
  remove_part_marker(part);
  fs::remove(part_source_path(part), ec);
}

// The most bytes a transfer may bring: the smaller of the sizes announced
// (the probe's and the transfer's own), none when neither is.
std::optional<std::uint64_t> announced_limit(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && *a == 0) a.reset();
  if (b && *b == 0) b.reset();
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// A refused answer of the hub or of its file host, said in French with the
// host it came from and the status as details.
Error status_failure(const net::HttpResponse& answer, const std::string& asked) {
  return net::http_status_failure(answer.url.empty() ? asked : answer.url, "HTTP " + answer.status_text);
}

// A folder the download writes into is used only when it is a real folder
// (or not there yet, to be made): never through a link.
Result<void> refuse_linked_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return keyed_failure("hf.fail.linked_folder", {{"folder", folder.string()}});
  return {};
}

// The tag of the file the probe names: x-linked-etag, else ETag.
std::string probe_tag(const net::HttpResponse& probe) {
  for (const char* name : {"x-linked-etag", "etag"})
    if (const auto tag = probe.header(name); tag && printable(*tag) && !trim(*tag).empty()) return std::string(trim(*tag));
  return {};
}

// The task's steps up to the index entry; an error is the failure text, a
// success may carry a notice for the user.
Result<std::string> download(const fs::path& store_root, const std::string& repository, const std::string& file,
                      TaskControl& control, const DownloadSeams& s) {
  const platform::DiskFree free = platform::disk_free_bytes(store_root);
  auto plan = download_plan(hub_base_url(), repository, file);
  if (!plan.ok()) return std::move(plan).error();
  auto built = build_download_client();
  if (!built.ok()) return std::move(built).error();
  DownloadClient client = std::move(*built);
  if (s.read_timeout) client.read_timeout = *s.read_timeout;

  // The probe: no redirect followed, so that the hub's own headers are read.
  auto probe = send(client, client.request("HEAD", plan->url, false), control);
  if (!probe.ok()) return net::http_error(probe.error());
  if (!((probe->status >= 200 && probe->status <= 299) || probe->status == 302))
    return status_failure(probe.value(), plan->url);
  std::optional<std::uint64_t> probe_total = header_u64(probe.value(), "x-linked-size");
  // A 302's length is that of the redirect's own body, not the file's.
  if (!probe_total && probe->status != 302) probe_total = probe->content_length;
  std::optional<std::string> expected;
  if (const auto tag = probe->header("x-linked-etag"); tag && printable(*tag)) expected = etag_sha256(*tag);

  if (probe_total && *probe_total != 0) {
    const auto finding = check_download_disk_space(free.known, free.bytes, free.known, *probe_total);
    if (finding && finding->is_error) return Error(finding->text, std::string(kDiskShortCode));
  }
  std::error_code ec;
  auto relative = store_relative_path(plan->repository, plan->file);
  if (!relative.ok()) return std::move(relative).error();
  if (auto linked = refuse_linked_folder(store_root); !linked.ok()) return std::move(linked).error();
  if (!platform::make_private_folders(store_root).ok()) return failed();
  const StoreTarget target{store_root, *relative};
  const fs::path part = download_part_path(target.path(), *relative, storage_cache_root());
  if (auto linked = refuse_linked_folder(part.parent_path()); !linked.ok()) return std::move(linked).error();
  // Made beneath the root without following a link: a linked folder in the
  // store stops the download before anything is made outside it.
  if (auto folder = open_target_folder(target); !folder.ok()) return std::move(folder).error();
  (void)platform::make_private_folders(part.parent_path());  // a failure shows when the .part is opened

  auto installed = existing_store_file(target.path(), plan->repository, plan->file, *relative, probe_total, expected);
  if (installed.ok() && *installed) {
    if (!add_to_store_index(store_root, **installed).ok()) return keyed_failure("hf.fail.index");
    return std::string();
  }
  // Whatever else lies at the target (a damaged copy, another file) is not
  // the verified file: kept aside rather than replaced, and the user told.
  std::string notice;
  auto aside = move_target_aside(target);
  if (!aside.ok()) return std::move(aside).error();
  if (*aside)
    notice = i18n_translate("hf.moved_aside", {{"name", target.relative.filename().string()}, {"aside", **aside}});

  const PartSource source{plan->repository, plan->file, probe_tag(probe.value())};
  if (part_size_of(part) != 0 && (source.etag.empty() || !part_source_matches(part, source))) remove_part(part);
  const std::uint64_t part_size = part_size_of(part);
  const auto complete_part = [&] {
    return part_marker_matches(part, part_size) && (!probe_total || *probe_total == part_size);
  };
  std::optional<Received> received;
  if (complete_part()) {
    publish(s, "verifying", part_size, probe_total);
    auto digest = hash_file_prefix(part, part_size);
    if (!digest.ok()) return std::move(digest).error();
    received = Received{part_size, probe_total, digest->hex()};
  }

  if (!received && part_size != 0) {
    auto request = client.request("GET", plan->url, true);
    request.headers.emplace_back("Range", "bytes=" + std::to_string(part_size) + "-");
    auto resumed = stream_to_part(client, std::move(request), control,
                                  [&](const net::HttpResponse& head) -> Result<std::optional<PartStream>> {
                                    const auto range_text = head.header("content-range");
                                    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
                                    if (head.status == 206 && range_text && printable(*range_text)) {
                                      range = parse_content_range(*range_text);
                                    }
                                    if (!range || range->first != part_size) {
                                      if (!complete_part()) {
                                        fs::remove(part, ec);
                                        remove_part_marker(part);
                                      }
                                      return std::optional<PartStream>();
                                    }
                                    auto fd = open_part(part, true);
                                    if (!fd.valid()) return failed();
                                    // Bytes of a recent attempt may not be on the disk yet: they
                                    // go there while they are hashed, not after the whole body.
                                    (void)::sync_file_range(fd.get(), 0, static_cast<off_t>(part_size),
                                                            SYNC_FILE_RANGE_WRITE);
                                    auto digest = hash_file_prefix(part, part_size);
                                    if (!digest.ok()) return std::move(digest).error();
                                    publish(s, "resuming", part_size, range->second);
                                    return std::optional<PartStream>(
                                        std::in_place, s, std::move(fd), *digest, part_size, range->second,
                                        announced_limit(range->second, probe_total), "resuming");
                                  });
    if (!resumed.ok()) return std::move(resumed).error();
    received = std::move(*resumed);
  }

  if (!received) {
    auto fresh = stream_to_part(client, client.request("GET", plan->url, true), control,
                                [&](const net::HttpResponse& head) -> Result<std::optional<PartStream>> {
                                  if (head.status != 200) return status_failure(head, plan->url);
                                  std::optional<std::uint64_t> total = header_u64(head, "x-linked-size");
                                  if (!total) total = head.content_length;
                                  if (!total) total = probe_total;
                                  if (total && *total == 0) total.reset();
                                  remove_part_marker(part);
                                  write_part_source(part, source);
                                  auto fd = open_part(part, false);
                                  if (!fd.valid()) return failed();
                                  publish(s, "downloading", 0, total);
                                  return std::optional<PartStream>(std::in_place, s, std::move(fd), Sha256(), 0,
                                                                   total, announced_limit(total, probe_total),
                                                                   "downloading");
                                });
    if (!fresh.ok()) return std::move(fresh).error();
    if (!*fresh) return failed();
    received = std::move(*fresh);
    write_part_marker(part, received->completed, received->total);
    if (!received->total) received->total = probe_total;
  }

  publish(s, "verifying", received->completed, received->total);
  auto verified = verify_download(part, received->completed, received->total, received->digest, expected);
  if (!verified.ok()) {
    remove_part_marker(part);
    return std::move(verified).error();
  }
  publish(s, "installing", received->completed, received->total);
  if (s.before_install) s.before_install();
  auto moved = install_part(part, target, s.install);
  if (!moved.ok()) return std::move(moved).error();
  remove_part(part);
  const StoredModel entry = downloaded_entry(plan->repository, plan->file, *relative, received->completed, expected);
  if (!add_to_store_index(store_root, entry).ok()) return keyed_failure("hf.fail.index");
  return notice;
}

}  // namespace

std::optional<std::uint64_t> header_u64(const net::HttpResponse& response, std::string_view name) {
  const auto value = response.header(name);
  if (!value || !printable(*value)) return std::nullopt;
  return read_u64(trim(*value));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_content_range(std::string_view text) {
  text = trim(text);
  constexpr std::string_view kUnit = "bytes ";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = text.substr(0, slash);
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = read_u64(span.substr(0, dash));
  const auto total = read_u64(text.substr(slash + 1));
  if (!start || !total) return std::nullopt;
  return std::pair{*start, *total};
}

std::optional<std::string> etag_sha256(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  text = trim(text);
  if (text.size() != 64) return std::nullopt;
  std::string digest;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    digest.push_back(c);
  }
  return digest;
}

fs::path part_marker_path(const fs::path& part) {
  fs::path marker = part;
  marker += std::string(kPartMarkerSuffix);
  return marker;
}

bool part_marker_matches(const fs::path& part, std::uint64_t size) {
  if (size == 0) return false;
  platform::FileHandle fd(::open(part_marker_path(part).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  char buffer[64];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer)) return false;
  const auto value = read_u64(trim(std::string_view(buffer, static_cast<std::size_t>(n))));
  return value && *value == size;
}

void write_part_marker(const fs::path& part, std::uint64_t completed, std::optional<std::uint64_t> total) {
  if (completed == 0 || !total || *total != completed) return;
  (void)platform::atomic_replace_private(part_marker_path(part), std::to_string(*total));
}

void remove_part_marker(const fs::path& part) {
  std::error_code ec;
  fs::remove(part_marker_path(part), ec);
}

fs::path part_source_path(const fs::path& part) {
  fs::path source = part;
  source += std::string(kPartSourceSuffix);
  return source;
}

void write_part_source(const fs::path& part, const PartSource& source) {
  json::Object record{{"repository", json::Value(source.repository)},
                      {"file", json::Value(source.file)},
                      {"etag", json::Value(source.etag)}};
  (void)platform::atomic_replace_private(part_source_path(part), json::to_compact(json::Value(std::move(record))));
}

bool part_source_matches(const fs::path& part, const PartSource& source) {
  auto file = platform::read_regular_file(part_source_path(part));
  if (!file.ok() || file->bytes.size() > 64 * 1024) return false;
  auto doc = json::parse(file->bytes);
  if (!doc.ok() || !doc->is_object()) return false;
  const auto& record = doc->as_object();
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto* v = record.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  return !source.etag.empty() && text("repository") == source.repository && text("file") == source.file &&
         text("etag") == source.etag;
}

net::HttpRequest DownloadClient::request(std::string method, const std::string& url, bool follow_redirects) const {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = url;
  r.connect_timeout = kConnectTimeout;
  r.read_timeout = read_timeout;
  r.receive_buffer = kReceiveBuffer;
  if (follow_redirects) r.redirect_policy = download_redirect_policy;
  return r;
}

Result<DownloadClient> build_download_client() {
  DownloadClient client;
  if (!client.client.ok()) return failed();
  return client;
}

void set_download_seams(DownloadSeams seams) {
  std::lock_guard lock(seams_mutex);
  seams_slot() = std::move(seams);
}

void run_hf_download(const fs::path& store_root, const std::string& repository, const std::string& file,
                     const TaskControlPtr& control, std::stop_token stop) {
  std::stop_callback on_shutdown(stop, [control] { control->cancel(); });
  const DownloadSeams s = seams();
  std::optional<Error> failure;
  std::string notice;
  try {
    auto done = download(store_root, repository, file, *control, s);
    if (!done.ok()) failure = std::move(done).error();
    else notice = std::move(done).value();
  } catch (const std::exception&) {
    failure = failed();
  }
  if (s.before_end) s.before_end();
  write_download_final(*control, failure, std::move(notice));
}

}  // namespace mvd::models
