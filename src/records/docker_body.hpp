// DockerBody: the page's request of one docker compose operation on the
// server behind an SSH workspace. Only `action` is required; the reader
// accepts any action text, and the docker operations refuse names they do
// not know, as well as unsafe compose paths and out-of-range tails.
#pragma once

#include <cstdint>
#include <string>

#include "records/codec/codec.hpp"

namespace mvd {

struct DockerBody {
  std::string action;
  std::string compose_path;  // relative to the workspace's root folder
  bool pull = false;
  bool build = false;
  std::string service;       // empty: every service
  std::uint16_t tail = 0;    // log lines; 0 stands for 100
  bool confirmed = false;    // the user confirmed the previewed change

  static constexpr auto json_fields() {
    return codec::record<DockerBody>(
        "DockerBody", codec::field("action", &DockerBody::action),
        codec::defaulted("compose_path", &DockerBody::compose_path), codec::defaulted("pull", &DockerBody::pull),
        codec::defaulted("build", &DockerBody::build), codec::defaulted("service", &DockerBody::service),
        codec::defaulted("tail", &DockerBody::tail), codec::defaulted("confirmed", &DockerBody::confirmed));
  }
  friend bool operator==(const DockerBody&, const DockerBody&) = default;
};

}  // namespace mvd
