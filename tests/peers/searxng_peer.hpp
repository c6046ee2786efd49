// The SearXNG stand-in shared by every test: GET /search?q=...&format=json
// answers SearXNG's JSON (query, number_of_results, results of url, title,
// content, engine), GET /healthz answers "OK", anything else 404. Its status,
// delay, silence and body size can be scripted; every request is recorded
// (method, path, query, headers) by the scripted peer underneath. Plain http
// on 127.0.0.1 by default, another loopback address or TLS on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/scripted_http_peer.hpp"

namespace mvd::test {

struct SearxngResult {
  std::string url;
  std::optional<std::string> title;    // absent from the JSON when none
  std::optional<std::string> content;  // absent from the JSON when none
  std::string engine = "duckduckgo";
};

struct SearxngScript {
  std::vector<SearxngResult> results;
  int search_status = 200;
  int health_status = 200;
  std::chrono::milliseconds delay{0};
  bool silent = false;
  // Pads the search answer with blanks inside the JSON up to this size.
  std::optional<std::size_t> body_size;
  // Replaces the search answer's body as is.
  std::optional<std::string> raw_body;
  std::chrono::milliseconds trickle{0};
  std::size_t piece = 1;
};

class SearxngPeer {
 public:
  explicit SearxngPeer(const PeerListen& listen = {});

  void set_script(SearxngScript script);
  std::string base_url() const { return peer_.base_url(); }
  std::uint16_t port() const { return peer_.port(); }
  ScriptedHttpPeer& http() { return peer_; }

  // The JSON document SearXNG answers for these results.
  static std::string search_document(const std::string& query, const std::vector<SearxngResult>& results);

 private:
  PeerReply answer(const PeerRequest& request);

  mutable std::mutex mutex_;
  SearxngScript script_;
  ScriptedHttpPeer peer_;
};

}  // namespace mvd::test
