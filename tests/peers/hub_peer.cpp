/*
 * Plays a model hub and its download server with two scripted peers that serve repository folders
 * from disk. The hub peer answers searches and folder listings and redirects file requests to the
 * CDN peer, directly or over several hops; the CDN peer sends the bytes, whole or from an offset.
 * Requests are noted before they are answered. Faults, set in code or by text lines, alter the
 * answers for one "owner/name/file" target or for "*". One mutex guards repositories, faults,
 * forced statuses and the request log, so methods that take it must not be called while it is
 * held.
 */
#include "peers/hub_peer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "records/sha256.hpp"

namespace mvd::test {
namespace fs = std::filesystem;
namespace {

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// bytes above 127 can be in a plain char.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Turns "+" into a blank and "%2F" into "/". An escape that is cut short or not hexadecimal stays
// as written, so "100%" comes back unchanged.
std::string form_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns the decoded value of the first pair with this name. "search" without "=" gives an empty
// text, an absent name gives nullopt. Names are compared undecoded.
std::optional<std::string> query_value(const std::string& query, std::string_view name) {
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : form_decoded(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Keeps empty segments, so "/api/models" gives "", "api" and "models". The result has at least one
// element, even for an empty text.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(sep, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Joins the segments from `from` up to but not including `to`, with "/" between them and none in
// front.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += (i > from ? "/" : "") + parts[i];
  return out;
}

// Git's object id of a file's bytes: SHA-1 of "blob <size>\0" and the bytes.
std::string git_blob_oid_uncached(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  // Git hashes this header ahead of the content, with a zero byte ending it; the explicit
  // one-character string keeps that byte in.
  const std::string head = "blob " + std::to_string(ec ? 0 : size) + std::string(1, '\0');
  EVP_DigestUpdate(ctx, head.data(), head.size());
  // The last block is usually shorter than the buffer: read() then fails but gcount() is above
  // zero, so the loop still hashes it before it ends.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high half first: the 20 bytes of a SHA-1 become 40 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A digest of a file; one of model size (64 MiB and more) is computed once
// per path, size and change time, not read again on every request. Small
// files, which tests rewrite quickly, are always read anew.
std::string cached_digest(const char* kind, const fs::path& file,
                          const std::function<std::string(const fs::path&)>& compute) {
  // Shared by every HubPeer in the process and by both of its servers, hence a mutex of its own.
  static std::mutex mutex;
  static std::map<std::string, std::string> cache;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  const auto changed = fs::last_write_time(file, ec).time_since_epoch().count();
  if (ec || size < (64u << 20)) return compute(file);
  // The kind is part of the key because one file has both a Git id and a SHA-256. Size and change
  // time make a rewritten file miss its old entry.
  const std::string key = std::string(kind) + "\n" + file.string() + "\n" + std::to_string(ec ? 0 : size) + "\n" +
                          std::to_string(ec ? 0 : changed);
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end() && !ec) return it->second;
  }
  // Computed without the lock, so reading a large file does not hold up other lookups. Two
  // requests may compute the same digest at once; both then store the same value.
  std::string digest = compute(file);
  std::lock_guard lock(mutex);
  if (!ec) cache[key] = digest;
  return digest;
}

std::string git_blob_oid(const fs::path& file) { return cached_digest("oid", file, git_blob_oid_uncached); }

// Builds a forced answer. The content type follows the body's first character: "{" or "[" means
// JSON, anything else, including an empty body, is labelled HTML.
PeerReply status_reply(const std::pair<int, std::string>& status) {
  PeerReply r;
  r.status = status.first;
  const bool looks_json = !status.second.empty() && (status.second[0] == '{' || status.second[0] == '[');
  r.headers.emplace_back("Content-Type", looks_json ? "application/json" : "text/html; charset=utf-8");
  r.body = status.second;
  return r;
}

// The text goes into the JSON body under "error", the machine-readable code into the X-Error-Code
// header.
PeerReply error_json(int status, const std::string& text, const std::string& code) {
  json::Object doc;
  doc.set("error", json::Value(text));
  PeerReply r = PeerReply::json(json::to_compact(json::Value(std::move(doc))), status);
  r.headers.emplace_back("X-Error-Code", code);
  return r;
}

PeerReply redirect(const std::string& location) {
  PeerReply r;
  r.status = 302;
  r.headers.emplace_back("Location", location);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = "Found. Redirecting to " + location;
  return r;
}

// A request path's segments, without "..", "." or empty ones.
bool clean(const std::vector<std::string>& parts, std::size_t from) {
  // file_of appends these segments to a repository folder, where ".." would lead out of it.
  for (std::size_t i = from; i < parts.size(); ++i)
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return false;
  // With no segment after `from` there is no file name, so the path is refused as well.
  return parts.size() > from;
}

}  // namespace

HubPeer::HubPeer(std::vector<HubRepo> repos) : repos_(std::move(repos)) { answer_on_both(); }

HubPeer::HubPeer(std::vector<HubRepo> repos, const PeerListen& hub_listen)
    : repos_(std::move(repos)), hub_(hub_listen) {
  answer_on_both();
}

// The handlers keep `this`, so the object must stay at its address while the peers serve. note()
// comes first, so requests answered with an error are logged too.
void HubPeer::answer_on_both() {
  hub_.set_handler([this](const PeerRequest& request) {
    note("hub", request);
    return answer_hub(request);
  });
  cdn_.set_handler([this](const PeerRequest& request) {
    note("cdn", request);
    return answer_cdn(request);
  });
}

void HubPeer::add_repo(HubRepo repo) {
  std::lock_guard lock(mutex_);
  repos_.push_back(std::move(repo));
}

// A file that cannot be read gives an empty digest instead of an error.
std::string HubPeer::file_sha256(const fs::path& file) {
  return cached_digest("sha256", file, [](const fs::path& f) { return file_sha256_hex(f.string()).value_or(""); });
}

// Replaces all faults of the target; apply_line, by contrast, adds to those already set.
void HubPeer::set_faults(const std::string& target, HubFaults faults) {
  std::lock_guard lock(mutex_);
  faults_[target] = std::move(faults);
}

// Also lifts the forced search and tree statuses. Repositories and logged requests stay.
void HubPeer::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  search_status_.reset();
  tree_status_.reset();
}

