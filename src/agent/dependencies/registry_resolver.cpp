/*
 * Turns a package name and a version policy into one concrete version by asking the npm or crates
 * registry. resolve_registry_package validates its input, builds the address, sends a single
 * request and hands the parsed document to resolve_npm or resolve_crate. Those read the latest
 * version first and then keep it or look up the exact one asked for. Failures come back as
 * dependency codes, and a body that cannot be understood counts as a package that was not found.
 */
#include "agent/dependencies/registry_resolver.hpp"

#include "agent/dependencies/dependency_checks.hpp"
#include "agent/dependencies/dependency_codes.hpp"
#include "app/data_dir.hpp"
#include "net/url.hpp"
#include "records/json/parse.hpp"
#include "records/json/pointer.hpp"

namespace mvd {
namespace {

namespace code = dependency_code;

Error failure(std::string_view c) { return Error(std::string(c)); }

bool is_http_base_url(std::string_view base) {
  auto url = net::parse_url(base);
  return url && (url->scheme == "http" || url->scheme == "https") && url->host_kind != net::HostKind::None &&
         url->host_kind != net::HostKind::Empty;
}

// Dots do not separate anything in a JSON pointer: "/versions/1.2.3" looks up the single key
// "1.2.3".
std::string version_pointer(std::string_view version) { return "/versions/" + std::string(version); }

// Compares the text exactly, so "1.0" does not match a listed "1.0.0".
bool crates_document_lists(const json::Value& document, std::string_view version) {
  const json::Value* versions = json::pointer(document, "/versions");
  if (!versions || !versions->is_array()) return false;
  for (const json::Value& v : versions->as_array())
    if (const std::string* num = v.get_string("num"); num && *num == version) return true;
  return false;
}

// A body that is not JSON becomes null, in which no later lookup finds anything, so the caller
// ends with kNotFound and needs no parse error of its own.
json::Value parsed_or_null(std::string_view body) {
  json::Value document;
  if (json::parse_into(body, document)) return json::Value();
  return document;
}

// The document must name a latest version even when the policy is an exact one, as TRY returns
// before the policy is read. The install script flag has to be taken before the metadata is moved
// out, since both come from the same member.
Result<ResolvedPackage> resolve_npm(json::Value& document, std::string_view policy) {
  const NpmRegistryAnswer answer = TRY(read_npm_registry_document(document));
  ResolvedPackage out;
  if (policy == "latest") {
    out.version = answer.latest;
  } else {
    if (!json::pointer(document, version_pointer(policy))) return failure(code::kNotFound);
    out.version = std::string(policy);
  }
  // The flag and the metadata describe the version that will be installed.
  out.install_scripts = npm_version_declares_install_scripts(document, out.version);
  // The document is the caller's to drop: its member moves out.
  if (json::Value* metadata = json::pointer(document, version_pointer(out.version)))
    out.metadata = std::move(*metadata);
  return out;
}

// Sets the version alone; install_scripts and metadata keep the defaults of ResolvedPackage.
Result<ResolvedPackage> resolve_crate(const json::Value& document, std::string_view policy) {
  std::string latest = TRY(read_crates_registry_document(document));
  ResolvedPackage out;
  if (policy == "latest") {
    out.version = std::move(latest);
  } else {
    if (!crates_document_lists(document, policy)) return failure(code::kNotFound);
    out.version = std::string(policy);
  }
  return out;
}

}  // namespace

std::string npm_registry_base_url() { return base_url_setting(env::npm_registry_url); }
std::string crates_registry_base_url() { return base_url_setting(env::crates_registry_url); }

// An unknown ecosystem gives an empty text, not an error.
std::string registry_base_url(std::string_view ecosystem) {
  if (ecosystem == "npm") return npm_registry_base_url();
  if (ecosystem == "cargo") return crates_registry_base_url();
  return {};
}

// Replaces the slash of a scoped name and nothing else, so the name must have been validated
// before. One slash adds two characters, which the reserve allows for.
std::string encode_npm_package_path(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  for (char c : name) {
    if (c == '/') out += "%2F";
    else out += c;
  }
  return out;
}

Result<NpmRegistryAnswer> read_npm_registry_answer(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return failure(code::kNotFound);
  return read_npm_registry_document(*document);
}

Result<NpmRegistryAnswer> read_npm_registry_document(const json::Value& document) {
  // An "error" member means not found even when the registry answered with a success status.
  if (document.is_object() && document.as_object().contains("error")) return failure(code::kNotFound);
  const json::Value* latest = json::pointer(document, "/dist-tags/latest");
  if (!latest || !latest->is_string()) return failure(code::kNotFound);
  const std::string& v = latest->as_string();
  if (validate_dependency_version(v) && v.find('.') == std::string::npos) return failure(code::kNotFound);
  return NpmRegistryAnswer{v, npm_version_declares_install_scripts(document, v)};
}

// One sign is enough. A flag that is false or absent does not settle it, because the three script
// entries are still looked for, and their mere presence counts whatever they hold. A version the
// document lacks gives false.
bool npm_version_declares_install_scripts(const json::Value& document, std::string_view version) {
  const std::string prefix = version_pointer(version);
  if (const json::Value* flag = json::pointer(document, prefix + "/hasInstallScript");
      flag && flag->is_bool() && flag->as_bool())
    return true;
  for (std::string_view script : {"/scripts/install", "/scripts/postinstall", "/scripts/preinstall"})
    if (json::pointer(document, prefix + std::string(script))) return true;
  return false;
}

Result<std::string> read_crates_registry_answer(std::string_view body) {
  auto document = json::parse(body);
  if (!document) return failure(code::kNotFound);
  return read_crates_registry_document(*document);
}

Result<std::string> read_crates_registry_document(const json::Value& document) {
  if (document.is_object() && document.as_object().contains("errors")) return failure(code::kNotFound);
  const json::Value* latest = json::pointer(document, "/crate/max_version");
  // The fallback is for a missing max_version only; one that is there but is not a string ends in
  // kNotFound.
  if (!latest) latest = json::pointer(document, "/crate/newest_version");
  if (!latest || !latest->is_string()) return failure(code::kNotFound);
  return latest->as_string();
}

// Does not judge the HTTP status; both an error and an unwelcome status are left to the caller.
net::HttpResult send_registry_request(const std::string& url, std::stop_token cancel) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"user-agent", std::string(kRegistryUserAgent)}, {"accept", "application/json"}};
  request.total_timeout = kRegistryTimeout;
  request.cancel = std::move(cancel);
  return net::http_request(request);
}

