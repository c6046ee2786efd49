// The Hugging Face hub stand-in shared by every test of the downloads, the
// explorer and the page: repositories served from folders, on 127.0.0.1
// (port 0), with a second port playing the large-file CDN.
//
//   GET  /api/models?search=Q&filter=gguf&limit=N   [{"id","pipeline_tag"}] of the ids holding Q
//                                                   (ASCII case ignored), at most N
//   GET  /api/models/OWNER/NAME/tree/main           [{"type","path","size","oid"}] of the top level
//                                                   ("directory" entries without size)
//   HEAD /OWNER/NAME/resolve/main/PATH              302 to the CDN, x-linked-size, x-linked-etag
//                                                   "\"<sha256>\"", an ETag of another value
//   GET  the same                                   the same 302, with its small body
//   GET  on the CDN                                 200 with the file (sendfile); "Range: bytes=N-"
//                                                   gives 206 and "Content-Range: bytes N-(size-1)/size",
//                                                   416 from the end on
//
// Every request on either port is recorded in arrival order (and, with
// record_to, as JSON lines). Faults, per file ("owner/name/PATH") or for
// all ("*"), as lines (apply_line) of the form NAME TARGET [ARG...]:
//   range-ignored T          a Range gets the whole file, 200
//   range-shift T            a 206 that starts one byte after the offset asked
//   star-total T             a 206 whose Content-Range total is "*"
//   no-linked-size T         no x-linked-size
//   no-linked-etag T         no x-linked-etag
//   weak-etag T              x-linked-etag W/"<sha256>"
//   upper-etag T             x-linked-etag in upper case
//   flip-byte T K            byte K of the CDN body flipped (the HEAD keeps the true digest)
//   redirect-chain T N       N redirects in all before the file (the later ones relative)
//   redirect-to T URL        the resolve redirect goes to URL
//   stall-after T K          the CDN body stops after K bytes and the connection stays open
//   close-after T K          the CDN body stops after K bytes and the connection closes
//   resolve-status T S BODY  resolve answers status S with BODY (the rest of the line)
//   file-status T S BODY     the CDN answers the file with status S and BODY
//   extra-bytes T N          the CDN body goes on N bytes past the file (its length says so)
//   search-status S BODY     the search answers status S with BODY
//   tree-status S BODY       the listing answers status S with BODY
//   clear                    no fault any more
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/scripted_http_peer.hpp"

namespace mvd::test {

struct HubRepo {
  std::string id;  // "owner/name"
  std::filesystem::path dir;
  std::string pipeline_tag = "text-generation";
};

struct HubRequest {
  std::string server;  // "hub" or "cdn"
  PeerRequest request;
};

struct HubFaults {
  bool range_ignored = false;
  bool range_shift = false;
  bool star_total = false;
  bool no_linked_size = false;
  bool no_linked_etag = false;
  bool weak_etag = false;
  bool upper_etag = false;
  std::optional<std::uint64_t> flip_byte;
  std::optional<int> redirect_chain;
  std::optional<std::string> redirect_to;
  std::optional<std::uint64_t> stall_after;
  std::optional<std::uint64_t> close_after;
  std::optional<std::pair<int, std::string>> resolve_status;
  std::optional<std::pair<int, std::string>> file_status;
  std::optional<std::uint64_t> extra_bytes;
};

class HubPeer {
 public:
  explicit HubPeer(std::vector<HubRepo> repos = {});
  // The hub where `hub_listen` says (a fixed port, TLS); the CDN as above.
  HubPeer(std::vector<HubRepo> repos, const PeerListen& hub_listen);

  // "http://127.0.0.1:PORT" of the hub and of its CDN.
  std::string base_url() const { return hub_.base_url(); }
  std::string cdn_url() const { return cdn_.base_url(); }
  std::uint16_t port() const { return hub_.port(); }
  std::uint16_t cdn_port() const { return cdn_.port(); }
  ScriptedHttpPeer& hub() { return hub_; }
  ScriptedHttpPeer& cdn() { return cdn_; }

  void add_repo(HubRepo repo);
  // Applies one fault line; false (nothing changed) when it is not one.
  bool apply_line(std::string_view line);
  // Faults for one file ("owner/name/PATH") or for all ("*").
  void set_faults(const std::string& target, HubFaults faults);
  void clear_faults();

  std::vector<HubRequest> requests() const;
  // Appends every later request to `file` as one JSON line.
  void record_to(const std::filesystem::path& file);

  // SHA-256 of a file, as the hub gives it in x-linked-etag.
  static std::string file_sha256(const std::filesystem::path& file);

 private:
  void answer_on_both();
  PeerReply answer_hub(const PeerRequest& request);
  PeerReply answer_cdn(const PeerRequest& request);
  void note(std::string_view server, const PeerRequest& request);
  HubFaults faults_for(const std::string& key) const;
  // The repository folder and the file inside it, or nothing.
  std::optional<std::filesystem::path> file_of(const std::string& repo, const std::string& path) const;

  mutable std::mutex mutex_;
  std::vector<HubRepo> repos_;
  std::map<std::string, HubFaults> faults_;
  std::optional<std::pair<int, std::string>> search_status_;
  std::optional<std::pair<int, std::string>> tree_status_;
  std::vector<HubRequest> requests_;
  std::optional<std::filesystem::path> record_file_;
  ScriptedHttpPeer cdn_;
  ScriptedHttpPeer hub_;
};

}  // namespace mvd::test