// Applies one text command: a fault name, then usually a target and a value, as in "flip-byte
// owner/name/file 10". Returns false for an unknown name or a missing value, and in that case
// changes nothing, since the faults are edited in a copy and stored at the end.
bool HubPeer::apply_line(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::string name, target;
  in >> name;
  if (name.empty()) return false;
  if (name == "clear") {
    // clear_faults takes mutex_ itself, so it has to run before this method locks it.
    clear_faults();
    return true;
  }
  // Reads what is left of the line without its leading blanks, so a status body may itself contain
  // blanks, as in: search-status 503 {"error": "busy"}
  auto rest_of_line = [&] {
    std::string rest;
    std::getline(in, rest);
    const auto start = rest.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : rest.substr(start);
  };
  if (name == "search-status" || name == "tree-status") {
    int status = 0;
    if (!(in >> status)) return false;
    std::lock_guard lock(mutex_);
    (name == "search-status" ? search_status_ : tree_status_) = std::make_pair(status, rest_of_line());
    return true;
  }
  if (!(in >> target)) return false;
  std::lock_guard lock(mutex_);
  // Starts from the target's present faults, so successive lines add up. Faults set for "*" are
  // not copied in.
  HubFaults f = faults_.count(target) ? faults_[target] : HubFaults{};
  // Writes the field only after a number was read.
  auto number = [&](auto& field) {
    std::uint64_t k = 0;
    if (!(in >> k)) return false;
    field = k;
    return true;
  };
  if (name == "range-ignored") f.range_ignored = true;
  else if (name == "range-shift") f.range_shift = true;
  else if (name == "star-total") f.star_total = true;
  else if (name == "no-linked-size") f.no_linked_size = true;
  else if (name == "no-linked-etag") f.no_linked_etag = true;
  else if (name == "weak-etag") f.weak_etag = true;
  else if (name == "upper-etag") f.upper_etag = true;
  else if (name == "flip-byte") {
    if (!number(f.flip_byte)) return false;
  } else if (name == "stall-after") {
    if (!number(f.stall_after)) return false;
  } else if (name == "close-after") {
    if (!number(f.close_after)) return false;
  } else if (name == "redirect-chain") {
    int n = 0;
    // A chain counts the hub's own redirect, so 1 is the smallest value and equals the normal
    // single redirect.
    if (!(in >> n) || n < 1) return false;
    f.redirect_chain = n;
  } else if (name == "redirect-to") {
    std::string url;
    if (!(in >> url)) return false;
    f.redirect_to = url;
  } else if (name == "resolve-status" || name == "file-status") {
    int status = 0;
    if (!(in >> status)) return false;
    (name == "resolve-status" ? f.resolve_status : f.file_status) = std::make_pair(status, rest_of_line());
  } else if (name == "extra-bytes") {
    if (!number(f.extra_bytes)) return false;
  } else {
    return false;
  }
  faults_[target] = std::move(f);
  return true;
}

