// The stand-in for the update host: the scripted HTTP peer serving the files
// of one folder by path (GET "/updates/latest.json" answers ROOT/updates/
// latest.json), "application/json" for ".json" files and bytes otherwise,
// 404 for anything missing or outside the folder. Script replies pushed on
// the peer (delay, silence, lying length, close, any status) come first.
#pragma once

#include <filesystem>
#include <memory>

#include "peers/scripted_http_peer.hpp"

namespace mvd::test {

PeerReply update_endpoint_reply(const std::filesystem::path& root, const PeerRequest& request);

std::unique_ptr<ScriptedHttpPeer> start_update_endpoint(std::filesystem::path root);

}  // namespace mvd::test
