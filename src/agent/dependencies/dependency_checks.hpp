// The checks between a dependency tool call and the registry, the approval
// and the install: the call's argument keys, git/URL/path sources, the name
// rules of npm and cargo, the version rule, the ecosystem's manifest at the
// workspace root, and whether a package to be removed is declared there.
// Each answers nothing (accepted) or one code of dependency_codes.hpp; none
// keeps state, writes or logs, and file errors count as a missing manifest
// or an undeclared package.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/dependencies/dependency_codes.hpp"
#include "records/json/value.hpp"

namespace mvd {

// The manifest file of an ecosystem: "package.json" for "npm",
// "Cargo.toml" for "cargo", empty for anything else.
std::string_view dependency_manifest_name(std::string_view ecosystem);

// Not an object: DEPENDENCY_NO_ARBITRARY_COMMAND. A key other than name,
// ecosystem, operation and version_policy: DEPENDENCY_NO_ARBITRARY_FLAGS.
DependencyCheck check_dependency_arguments(const json::Value& arguments);

// Git, URL, tarball and path forms of a name or version (trimmed, ASCII
// lower-cased, first matching rule wins).
DependencyCheck dependency_source_rejection(std::string_view text);

// Length 1..214 bytes, none of the 20 shell characters, no white space or
// control character, no source form, then the ecosystem's own rule.
DependencyCheck validate_dependency_name(std::string_view ecosystem, std::string_view name);
bool is_valid_npm_package_name(std::string_view name);
bool is_valid_crate_name(std::string_view name);

// "latest", or three numeric parts with an optional pre-release after the
// first "-": dot-separated, non-empty identifiers of ASCII letters, digits
// and "-". Anything else is DEPENDENCY_NAME_VALIDATION.
DependencyCheck validate_dependency_version(std::string_view version);

// The ecosystem's manifest is a regular file at the workspace root; else
// DEPENDENCY_UNSUPPORTED_ECOSYSTEM.
DependencyCheck check_dependency_ecosystem(const std::filesystem::path& workspace, std::string_view ecosystem);

// Cargo: the name is declared in Cargo.toml as cargo_manifest_declares
// reads it, exactly as written. npm: the name is a key of "/dependencies"
// or "/devDependencies" in package.json. The manifest is read only when it
// lies inside the workspace (a link out of it reads as no manifest).
bool manifest_declares_dependency(const std::filesystem::path& workspace, std::string_view ecosystem,
                                  std::string_view name);

// How a crate's name is compared with the keys of Cargo.toml: as written,
// or as Rust code names the crate (ASCII lower case, "-" read as "_").
enum class CrateNameMatch { Exact, AsRustCode };

// The crate is a key of a dependencies table of the Cargo.toml text
// ([dependencies], [dev-dependencies], [target.<t>.dependencies] or
// [target.<t>.dev-dependencies]) or names its own [dependencies.<name>]
// table. Keys elsewhere ([package], [features], ...) and comments do not
// count. With AsRustCode table names are compared in lower case too.
bool cargo_manifest_declares(std::string_view manifest, std::string_view name, CrateNameMatch match);

// A crate's name as Rust code writes it: ASCII lower case, "-" read as "_".
std::string rust_crate_identifier(std::string_view name);

}  // namespace mvd