std::vector<HubRequest> HubPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Affects requests noted from now on; those already logged are not written.
void HubPeer::record_to(const fs::path& file) {
  std::lock_guard lock(mutex_);
  record_file_ = file;
}

// Memory and file are written under one lock, so lines from the two servers do not mix and the
// file keeps the order of requests_. Headers are stored as pairs, which keeps their order and
// repeated names.
void HubPeer::note(std::string_view server, const PeerRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back({std::string(server), request});
  if (!record_file_) return;
  json::Array headers;
  for (const auto& [k, v] : request.headers) {
    json::Array pair;
    pair.emplace_back(json::Value(k));
    pair.emplace_back(json::Value(v));
    headers.emplace_back(std::move(pair));
  }
  json::Object line;
  line.set("server", json::Value(std::string(server)));
  line.set("method", json::Value(request.method));
  line.set("target", json::Value(request.target));
  line.set("headers", json::Value(std::move(headers)));
  std::ofstream out(*record_file_, std::ios::app | std::ios::binary);
  out << json::to_compact(json::Value(std::move(line))) << "\n";
}

// An exact target wins over "*" and the two are not merged: a target with a single fault of its
// own ignores all those of "*". The copy returned can be used without the lock.
HubFaults HubPeer::faults_for(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (auto it = faults_.find(key); it != faults_.end()) return it->second;
  if (auto it = faults_.find("*"); it != faults_.end()) return it->second;
  return {};
}

