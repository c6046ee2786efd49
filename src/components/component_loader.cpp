/*
 * Turns manifest bytes into a typed manifest with a load status. The text is parsed as JSON,
 * searched for privilege keys, checked for schema and type, read into the struct for that type and
 * then validated. The result is filled in along the way, so a failed load still carries its
 * location, its digest and whatever was learned before the failure. Errors travel as optional
 * texts, where an empty optional means no objection.
 */
#include "components/component_loader.hpp"

#include <array>

#include "records/json/fault.hpp"
#include "records/json/parse.hpp"
#include "records/sha256.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

// Keys through which a manifest would grant itself trust or privileges.
constexpr std::array<std::string_view, 7> kPrivilegeKeys = {
    "admin", "full_disk", "trust_level", "permissions", "global_write", "unrestricted_shell", "authoritative_accept"};

std::optional<std::uint64_t> parse_version_part(std::string_view part) {
  // "0" is accepted and "01" is not. A leading plus is allowed, so "+1" reads as 1, but "+" alone
  // is refused.
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return std::nullopt;
  if (part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. After
    // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and is accepted, while 6 is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Writes to error only on failure; on success the typed manifest is wrapped in the common variant.
template <class M>
std::optional<ComponentManifest> read_typed(const json::Value& doc, std::string& error) {
  auto read = codec::from_value<M>(doc);
  if (!read) {
    error = "invalid manifest: " + read.message();
    return std::nullopt;
  }
  return ComponentManifest(std::move(read).value());
}

// The first failed rule supplies the reason, so the order of the tests decides which message is
// shown for a manifest with several problems.
std::optional<std::string> validate(const ModelManifest& m) {
  if (m.type != ComponentType::Model) return "model manifest type mismatch";
  if (is_blank(m.id) || is_blank(m.runtime) || is_blank(m.model)) return "model id, runtime, and model are required";
  if (m.roles.empty()) return "model roles are required";
  // check_component_version returns a text when the version is bad, so this branch is the failure
  // case.
  if (auto bad = check_component_version(m.component_version)) return bad;
  if (!m.context.is_consistent()) return "context declaration is inconsistent";
  if (!m.effort.is_consistent()) return "effort declaration is inconsistent";
  return std::nullopt;
}

std::optional<std::string> validate(const AgentManifest& m) {
  if (m.type != ComponentType::Agent) return "agent manifest type mismatch";
  if (is_blank(m.id)) return "agent id is required";
  return check_component_version(m.component_version);
}

std::optional<std::string> validate(const GuardrailManifest& m) {
  if (m.type != ComponentType::Guardrail) return "guardrail manifest type mismatch";
  if (is_blank(m.id) || is_blank(m.provider.entrypoint)) return "guardrail id and entrypoint are required";
  if (is_blank(m.provider.protocol)) return "guardrail protocol is required";
  const auto& t = m.provider.transport;
  // The type must be process-json, and the mode must be one of the two named; any other pair is
  // refused.
  if (t.type != "process-json" || (t.mode != "single-request" && t.mode != "persistent-stream"))
    return "guardrail transport is not process-json single-request or persistent-stream";
  return check_component_version(m.component_version);
}

std::optional<std::string> validate(const RuntimeManifest& m) {
  if (m.type != ComponentType::Runtime) return "runtime manifest type mismatch";
  if (is_blank(m.id) || is_blank(m.runtime_id)) return "runtime id and runtime_id are required";
  return check_component_version(m.component_version);
}

std::string quoted(std::string_view text) {
  // describe_string gives `string "..."` with the escapes of a debug text.
  return json::describe_string(text).substr(7);
}

}  // namespace

ComponentType component_kind(const ComponentManifest& manifest) {
  return std::visit([](const auto& m) { return m.type; }, manifest);
}

// A missing type gives: Invalid { reason: "type is required" }. The visitor needs an overload for
// each status, or std::visit does not compile.
std::string status_debug_text(const ComponentLoadStatus& status) {
  struct Visitor {
    std::string operator()(const load_status::Available&) const { return "Available"; }
    std::string operator()(const load_status::Duplicate&) const { return "Duplicate"; }
    std::string operator()(const load_status::Invalid& s) const { return "Invalid { reason: " + quoted(s.reason) + " }"; }
    std::string operator()(const load_status::IncompatibleSchema& s) const {
      return "IncompatibleSchema { found: " + quoted(s.found) + " }";
    }
    std::string operator()(const load_status::UnknownType& s) const {
      return "UnknownType { found: " + quoted(s.found) + " }";
    }
  };
  return std::visit(Visitor{}, status);
}

std::optional<ComponentVersion> parse_component_version(std::string_view text) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    if (count == parts.size()) return std::nullopt;
    parts[count++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Catches too few pieces, such as "1.2". In "1.2." the third piece exists but is empty, and
  // parse_version_part refuses it.
  if (count != parts.size()) return std::nullopt;
  ComponentVersion v;
  // Same order as the pieces: the first goes to major, the second to minor, the third to patch.
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_version_part(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

std::optional<std::string> check_component_version(std::string_view text) {
  if (parse_component_version(text)) return std::nullopt;
  return "component_version must be major.minor.patch, found " + std::string(text);
}

// Searches the whole document depth first, through arrays and nested objects, and returns the
// first key found. Only keys are compared, so "admin" as a string value or array element is
// accepted.
std::optional<std::string> find_forbidden_manifest_key(const json::Value& value) {
  if (value.is_array()) {
    for (const auto& element : value.as_array())
      if (auto key = find_forbidden_manifest_key(element)) return key;
    return std::nullopt;
  }
  if (value.is_object()) {
    // A generic object already holds its keys in ascending byte order.
    for (const auto& member : value.as_object()) {
      for (std::string_view k : kPrivilegeKeys)
        if (member.key == k) return member.key;
      // A member's own key is tested before its value is searched, so the outer key is the one
      // reported.
      if (auto key = find_forbidden_manifest_key(member.value)) return key;
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_component_manifest(const ComponentManifest& manifest) {
  // The overload is chosen by the manifest type held, so a type added to the variant needs its own
  // validate.
  return std::visit([](const auto& m) { return validate(m); }, manifest);
}

LoadedComponent load_component_manifest(std::string_view location, std::string_view bytes) {
  LoadedComponent out;
  out.location = std::string(location);
  // Taken over the raw bytes before parsing, so even text that is not JSON gets a digest, and a
  // change of line ends alone changes it.
  out.digest = sha256_hex(bytes);

  // Sets the status and leaves the fields gathered so far in place.
  auto invalid = [&](std::string reason) -> LoadedComponent& {
    out.status = load_status::Invalid{std::move(reason)};
    return out;
  };

  auto parsed = json::parse(bytes);
  if (!parsed) return invalid("invalid json: " + parsed.message());
  const json::Value& doc = *parsed;
  if (!doc.is_object()) return invalid("manifest must be a JSON object");
  // Runs before the schema and type checks, so a privilege key is the reported reason whatever
  // version or type the manifest claims.
  if (auto key = find_forbidden_manifest_key(doc))
    return invalid("manifest cannot grant " + *key + "; trust and privileges are assigned by MVD");

  const std::string* schema = doc.get_string("schema_version");
  if (!schema) return invalid("schema_version is required");
  // Stored before the comparison, so an incompatible manifest still shows the version it declared.
  out.schema_version = *schema;
  if (*schema != "1.0") {
    out.status = load_status::IncompatibleSchema{*schema};
    return out;
  }

  const std::string* type_name = doc.get_string("type");
  if (!type_name) return invalid("type is required");
  auto kind = component_type_from_name(*type_name);
  if (!kind) {
    out.status = load_status::UnknownType{*type_name};
    return out;
  }
  out.kind = *kind;
  // Provisional values from the raw document, which let a manifest that fails the typed read or
  // validation still be identified. A malformed version leaves the field empty here and is refused
  // by validate later.
  if (const std::string* id = doc.get_string("id")) out.id = *id;
  if (const std::string* version = doc.get_string("component_version"))
    out.version = parse_component_version(*version);

  std::string error;
  std::optional<ComponentManifest> manifest;
  // Each case reads the struct for its type; a failed read leaves manifest empty and its reason in
  // error.
  switch (*kind) {
    case ComponentType::Model: manifest = read_typed<ModelManifest>(doc, error); break;
    case ComponentType::Agent: manifest = read_typed<AgentManifest>(doc, error); break;
    case ComponentType::Guardrail: manifest = read_typed<GuardrailManifest>(doc, error); break;
    case ComponentType::Runtime: manifest = read_typed<RuntimeManifest>(doc, error); break;
  }
  if (!manifest) return invalid(std::move(error));
  if (auto bad = validate_component_manifest(*manifest)) return invalid(std::move(*bad));

  out.id = std::visit([](const auto& m) { return m.id; }, *manifest);
  // The id and version must be read before the move below, which takes the contents of manifest.
  out.version = parse_component_version(std::visit([](const auto& m) { return m.component_version; }, *manifest));
  out.manifest = std::move(manifest);
  // Reached only after validation, so out.manifest is filled just when the status is Available.
  // Duplicate is never set by this function.
  out.status = load_status::Available{};
  return out;
}

}  // namespace mvd
