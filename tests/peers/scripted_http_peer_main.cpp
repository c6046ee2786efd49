// mvd-http-peer: the scripted HTTP peer as a program, for scripts and page
// tests that cannot link the library.
//
//   mvd-http-peer [--script FILE] [--record FILE] [--stand-in openai|ollama|agent] [--route PATH FILE]...
//   mvd-http-peer --stand-in update --root DIR [--script FILE] [--record FILE]
//
// FILE of --script holds a JSON array of replies, used in order, one per
// request; once they are used up every request gets 404. A reply:
//   {"action": "answer" | "silence" | "close", "status": 200, "body": "...",
//    "headers": [["Name", "value"], ...], "delay_ms": 0, "trickle_ms": 0,
//    "piece": 1, "content_length": N}
// (every key optional). Each request is appended to the --record file as one
// JSON line {"method", "target", "path", "headers": [[name, value], ...],
// "body"}. The program prints its base URL ("http://127.0.0.1:PORT") on one
// line, then serves until its standard input closes. With --stand-in the
// requests after the script get the model stand-in's documented answers
// (ollama binds its fixed port 127.0.0.1:11434); --route answers every
// request for PATH with status 200 and FILE's JSON instead. A line on
// standard input that holds one reply (the object above) queues it after the
// replies still waiting, and the program answers the line with "queued";
// with a "path" key it waits instead for the next request of that path
// (other requests go on as before).
//
// --stand-in agent plays the scripted agent model (peers/model_peers.hpp):
// FILE of --script then holds a JSON array of turns, and each line on
// standard input is one more turn (answered "queued"). --record works the
// same; --route PATH FILE answers every GET of PATH with FILE's JSON, and
// --tokenizer answers POST /tokenize with one token per four characters. When
// standard input closes, every body the strict checks refused is printed as
// a line "violation: request N: reason", and the exit status is 3 when there
// was one. With --port N it binds 127.0.0.1:N, and with --until-killed it
// serves until it is stopped, whatever standard input does: the form a
// script standing in for llama-server takes, started with the port it is
// given and /dev/null as input.
//
// --stand-in update plays the update host (peers/update_endpoint.hpp): the
// requests after the script get the files of --root DIR by path.
#include <atomic>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "peers/model_peers.hpp"
#include "peers/scripted_http_peer.hpp"
#include "peers/update_endpoint.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"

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
  std::string path;  // standard input only: the reply waits for a request of this path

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
        codec::defaulted("content_length", &ReplySpec::content_length), codec::defaulted("path", &ReplySpec::path));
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