std::optional<fs::path> HubPeer::file_of(const std::string& repo, const std::string& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : repos_) {
    if (r.id != repo) continue;
    const fs::path file = r.dir / path;
    std::error_code ec;
    // When an id is registered twice, a folder lacking the file does not end the search; the next
    // one is tried.
    if (fs::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

PeerReply HubPeer::answer_hub(const PeerRequest& request) {
  const std::string path = request.path();
  const auto parts = split(path, '/');  // parts[0] is empty: the path starts with "/"
  if (request.method == "GET" && path == "/api/models") {
    {
      std::lock_guard lock(mutex_);
      if (search_status_) return status_reply(*search_status_);
    }
    // Without a "search" value the needle is empty, which is found in every id, so all
    // repositories are listed up to the limit.
    const std::string needle = lower(query_value(request.query(), "search").value_or(""));
    std::size_t limit = 1000;
    if (const auto l = query_value(request.query(), "limit"); l && !l->empty()) limit = std::stoul(*l);
    json::Array items;
    std::lock_guard lock(mutex_);
    for (const auto& r : repos_) {
      if (items.size() >= limit) break;
      if (lower(r.id).find(needle) == std::string::npos) continue;
      json::Object item;
      item.set("id", json::Value(r.id));
      item.set("pipeline_tag", json::Value(r.pipeline_tag));
      items.emplace_back(std::move(item));
    }
    return PeerReply::json(json::to_compact(json::Value(std::move(items))));
  }
  // "/api/models/owner/name/tree/main" splits into seven parts, the first one empty. Only the top
  // folder of "main" can be listed.
  if (request.method == "GET" && parts.size() == 7 && parts[1] == "api" && parts[2] == "models" &&
      parts[5] == "tree" && parts[6] == "main") {
    {
      std::lock_guard lock(mutex_);
      if (tree_status_) return status_reply(*tree_status_);
    }
    const std::string repo = parts[3] + "/" + parts[4];
    // The folder is copied out under the lock, so that listing and hashing below run without it.
    std::optional<fs::path> dir;
    {
      std::lock_guard lock(mutex_);
      for (const auto& r : repos_)
        if (r.id == repo) dir = r.dir;
    }
    if (!dir) return error_json(404, "Repository not found", "RepoNotFound");
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(*dir, ec)) entries.push_back(e);
    // directory_iterator gives no fixed order; sorting by name makes the answer repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    json::Array items;
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      json::Object item;
      if (e.is_directory(ec)) {
        item.set("type", json::Value("directory"));
        item.set("path", json::Value(name));
        // A folder has no blob id, so 40 digits of its name's SHA-256 fill the field: the length
        // of a Git id, but not a real one.
        item.set("oid", json::Value(sha256_hex(name).substr(0, 40)));
      } else {
        item.set("type", json::Value("file"));
        item.set("path", json::Value(name));
        item.set("size", json::Value(json::Number::from_u64(e.file_size(ec))));
        item.set("oid", json::Value(git_blob_oid(e.path())));
      }
      items.emplace_back(std::move(item));
    }
    return PeerReply::json(json::to_compact(json::Value(std::move(items))));
  }
  // "/owner/name/resolve/main/file" gives six parts; further ones are subfolders and are joined
  // back into the file's path.
  if (parts.size() >= 6 && parts[3] == "resolve" && parts[4] == "main" && clean(parts, 5)) {
    if (request.method != "GET" && request.method != "HEAD") return PeerReply::text("method not allowed", 405);
    const std::string repo = parts[1] + "/" + parts[2];
    const std::string file = join(parts, 5, parts.size());
    const HubFaults f = faults_for(repo + "/" + file);
    // Checked before the disk, so a status can be forced even for a file that does not exist.
    // answer_cdn does it the other way round: there a missing file is a 404 whatever the faults.
    if (f.resolve_status) return status_reply(*f.resolve_status);
    const auto on_disk = file_of(repo, file);
    if (!on_disk) return error_json(404, "Entry not found", "EntryNotFound");
    std::string location;
    // redirect_to wins over a chain. A chain of 3 sends the client to /hop/2, then /hop/1, then
    // /files: three redirects, the hub's included.
    if (f.redirect_to) location = *f.redirect_to;
    else if (f.redirect_chain && *f.redirect_chain > 1)
      location = cdn_url() + "/hop/" + std::to_string(*f.redirect_chain - 1) + "/" + repo + "/" + file;
    else location = cdn_url() + "/files/" + repo + "/" + file;
    PeerReply r = redirect(location);
    std::error_code ec;
    // x-linked-etag carries the SHA-256 of the content while ETag carries the Git id, so a client
    // that mixes them up gets a digest that does not match the bytes.
    const std::string digest = file_sha256(*on_disk);
    if (!f.no_linked_size) r.headers.emplace_back("x-linked-size", std::to_string(fs::file_size(*on_disk, ec)));
    if (!f.no_linked_etag) {
      // The two etag faults combine: with both set the header reads W/"..." around upper-case
      // digits.
      const std::string shown = f.upper_etag ? upper(digest) : digest;
      r.headers.emplace_back("x-linked-etag", (f.weak_etag ? "W/\"" : "\"") + shown + "\"");
    }
    r.headers.emplace_back("ETag", "\"" + git_blob_oid(*on_disk) + "\"");
    return r;
  }
  return PeerReply::text("not found", 404);
}

