// The remote command table: the 28 read-only inspection commands and the 9
// administration prefixes, each id with its name and line; the one builder
// of remote command lines; one inspection output; and the inspection report
// with its JSON form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"
#include "remote/ssh/remote_command.hpp"

namespace mvd {

using RemoteCommandId = std::uint8_t;

inline constexpr RemoteCommandId kInspectionCommandCount = 28;  // ids 0 to 27
inline constexpr RemoteCommandId kRemoteCommandCount = 37;      // ids 0 to 36

// The words of a line joined by single blanks. A word made only of ASCII
// letters, digits and @%+=:,./_- is written as it is; any other word (an
// empty one too) goes inside single quotes, each ' written '\''. The
// server's shell then hands the program exactly these words.
std::string remote_command_line(const std::vector<std::string_view>& words);

// The name and line of an id; empty for an id past 36.
std::string_view remote_command_name(RemoteCommandId id);
const std::string& remote_command_text(RemoteCommandId id);

// Ids 0 to 27 in run order.
std::vector<RemoteCommandId> inspection_command_ids();
std::vector<std::string> remote_inspection_command_texts(const std::vector<RemoteCommandId>& ids);

struct InspectionOutput {
  RemoteCommandId command_id = 0;
  RemoteCommandOutput output;
  bool timed_out = false;  // its output is then empty, without exit status
};

enum class ComponentStatus : std::uint8_t { available, unavailable, permission_denied, unknown };

}  // namespace mvd

template <>
struct mvd::codec::EnumNames<mvd::ComponentStatus> {
  static constexpr std::array<std::string_view, 4> names{"available", "unavailable", "permission_denied", "unknown"};
};

namespace mvd {

struct SudoStatus {
  bool available = false;
  bool password_required = false;
  bool noninteractive_allowed = false;
  bool unknown = true;
  bool root = false;

  static constexpr auto json_fields() {
    using R = SudoStatus;
    return codec::record<R>("SudoStatus", codec::field("available", &R::available),
                            codec::field("password_required", &R::password_required),
                            codec::field("noninteractive_allowed", &R::noninteractive_allowed),
                            codec::field("unknown", &R::unknown), codec::field("root", &R::root));
  }
  friend bool operator==(const SudoStatus&, const SudoStatus&) = default;
};

struct DiskEntry {
  std::string mount;
  std::uint64_t total = 0;
  std::uint64_t free = 0;

  static constexpr auto json_fields() {
    using R = DiskEntry;
    return codec::record<R>("DiskEntry", codec::field("mount", &R::mount), codec::field("total", &R::total),
                            codec::field("free", &R::free));
  }
  friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
};

struct PortEntry {
  std::string protocol;
  std::string category;
  std::uint16_t port = 0;
  std::string process;

  static constexpr auto json_fields() {
    using R = PortEntry;
    return codec::record<R>("PortEntry", codec::field("protocol", &R::protocol),
                            codec::field("category", &R::category), codec::field("port", &R::port),
                            codec::field("process", &R::process));
  }
  friend bool operator==(const PortEntry&, const PortEntry&) = default;
};

struct ServiceEntry {
  std::string name;
  std::string state;

  static constexpr auto json_fields() {
    using R = ServiceEntry;
    return codec::record<R>("ServiceEntry", codec::field("name", &R::name), codec::field("state", &R::state));
  }
  friend bool operator==(const ServiceEntry&, const ServiceEntry&) = default;
};

struct DockerEntry {
  ComponentStatus status = ComponentStatus::unknown;
  bool installed = false;
  std::string version;
  bool daemon_running = false;
  bool compose = false;
  std::string compose_version;
  std::vector<std::string> containers;