std::optional<std::string> read_text(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int usage() {
  std::cerr
      << "usage: mvd-http-peer [--script FILE] [--record FILE] [--stand-in openai|ollama|agent] [--route PATH FILE]...\n"
         "       mvd-http-peer --stand-in update --root DIR [--script FILE] [--record FILE]\n"
         "       mvd-http-peer --stand-in agent [--port N] [--until-killed] [--tokenizer] [--script FILE] [--record FILE] [--route PATH FILE]...\n";
  return 2;
}

// Writes each request the peer saw to `record_file` as one JSON line, as it
// comes in and before it is answered: a peer killed right after its last
// answer has recorded every request it answered.
class Recorder {
 public:
  Recorder(mvd::test::ScriptedHttpPeer& peer, std::optional<std::string> file) : peer_(peer), state_(std::make_shared<State>()) {
    if (!file) return;
    state_->out.open(*file, std::ios::binary | std::ios::app);
    // The peer may still call a copy of the observer after this recorder is
    // gone: the observer shares the state it writes with.
    peer_.set_observer([state = state_, &peer] { state->flush(peer.requests()); });
  }
  ~Recorder() {
    peer_.set_observer(nullptr);
    state_->flush(peer_.requests());
  }

 private:
  struct State {
    std::mutex mutex;
    std::ofstream out;
    std::size_t written = 0;
    void flush(const std::vector<mvd::test::PeerRequest>& seen) {
      std::lock_guard lock(mutex);
      if (!out.is_open()) return;
      for (; written < seen.size(); ++written) {
        const auto& q = seen[written];
        RecordedRequest line{q.method, q.target, q.path(), {}, q.body};
        for (const auto& [k, v] : q.headers) line.headers.push_back({k, v});
        out << codec::to_compact(line) << "\n";
      }
      out.flush();
    }
  };
  mvd::test::ScriptedHttpPeer& peer_;
  std::shared_ptr<State> state_;
};

int run_agent(const std::optional<std::string>& script_file, const std::optional<std::string>& record_file,
              const std::map<std::string, std::string>& routes, std::uint16_t port, bool until_killed,
              bool tokenizer) {
  std::unique_ptr<mvd::test::ScriptedAgentModel> owned;
  try {
    owned = port == 0 ? std::make_unique<mvd::test::ScriptedAgentModel>()
                      : std::make_unique<mvd::test::ScriptedAgentModel>(port);
  } catch (const std::exception& e) {
    std::cerr << "mvd-http-peer: " << e.what() << "\n";
    return 1;
  }
  mvd::test::ScriptedAgentModel& model = *owned;
  for (const auto& [path, body] : routes) model.set_route(path, body);
  model.set_tokenizer(tokenizer);
  if (script_file) {
    auto text = read_text(*script_file);
    if (!text) {
      std::cerr << "mvd-http-peer: cannot read " << *script_file << "\n";
      return 1;
    }
    auto specs = mvd::json::parse(*text);
    if (!specs.ok() || !specs->is_array()) {
      std::cerr << "mvd-http-peer: the agent script is not a JSON array\n";
      return 1;
    }
    for (const auto& spec : specs->as_array()) {
      std::string why;
      auto turn = mvd::test::agent_turn_from_json(spec, &why);
      if (!turn) {
        std::cerr << "mvd-http-peer: " << why << "\n";
        return 1;
      }
      model.push(std::move(*turn));
    }
  }
  {
    Recorder recorder(model.peer(), record_file);
    std::cout << model.base_url() << std::endl;
    if (until_killed)
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::string why = "not JSON";
      auto spec = mvd::json::parse(line);
      auto turn = spec.ok() ? mvd::test::agent_turn_from_json(*spec, &why) : std::nullopt;
      if (!turn) {
        std::cerr << "mvd-http-peer: not a turn: " << why << "\n";
        continue;
      }
      model.push(std::move(*turn));
      std::cout << "queued" << std::endl;
    }
  }
  const auto violations = model.violations();
  for (const auto& v : violations) std::cout << "violation: " << v << "\n";
  std::cout.flush();
  return violations.empty() ? 0 : 3;
}


}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> script_file, record_file, stand_in, root;
  std::map<std::string, std::string> routes;
  std::uint16_t port = 0;
  bool until_killed = false;
  bool tokenizer = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      const long n = std::strtol(argv[++i], nullptr, 10);
      if (n <= 0 || n > 65535) return usage();
      port = static_cast<std::uint16_t>(n);
    } else if (arg == "--until-killed") {
      until_killed = true;
    } else if (arg == "--tokenizer") {
      tokenizer = true;
    } else if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if ((arg == "--script" || arg == "--record" || arg == "--stand-in") && i + 1 < argc) {
      (arg == "--script" ? script_file : arg == "--record" ? record_file : stand_in) = argv[++i];
    } else if (arg == "--route" && i + 2 < argc) {
      const std::string path = argv[++i];
      auto body = read_text(argv[++i]);
      if (!body) {
        std::cerr << "mvd-http-peer: cannot read " << argv[i] << "\n";
        return 1;
      }
      routes[path] = *body;
    } else {
      return usage();
    }
  }
  if (stand_in && *stand_in != "openai" && *stand_in != "ollama" && *stand_in != "agent" && *stand_in != "update")
    return usage();
  if ((stand_in == "update") != root.has_value()) return usage();
  if (stand_in == "agent") return run_agent(script_file, record_file, routes, port, until_killed, tokenizer);
  if (port != 0 || until_killed) return usage();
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

  std::unique_ptr<mvd::test::ScriptedHttpPeer> owned;
  if (stand_in == "ollama") {
    if (const std::string held = mvd::test::hold_ollama_port(); !held.empty()) {
      std::cerr << "mvd-http-peer: " << held << "\n";
      return 1;
    }
  }
  try {
    owned = stand_in == "ollama" ? std::make_unique<mvd::test::ScriptedHttpPeer>(mvd::test::kOllamaPort)
                                 : std::make_unique<mvd::test::ScriptedHttpPeer>();
  } catch (const std::exception& e) {
    std::cerr << "mvd-http-peer: " << e.what() << "\n";
    return 1;
  }
  mvd::test::ScriptedHttpPeer& peer = *owned;
  for (auto& r : replies) peer.push(std::move(r));
  // Replies queued from standard input for one path.
  auto by_path = std::make_shared<std::map<std::string, std::deque<PeerReply>>>();
  auto by_path_mutex = std::make_shared<std::mutex>();
  {
    const bool ollama = stand_in == "ollama";
    const bool openai = stand_in == "openai";
    const std::optional<std::filesystem::path> update_root = root;
    peer.set_handler([routes, ollama, openai, update_root, by_path, by_path_mutex](const PeerRequest& request) {
      {
        std::lock_guard lock(*by_path_mutex);
        if (auto q = by_path->find(request.path()); q != by_path->end() && !q->second.empty()) {
          PeerReply next = std::move(q->second.front());
          q->second.pop_front();
          return next;
        }
      }
      if (auto it = routes.find(request.path()); it != routes.end()) return PeerReply::json(it->second);
      if (ollama) return mvd::test::ollama_default_reply(request);
      if (openai) return mvd::test::openai_default_reply(request);
      if (update_root) return mvd::test::update_endpoint_reply(*update_root, request);
      return PeerReply::text("not scripted", 404);
    });
  }
  Recorder recorder(peer, record_file);
  std::cout << peer.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto spec = codec::from_text<ReplySpec>(line);
    auto reply = spec.ok() ? to_reply(*spec) : std::nullopt;
    if (!reply) {
      std::cerr << "mvd-http-peer: not a reply: " << (spec.ok() ? "unknown action or header" : spec.message()) << "\n";
      continue;
    }
    if (spec->path.empty()) {
      peer.push(std::move(*reply));
    } else {
      std::lock_guard lock(*by_path_mutex);
      (*by_path)[spec->path].push_back(std::move(*reply));
    }
    std::cout << "queued" << std::endl;
  }
  return 0;
}
