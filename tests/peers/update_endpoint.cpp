/*
 * Maps a request path to a file under a root folder and answers its bytes. The file is read anew
 * for each request, so a test can change the folder while the peer runs.
 */
#include "peers/update_endpoint.hpp"

#include <fstream>
#include <sstream>

namespace mvd::test {

PeerReply update_endpoint_reply(const std::filesystem::path& root, const PeerRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return PeerReply::text("method not allowed", 405);
  const std::string path = request.path();
  if (path.empty() || path.front() != '/' || path.find("..") != std::string::npos)
    return PeerReply::text("not found", 404);
  const std::filesystem::path file = root / path.substr(1);
  std::error_code ec;
  // With an error code the lookup does not throw: a missing file or a folder gives false, hence
  // 404.
  if (!std::filesystem::is_regular_file(file, ec)) return PeerReply::text("not found", 404);
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  if (file.extension() == ".json") return PeerReply::json(bytes.str());
  PeerReply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"}};
  reply.body = bytes.str();
  return reply;
}

std::unique_ptr<ScriptedHttpPeer> start_update_endpoint(std::filesystem::path root) {
  auto peer = std::make_unique<ScriptedHttpPeer>();
  // The handler owns its copy of the root, so the caller's path may go away.
  peer->set_handler([root = std::move(root)](const PeerRequest& request) { return update_endpoint_reply(root, request); });
  return peer;
}

}  // namespace mvd::test
