// mvd-http-peer: the scripted HTTP peer as a program, for scripts and page
// tests that cannot link the library.
//
//   mvd-http-peer [--script FILE] [--record FILE]
//
// FILE of --script holds a JSON array of replies, used in order, one per
// request; once they are used up every request gets 404. A reply:
//   {"action": "answer" | "silence" | "close", "status": 200, "body": "...",
//    "headers": [["Name", "value"], ...], "delay_ms": 0, "trickle_ms": 0,
//    "piece": 1, "content_length": N}
// (every key optional). Each request is appended to the --record file as one
// JSON line {"method", "target", "path", "headers": [[name, value], ...],
// "body"}. The program prints its base URL ("http://127.0.0.1:PORT") on one
// line, then serves until its standard input closes.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "peers/scripted_http_peer.hpp"
#include "records/codec/codec.hpp"

namespace {

using mvd::test::PeerReply;
using mvd::test::PeerRequest;
namespace codec = mvd::codec;

struct ReplySpec {
  std::string action = "answer";
  std::uint16_t status = 200;
  std::string body;
  std::vector<std::vector<std::string>> headers;
  std::uint32_t delay_ms = 0;
  std::uint32_t trickle_ms = 0;
  std::uint32_t piece = 1;
  std::optional<std::uint64_t> content_length;

  static std::string answer() { return "answer"; }
  static std::uint16_t ok() { return 200; }
  static std::uint32_t one() { return 1; }
  static constexpr auto json_fields() {
    return codec::strict_record<ReplySpec>(
        "ReplySpec", codec::defaulted("action", &ReplySpec::action, &ReplySpec::answer),
        codec::defaulted("status", &ReplySpec::status, &ReplySpec::ok), codec::defaulted("body", &ReplySpec::body),
        codec::defaulted("headers", &ReplySpec::headers), codec::defaulted("delay_ms", &ReplySpec::delay_ms),
        codec::defaulted("trickle_ms", &ReplySpec::trickle_ms),
        codec::defaulted("piece", &ReplySpec::piece, &ReplySpec::one),
        codec::defaulted("content_length", &ReplySpec::content_length));
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string path;
  std::vector<std::vector<std::string>> headers;
  std::string body;
  static constexpr auto json_fields() {
    return codec::record<RecordedRequest>(
        "RecordedRequest", codec::field("method", &RecordedRequest::method),
        codec::field("target", &RecordedRequest::target), codec::field("path", &RecordedRequest::path),
        codec::field("headers", &RecordedRequest::headers), codec::field("body", &RecordedRequest::body));
  }
};

std::optional<PeerReply> to_reply(const ReplySpec& spec) {
  PeerReply r;
  if (spec.action == "silence") r = PeerReply::silence();
  else if (spec.action == "close") r = PeerReply::close();
  else if (spec.action != "answer") return std::nullopt;
  r.status = spec.status;
  r.body = spec.body;
  for (const auto& h : spec.headers) {
    if (h.size() != 2) return std::nullopt;
    r.headers.emplace_back(h[0], h[1]);
  }
  r.delay = std::chrono::milliseconds(spec.delay_ms);
  r.trickle = std::chrono::milliseconds(spec.trickle_ms);
  r.piece = spec.piece;
  r.content_length = spec.content_length;
  return r;
}

int usage() {
  std::cerr << "usage: mvd-http-peer [--script FILE] [--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> script_file, record_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--script" || arg == "--record") && i + 1 < argc) {
      (arg == "--script" ? script_file : record_file) = argv[++i];
    } else {
      return usage();
    }
  }
  std::vector<PeerReply> replies;
  if (script_file) {
    std::ifstream in(*script_file, std::ios::binary);
    if (!in) {
      std::cerr << "mvd-http-peer: cannot read " << *script_file << "\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto specs = codec::from_text<std::vector<ReplySpec>>(text.str());
    if (!specs.ok()) {
      std::cerr << "mvd-http-peer: " << specs.message() << "\n";
      return 1;
    }
    for (const auto& spec : *specs) {
      auto reply = to_reply(spec);
      if (!reply) {
        std::cerr << "mvd-http-peer: a reply has an unknown action or a header that is not [name, value]\n";
        return 1;
      }
      replies.push_back(std::move(*reply));
    }
  }

  mvd::test::ScriptedHttpPeer peer;
  for (auto& r : replies) peer.push(std::move(r));
  std::mutex record_mutex;
  std::ofstream record;
  if (record_file) record.open(*record_file, std::ios::binary | std::ios::app);
  std::cout << peer.base_url() << std::endl;

  // Writes out the requests seen so far, then waits for more or for the end
  // of standard input.
  std::size_t written = 0;
  auto flush_records = [&] {
    if (!record_file) return;
    const auto seen = peer.requests();
    std::lock_guard lock(record_mutex);
    for (; written < seen.size(); ++written) {
      const auto& q = seen[written];
      RecordedRequest line{q.method, q.target, q.path(), {}, q.body};
      for (const auto& [k, v] : q.headers) line.headers.push_back({k, v});
      record << codec::to_compact(line) << "\n";
    }
    record.flush();
  };
  std::thread recorder;
  std::atomic<bool> done{false};
  recorder = std::thread([&] {
    while (!done) {
      peer.wait_for_requests(written + 1, std::chrono::milliseconds(100));
      flush_records();
    }
  });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  done = true;
  recorder.join();
  flush_records();
  return 0;
}
