/*
 * Runs a small HTTP server on its own thread that plays a package registry for tests, answering
 * from documents and archives held in memory. Publishing calls build the archives and digests and
 * store them in maps; each GET that reaches handle() is logged, then answered by a scripted reply
 * if its target has one, else by route(). One mutex in State guards the maps, the request log and
 * the stop flag, because tests change them while server threads read. Large documents are shared
 * by pointer, so replacing one does not disturb a response still being sent. The destructor wakes
 * waiting handlers before it stops the server and joins the thread.
 */
#include "peers/package_registry.hpp"

#include <httplib.h>
#include <sodium.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "records/json/parse.hpp"
#include "records/json/pointer.hpp"
#include "records/json/writer.hpp"

namespace mvd::test {
namespace {

using Document = std::shared_ptr<const std::string>;

constexpr std::string_view kCratesPrefix = "/api/v1/crates/";
constexpr auto kStallLimit = std::chrono::seconds(120);

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The false argument keeps "+" as a plus sign instead of turning it into a space, which matters
// for versions with build metadata such as "1.0.0+build".
std::string percent_decode(std::string_view s) { return httplib::detail::decode_url(std::string(s), false); }

// Splits first and decodes afterwards, so an encoded slash stays inside its segment:
// "/@s%2Fn/1.0.0" gives "@s/n" and "1.0.0". Starting at 1 skips the leading slash. "/" gives one
// empty segment and an empty path gives none; route() has to allow for both.
std::vector<std::string> decoded_segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.push_back(percent_decode(path.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_of(digest, sizeof digest);
}

std::string sha512_integrity(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha512_BYTES];
  crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The encoded length counts the terminating NUL: 64 digest bytes make 88 characters plus one.
  // The resize below drops that NUL so it does not end up in the JSON.
  std::string b64(sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  b64.resize(std::strlen(b64.c_str()));
  return "sha512-" + b64;
}

// One ustar header block; the path must fit its 100 bytes.
void tar_header(std::string& out, const std::string& path, std::size_t size) {
  // A path of exactly 100 bytes is refused too, which leaves room for a closing NUL in the name
  // field.
  if (path.size() >= 100) throw std::invalid_argument("tar_gz: path too long: " + path);
  char block[512] = {};
  std::memcpy(block, path.data(), path.size());
  std::snprintf(block + 100, 8, "%07o", 0644);
  std::snprintf(block + 108, 8, "%07o", 0);
  std::snprintf(block + 116, 8, "%07o", 0);
  std::snprintf(block + 124, 12, "%011zo", size);
  // A fixed modification time, so that the headers, and with them the digests of an archive, do
  // not depend on when the test runs.
  std::snprintf(block + 136, 12, "%011o", 1700000000);
  block[156] = '0';
  std::memcpy(block + 257, "ustar", 6);
  std::memcpy(block + 263, "00", 2);
  // The checksum is defined over the block with its own field filled with spaces, so this comes
  // after every other field is written and before the sum. The largest possible sum, 512 * 255 =
  // 130560, is 377000 in octal and fits the six digits; they are followed by a NUL, and the last
  // space stays.
  std::memset(block + 148, ' ', 8);
  unsigned sum = 0;
  // Read as unsigned char, since a path byte above 127 would otherwise subtract from the sum where
  // char is signed.
  for (unsigned char c : block) sum += c;
  std::snprintf(block + 148, 8, "%06o", sum);
  out.append(block, sizeof block);
}

RegistryReply binary(std::string body) {
  RegistryReply r = RegistryReply::json(std::move(body));
  r.content_type = "application/octet-stream";
  return r;
}

RegistryReply npm_not_found() { return RegistryReply::json(R"({"error":"Not found"})", 404); }

}  // namespace

std::optional<std::string> RegistryRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

RegistryReply RegistryReply::json(std::string body, int status) {
  RegistryReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

RegistryReply RegistryReply::text(std::string body, int status) {
  RegistryReply r = json(std::move(body), status);
  r.content_type = "text/plain";
  return r;
}

RegistryReply RegistryReply::stalled() {
  RegistryReply r;
  r.stall = true;
  return r;
}

// State lives on the heap so that the route handler and the server thread can keep a reference to
// it. The mutex covers everything declared after it; port is written once before the thread starts
// and is read without the lock.
struct PackageRegistry::State {
  httplib::Server server;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  // The transparent comparator lets these maps be searched by string_view without building a
  // string.
  std::map<std::string, Document, std::less<>> npm;
  std::map<std::string, Document, std::less<>> crates;
  std::map<std::string, RegistryReply, std::less<>> scripted;
  // Exact paths of published files (tarballs, .crate files, index files).
  std::map<std::string, RegistryReply, std::less<>> files;
  std::vector<RegistryRequest> requests;

  // Copies the shared pointer under the lock, so the caller can go on using the document after the
  // entry is replaced. It takes the mutex itself and the mutex is not recursive: do not call it
  // with the lock held.
  Document find(const std::map<std::string, Document, std::less<>>& in, std::string_view name) const {
    std::lock_guard lock(mutex);
    auto it = in.find(name);
    return it == in.end() ? nullptr : it->second;
  }

  // What the registry itself answers for a target.
  RegistryReply route(std::string_view target, Document& whole) const {
    const std::string_view path = target.substr(0, target.find('?'));
    {
      std::lock_guard lock(mutex);
      // Published files come first: a tarball path such as "/left/-/left-1.0.0.tgz" has three
      // segments and would be answered 404 by the npm rules below.
      if (auto it = files.find(path); it != files.end()) return it->second;
    }
    if (path.starts_with("/index/")) return RegistryReply::text("not found", 404);
    if (path.starts_with(kCratesPrefix)) {
      whole = find(crates, percent_decode(path.substr(kCratesPrefix.size())));
      if (!whole) return RegistryReply::json(R"({"errors":[{"detail":"Not Found"}]})", 404);
      return RegistryReply::json("");
    }
    std::vector<std::string> parts = decoded_segments(path);
    // Joins a scope sent with a plain slash: "@s", "n", "1.0.0" becomes "@s/n", "1.0.0". A first
    // segment that already holds a slash came from "%2F" and is left alone, or its version would
    // be pulled into the name.
    if (parts.size() >= 2 && parts[0].starts_with('@') && parts[0].find('/') == std::string::npos) {
      parts[0] += "/" + parts[1];
      parts.erase(parts.begin() + 1);
    }
    if (parts.empty() || parts[0].empty() || parts.size() > 2) return npm_not_found();
    Document doc = find(npm, parts[0]);
    if (!doc) return npm_not_found();
    if (parts.size() == 1) {
      whole = doc;
      return RegistryReply::json("");
    }
    auto parsed = json::parse(*doc);
    if (!parsed) return RegistryReply::text("document is not JSON", 500);
    std::string version = parts[1];
    // A dist-tag wins over a version of the same spelling. With "latest" set to "1.2.0",
    // "/left/latest" looks up "1.2.0"; a segment that is no tag is taken as the version itself.
    if (const json::Value* tag = json::pointer(*parsed, "/dist-tags/" + version); tag && tag->is_string())
      version = tag->as_string();
    const json::Value* entry = parsed->get("versions") ? parsed->get("versions")->get(version) : nullptr;
    if (!entry) return RegistryReply::json("\"version not found: " + parts[1] + "\"", 404);
    return RegistryReply::json(json::to_compact(*entry));
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RegistryRequest seen{req.method, req.target, {}};
    for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
    std::optional<RegistryReply> scripted_reply;
    {
      std::lock_guard lock(mutex);
      // Logged before any delay or stall, so a test can see that a request has arrived while its
      // client is still waiting.
      requests.push_back(seen);
      // Matches the raw target, query string included, whereas route() cuts the query off. The
      // reply is copied because script() may replace the entry once the lock is gone.
      if (auto it = scripted.find(req.target); it != scripted.end()) scripted_reply = it->second;
    }
    Document whole;
    RegistryReply reply = scripted_reply ? *scripted_reply : route(req.target, whole);
    if (reply.stall || reply.delay.count() > 0) {
      std::unique_lock lock(mutex);
      const auto limit = reply.stall ? std::chrono::milliseconds(kStallLimit) : reply.delay;
      // Waiting releases the mutex, so other requests and the test's own calls go on meanwhile. A
      // delay that runs out falls through to the normal answer; a stall ends in 503 whether the
      // stop or the limit ends it, and a stop during a delay gives 503 as well.
      stopped.wait_for(lock, limit, [&] { return stopping; });
      if (stopping || reply.stall) {
        res.status = 503;
        return;
      }
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    // Only route() sets `whole`, so a scripted reply is sent from its own body. The provider
    // captures the shared pointer by value, which keeps the document alive until the response is
    // finished.
    if (whole) {
      // Streamed from the shared document: no copy of a large body per request.
      res.set_content_provider(whole->size(), reply.content_type,
                               [whole](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 sink.write(whole->data() + offset, length);
                                 return true;
                               });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  }
};

PackageRegistry::PackageRegistry() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.server.Get(R"(/.*)", [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); });
  // Binding happens before the thread starts, so the port is known, and can be put into tarball
  // addresses, as soon as the constructor returns.
  const int port = s.server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("package registry: cannot bind 127.0.0.1");
  s.port = static_cast<std::uint16_t>(port);
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // stop() has an effect only on a running server, so a registry destroyed right after
  // construction could otherwise wait in join() for a thread that was never told to end.
  while (!s.server.is_running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the mutex so that a handler between testing it and falling asleep cannot
// miss the wake-up. Waking the handlers comes first because the server thread finishes only after
// its workers do; a stalled one would hold up the join until its limit.
PackageRegistry::~PackageRegistry() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopped.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::uint16_t PackageRegistry::port() const { return state_->port; }
std::string PackageRegistry::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

void PackageRegistry::add_npm_package(const std::string& name, std::string document) {
  std::lock_guard lock(state_->mutex);
  state_->npm[name] = std::make_shared<const std::string>(std::move(document));
}

void PackageRegistry::add_crate(const std::string& name, std::string document) {
  std::lock_guard lock(state_->mutex);
  state_->crates[name] = std::make_shared<const std::string>(std::move(document));
}

void PackageRegistry::script(const std::string& target, RegistryReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.insert_or_assign(target, std::move(reply));
}

// Stores only the tarball; the package document is left as it is. To make the release visible,
// pass the returned object to npm_document() and that result to add_npm_package(). The name and
// version arguments overwrite those in the manifest.
std::string PackageRegistry::add_npm_release(const std::string& name, const std::string& version,
                                             const std::string& manifest,
                                             const std::vector<std::pair<std::string, std::string>>& files) {
  auto parsed = json::parse(manifest);
  if (!parsed || !parsed->is_object()) throw std::invalid_argument("add_npm_release: manifest is not an object");
  json::Object& object = parsed->as_object();
  object.set("name", json::Value(name));
  object.set("version", json::Value(version));
  // The manifest is packed before "dist" is added, since "dist" carries the hash of the archive
  // that contains this very text.
  std::vector<std::pair<std::string, std::string>> entries{{"package/package.json", json::to_compact(*parsed)}};
  for (const auto& [path, content] : files) entries.emplace_back("package/" + path, content);
  std::string tgz = tar_gz(entries);
  // For "@acme/left" this gives "left", so the path is "/@acme/left/-/left-1.0.0.tgz". Without a
  // slash, npos + 1 wraps to 0 and the whole name is kept.
  const std::string base = name.substr(name.find('/') + 1);
  const std::string path = "/" + name + "/-/" + base + "-" + version + ".tgz";
  json::Object dist;
  dist.set("tarball", json::Value(base_url() + path));
  dist.set("integrity", json::Value(sha512_integrity(tgz)));
  object.set("dist", json::Value(std::move(dist)));
  std::lock_guard lock(state_->mutex);
  state_->files.insert_or_assign(path, binary(std::move(tgz)));
  return json::to_compact(*parsed);
}

void PackageRegistry::add_crate_release(const std::string& name, const std::string& version,
                                        const std::string& lib_rs) {
  const std::string root = name + "-" + version + "/";
  const std::string cargo_toml = "[package]\nname = \"" + name + "\"\nversion = \"" + version +
                                 "\"\nedition = \"2021\"\n\n[lib]\npath = \"src/lib.rs\"\n";
  std::string crate = tar_gz({{root + "Cargo.toml", cargo_toml}, {root + "src/lib.rs", lib_rs}});
  json::Object line;
  line.set("name", json::Value(name));
  line.set("vers", json::Value(version));
  line.set("deps", json::Value(json::Array{}));
  // The checksum has to be taken here, before the archive is moved into the file map below.
  line.set("cksum", json::Value(sha256_of(crate)));
  line.set("features", json::Value(json::Object{}));
  line.set("yanked", json::Value(false));
  const std::string index = "/index/" + sparse_index_path(name);
  std::lock_guard lock(state_->mutex);
  state_->files.insert_or_assign("/crates/" + name + "/" + version + "/download", binary(std::move(crate)));
  // The first release of a crate creates the entry; later ones append their line to the same body,
  // so the index lists versions in the order they were published.
  RegistryReply& listed = state_->files[index];
  listed.body += json::to_compact(json::Value(std::move(line))) + "\n";
  listed.content_type = "text/plain";
  // {crate} and {version} are placeholders that Cargo fills in itself; the result has to match the
  // download path stored above.
  state_->files.insert_or_assign(
      "/index/config.json",
      RegistryReply::json("{\"dl\":\"" + base_url() + "/crates/{crate}/{version}/download\",\"api\":\"" +
                          base_url() + "\"}"));
}

std::string PackageRegistry::sparse_index_url() const { return "sparse+" + base_url() + "/index/"; }

std::vector<RegistryRequest> PackageRegistry::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t PackageRegistry::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

void PackageRegistry::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

std::string tar_gz(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string tar;
  for (const auto& [path, content] : files) {
    tar_header(tar, path, content.size());
    tar += content;
    // Pads the content to a full 512-byte block: 5 bytes get 507 zeros. The outer remainder turns
    // 512 into 0, so content that already fills its blocks, or is empty, gets no padding.
    tar.append((512 - content.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  tar.append(1024, '\0');
  z_stream z{};
  // 15 is the largest window, and adding 16 asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("tar_gz: deflateInit2 failed");
  // The buffer must hold the entire result, because deflate is called just once with Z_FINISH and
  // reports Z_STREAM_END only if everything fitted. The surplus is cut off by total_out
  // afterwards.
  std::string out(deflateBound(&z, tar.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (done != Z_STREAM_END) throw std::runtime_error("tar_gz: deflate failed");
  return out;
}

// The directory depends on the length of the lowercased name: "ab" gives "2/ab", "Syn" gives
// "3/s/syn" and "serde" gives "se/rd/serde".
std::string sparse_index_path(std::string_view name) {
  std::string lower;
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.size() <= 2) return std::to_string(lower.size()) + "/" + lower;
  if (lower.size() == 3) return "3/" + lower.substr(0, 1) + "/" + lower;
  return lower.substr(0, 2) + "/" + lower.substr(2, 2) + "/" + lower;
}

// Fills in a name or version only where it is missing, so an entry may deliberately disagree with
// its key. `latest` is not checked against the list; if it names an absent version, asking for
// that tag gets a 404 from route().
std::string npm_document(std::string_view name, std::string_view latest,
                         const std::vector<std::pair<std::string, std::string>>& versions) {
  json::Object listed;
  for (const auto& [version, text] : versions) {
    auto entry = json::parse(text);
    if (!entry || !entry->is_object()) throw std::invalid_argument("npm_document: version " + version + " is not an object");
    json::Object& object = entry->as_object();
    if (!object.contains("name")) object.set("name", json::Value(std::string(name)));
    if (!object.contains("version")) object.set("version", json::Value(version));
    listed.set(version, std::move(*entry));
  }
  json::Object doc;
  doc.set("name", json::Value(std::string(name)));
  doc.set("dist-tags", json::Value(json::Object{{"latest", json::Value(std::string(latest))}}));
  doc.set("versions", json::Value(std::move(listed)));
  return json::to_compact(json::Value(std::move(doc)));
}

}  // namespace mvd::test