PeerReply HubPeer::answer_cdn(const PeerRequest& request) {
  const std::string path = request.path();
  const auto parts = split(path, '/');
  if (parts.size() >= 4 && parts[1] == "hop") {
    // The number in the path is the count of redirects left, this one included. Text that is not a
    // number reads as 0 and leads straight to /files.
    const int left = std::atoi(parts[2].c_str());
    const std::string rest = join(parts, 3, parts.size());
    // Relative Locations: the client resolves them against this hop.
    return redirect(left > 1 ? "/hop/" + std::to_string(left - 1) + "/" + rest : "/files/" + rest);
  }
  if (parts.size() < 5 || parts[1] != "files" || !clean(parts, 2))
    return PeerReply::text("not found", 404);
  if (request.method != "GET" && request.method != "HEAD") return PeerReply::text("method not allowed", 405);
  const std::string repo = parts[2] + "/" + parts[3];
  const std::string file = join(parts, 4, parts.size());
  const auto on_disk = file_of(repo, file);
  if (!on_disk) return PeerReply::text("not found", 404);
  const HubFaults f = faults_for(repo + "/" + file);
  if (f.file_status) return status_reply(*f.file_status);
  std::error_code ec;
  const std::uint64_t size = fs::file_size(*on_disk, ec);
  std::optional<std::uint64_t> offset;
  // Only the open form is understood: "bytes=100-" gives offset 100. "bytes=0-99", "bytes=-500"
  // and "bytes=-" leave the offset unset, and the whole file goes out with the default status.
  if (const auto range = request.header("Range"); range && range->starts_with("bytes=") && range->ends_with("-")) {
    const std::string number = range->substr(6, range->size() - 7);
    if (!number.empty() && std::all_of(number.begin(), number.end(), ::isdigit)) offset = std::stoull(number);
  }
  PeerReply r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("ETag", "\"" + file_sha256(*on_disk) + "\"");
  std::uint64_t start = 0;
  if (offset && !f.range_ignored) {
    // An offset equal to the size is already refused, so resuming a complete download gets a 416
    // that states the real size.
    if (*offset >= size) {
      r.status = 416;
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    // The shifted range is also announced: "bytes=100-" on a 1000-byte file answers "bytes
    // 101-999/1000", so a client can notice it from the header. At the last byte the shift is
    // dropped, as nothing would be left to send.
    start = f.range_shift && *offset + 1 < size ? *offset + 1 : *offset;
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                                (f.star_total ? "*" : std::to_string(size)));
  }
  // flip_byte counts from the start of the file, so a resumed request that begins after that byte
  // gets unchanged content.
  const bool flip = f.flip_byte && *f.flip_byte >= start && *f.flip_byte < size;
  if (f.extra_bytes || flip) {
    // The body is read here to be changed: bytes past the file, or one flipped.
    std::ifstream in(*on_disk, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start));
    r.body.assign(static_cast<std::size_t>(size - start), '\0');
    in.read(r.body.data(), static_cast<std::streamsize>(r.body.size()));
    // Extra bytes take precedence; with both faults set no byte is flipped. Otherwise the index is
    // relative to the body: flip_byte 150 with start 100 changes body[50].
    if (f.extra_bytes) r.body.append(static_cast<std::size_t>(*f.extra_bytes), 'x');
    else r.body[static_cast<std::size_t>(*f.flip_byte - start)] ^= 0x01;
  } else {
    // The unchanged case passes only path, start and length, so a large file is not loaded into
    // memory here.
    r.file = PeerReply::FileBody{on_disk->string(), start, size - start};
  }
  // Both limits are left to the peer, which applies them while sending, whichever way the body was
  // supplied.
  r.stall_after = f.stall_after;
  r.close_after = f.close_after;
  return r;
}

}  // namespace mvd::test