Result<ResolvedPackage> resolve_registry_package(std::string_view ecosystem, std::string_view name,
                                                 std::string_view version_policy, std::stop_token cancel) {
  // Must come before the address is built, because a crate name is put into it as it stands.
  if (auto refused = validate_dependency_name(ecosystem, name)) return failure(*refused);
  // "latest" passes through this check like an exact version, and a refused policy is reported
  // under the name validation code.
  if (validate_dependency_version(version_policy)) return failure(code::kNameValidation);

  const std::string npm = npm_registry_base_url();
  const std::string crates = crates_registry_base_url();
  std::string address;
  if (ecosystem == "npm") address = npm + "/" + encode_npm_package_path(name);
  else if (ecosystem == "cargo") address = crates + "/api/v1/crates/" + std::string(name);
  else return failure(code::kUnsupportedEcosystem);
  if (!address.starts_with(npm + "/") && !address.starts_with(crates + "/"))
    return failure(code::kOfficialRegistryOnly);
  // A base address that cannot be used is reported like an unreachable registry, without a request
  // being sent.
  if (!is_http_base_url(ecosystem == "npm" ? npm : crates)) return failure(code::kNetworkUnavailable);

  auto answer = send_registry_request(address, std::move(cancel));
  // A cancelled wait also ends here as kNetworkUnavailable, since the token is not looked at
  // again; a caller that must tell the two apart has to ask its own control.
  if (!answer) return failure(code::kNetworkUnavailable);
  const int status = answer->status;
  // Only 404 says that the package does not exist; other statuses outside 200 to 299 count as a
  // registry that could not answer.
  if (status == 404) return failure(code::kNotFound);
  if (status < 200 || status > 299) return failure(code::kNetworkUnavailable);

  // Not const, because resolve_npm moves the version's metadata out of it.
  json::Value document = parsed_or_null(answer->body);
  return ecosystem == "npm" ? resolve_npm(document, version_policy) : resolve_crate(document, version_policy);
}

}  // namespace mvd
