/*
 * Answers the search and health requests of a scripted HTTP peer. The constructor hangs answer()
 * on the peer as its handler, and answer() copies the current script under the mutex, then builds
 * the reply from that copy. A test may therefore change the script between requests through
 * set_script(), and a reply never mixes two scripts.
 */
#include "peers/searxng_peer.hpp"

#include "records/json/value.hpp"
#include "records/json/writer.hpp"

namespace mvd::test {
namespace {

std::string form_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "a+b%20c" gives "a b c". An escape cut short by the end of the text, as in "%4", is copied
    // as it stands.
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string query_value(const std::string& query, std::string_view name) {
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = pair.find('=');
    // The first pair of that name wins, and names are compared undecoded. A name without "=" gives
    // the same empty text as an absent one.
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : form_decoded(pair.substr(eq + 1));
  }
  return "";
}

}  // namespace

SearxngPeer::SearxngPeer(const PeerListen& listen) : peer_(listen) {
  // The handler keeps `this`, so the object must stay at its address while the peer can call it.
  peer_.set_handler([this](const PeerRequest& request) { return answer(request); });
}

void SearxngPeer::set_script(SearxngScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::string SearxngPeer::search_document(const std::string& query, const std::vector<SearxngResult>& results) {
  json::Array items;
  for (const auto& r : results) {
    json::Object item;
    item.set("url", json::Value(r.url));
    if (r.title) item.set("title", json::Value(*r.title));
    if (r.content) item.set("content", json::Value(*r.content));
    item.set("engine", json::Value(r.engine));
    items.emplace_back(std::move(item));
  }
  json::Object doc;
  doc.set("query", json::Value(query));
  doc.set("number_of_results", json::Value(json::Number::from_u64(results.size())));
  doc.set("results", json::Value(std::move(items)));
  return json::to_compact(json::Value(std::move(doc)));
}

PeerReply SearxngPeer::answer(const PeerRequest& request) {
  SearxngScript script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  const std::string path = request.path();
  if (request.method != "GET") return PeerReply::text("not found", 404);
  if (path.ends_with("/healthz")) {
    PeerReply r = PeerReply::text("OK", script.health_status);
    r.delay = script.delay;
    // Silence wins over the scripted status and delay.
    if (script.silent) return PeerReply::silence();
    return r;
  }
  if (!path.ends_with("/search") || query_value(request.query(), "format") != "json")
    return PeerReply::text("not found", 404);
  if (script.silent) return PeerReply::silence();
  std::string body = script.raw_body.value_or(search_document(query_value(request.query(), "q"), script.results));
  // A 60-byte document with a body_size of 100 gets 40 blanks. A longer document is not cut, and a
  // raw body is never padded.
  if (script.body_size && body.size() < *script.body_size && !script.raw_body) {
    // Blanks before the closing brace keep the document valid JSON.
    body.insert(body.size() - 1, std::string(*script.body_size - body.size(), ' '));
  }
  PeerReply r = PeerReply::json(std::move(body), script.search_status);
  r.delay = script.delay;
  r.trickle = script.trickle;
  r.piece = script.piece;
  return r;
}

}  // namespace mvd::test
