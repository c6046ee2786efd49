// ComposeServiceRow: one service of a Docker Compose project as every remote
// Compose result shows it, to the page and to the agent model alike. The
// members are written in declared order, so both readers see one shape:
// {"service","container","state","health","ports":[{"container",
// "published"}],"image"}.
#pragma once

#include <string>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

struct ComposePortMapping {
  std::string container;  // the port inside the container, as Compose reports it
  std::string published;  // the host side of the mapping

  friend bool operator==(const ComposePortMapping&, const ComposePortMapping&) = default;

  static constexpr auto json_fields() {
    return codec::record<ComposePortMapping>("ComposePortMapping",
                                             codec::field("container", &ComposePortMapping::container),
                                             codec::field("published", &ComposePortMapping::published));
  }
};

struct ComposeServiceRow {
  std::string service;
  std::string container;
  std::string state;
  std::string health;
  std::vector<ComposePortMapping> ports;
  std::string image;

  friend bool operator==(const ComposeServiceRow&, const ComposeServiceRow&) = default;

  static constexpr auto json_fields() {
    return codec::record<ComposeServiceRow>(
        "ComposeServiceRow", codec::field("service", &ComposeServiceRow::service),
        codec::field("container", &ComposeServiceRow::container), codec::field("state", &ComposeServiceRow::state),
        codec::field("health", &ComposeServiceRow::health), codec::field("ports", &ComposeServiceRow::ports),
        codec::field("image", &ComposeServiceRow::image));
  }
};

// Compact JSON text of one row, and of a list of rows in list order.
inline std::string compose_service_row_json(const ComposeServiceRow& row) { return codec::to_compact(row); }
inline std::string compose_service_rows_json(const std::vector<ComposeServiceRow>& rows) {
  return codec::to_compact(rows);
}

}  // namespace mvd