  static constexpr auto json_fields() {
    using R = DockerEntry;
    return codec::record<R>("DockerEntry", codec::field("status", &R::status),
                            codec::field("installed", &R::installed), codec::field("version", &R::version),
                            codec::field("daemon_running", &R::daemon_running), codec::field("compose", &R::compose),
                            codec::field("compose_version", &R::compose_version),
                            codec::field("containers", &R::containers));
  }
  friend bool operator==(const DockerEntry&, const DockerEntry&) = default;
};

struct ProxyEntry {
  std::string name;
  ComponentStatus status = ComponentStatus::unknown;
  bool installed = false;
  std::string version;
  std::string service;
  std::string config_root;

  static constexpr auto json_fields() {
    using R = ProxyEntry;
    return codec::record<R>("ProxyEntry", codec::field("name", &R::name), codec::field("status", &R::status),
                            codec::field("installed", &R::installed), codec::field("version", &R::version),
                            codec::field("service", &R::service), codec::field("config_root", &R::config_root));
  }
  friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;
};

struct FirewallEntry {
  std::string name;
  ComponentStatus status = ComponentStatus::unknown;
  bool installed = false;
  bool active = false;
  std::vector<std::string> summary;

  static constexpr auto json_fields() {
    using R = FirewallEntry;
    return codec::record<R>("FirewallEntry", codec::field("name", &R::name), codec::field("status", &R::status),
                            codec::field("installed", &R::installed), codec::field("active", &R::active),
                            codec::field("summary", &R::summary));
  }
  friend bool operator==(const FirewallEntry&, const FirewallEntry&) = default;
};

struct RemoteInspection {
  std::string family = "unknown";
  std::string os;
  std::string distribution;
  std::string version;
  std::string kernel;
  std::string architecture;
  std::string distro_note;
  bool certified = false;
  std::optional<std::uint32_t> cpu_cores;
  std::string cpu_model;
  std::optional<std::uint64_t> memory_total;
  std::optional<std::uint64_t> memory_available;
  std::vector<DiskEntry> disks;
  std::string username;
  std::string uid;
  std::vector<std::string> groups;
  SudoStatus sudo;
  std::string hostname;
  std::vector<std::string> interfaces;
  std::vector<PortEntry> ports;
  std::vector<ServiceEntry> services;
  std::string package_manager = "unknown";
  std::string init_system = "unknown";
  DockerEntry docker;
  std::vector<ProxyEntry> proxies;
  std::vector<FirewallEntry> firewalls;
  std::string provider_firewall = "unknown";
  bool partial = false;
  bool cancelled = false;

  static constexpr auto json_fields() {
    using R = RemoteInspection;
    return codec::record<R>(
        "RemoteInspection", codec::field("family", &R::family), codec::field("os", &R::os),
        codec::field("distribution", &R::distribution), codec::field("version", &R::version),
        codec::field("kernel", &R::kernel), codec::field("architecture", &R::architecture),
        codec::field("distro_note", &R::distro_note), codec::field("certified", &R::certified),
        codec::nullable("cpu_cores", &R::cpu_cores), codec::field("cpu_model", &R::cpu_model),
        codec::nullable("memory_total", &R::memory_total), codec::nullable("memory_available", &R::memory_available),
        codec::field("disks", &R::disks), codec::field("username", &R::username), codec::field("uid", &R::uid),
        codec::field("groups", &R::groups), codec::field("sudo", &R::sudo), codec::field("hostname", &R::hostname),
        codec::field("interfaces", &R::interfaces), codec::field("ports", &R::ports),
        codec::field("services", &R::services), codec::field("package_manager", &R::package_manager),
        codec::field("init_system", &R::init_system), codec::field("docker", &R::docker),
        codec::field("proxies", &R::proxies), codec::field("firewalls", &R::firewalls),
        codec::field("provider_firewall", &R::provider_firewall), codec::field("partial", &R::partial),
        codec::field("cancelled", &R::cancelled));
  }
  friend bool operator==(const RemoteInspection&, const RemoteInspection&) = default;
};

// Compact, the 29 keys always, in the order above.
std::string remote_inspection_to_json(const RemoteInspection& report);

}  // namespace mvd
