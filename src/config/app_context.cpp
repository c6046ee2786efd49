/*
 * Builds the shell's start-up context from constants and three short texts. The texts are checked
 * first, so a bad one returns before anything is assembled; then the window, the access grants and
 * the asset provider are filled in and moved into one AppContext. The asset table is held by
 * pointer and must outlive the result.
 */
#include "config/app_context.hpp"

namespace mvd::config {

namespace {

Result<std::string> window_label_pattern(std::string_view text) {
  if (text.empty()) return fail("empty window label pattern");
  return std::string(text);
}

}  // namespace

Result<AppContext> build_app_context(const AssetTable& assets, const ContextTexts& texts) {
  Result<SemVer> version = parse_semver(texts.version);
  if (!version) return fail("invalid version \"" + std::string(texts.version) + "\": " + version.message());
  Result<HttpUrl> dev_url = parse_http_url(texts.dev_url);
  if (!dev_url) return fail("invalid development page address: " + dev_url.message());
  std::string label = TRY(window_label_pattern(texts.window_label));

  ShellConfig config;
  config.product_name = std::string(kProductName);
  config.version = *version;
  config.identifier = std::string(kIdentifier);
  WindowSettings main;
  main.label = label;
  main.title = config.product_name + " " + version->text();
  config.windows.push_back(std::move(main));
  config.security_policy = std::string(kSecurityPolicy);
  config.dev_url = std::move(*dev_url);
  config.built_page_folder = std::string(kBuiltPageFolder);
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  config.extensions.emplace_back("updater", builtin_updater_settings().to_json());

  // Filled while config is still whole, as config is moved into the context below. Authors,
  // description and package name keep their defaults.
  PackageIdentity package;
  package.display_name = config.product_name;
  package.version = *version;

  // The label serves both as the window's name and as the grants' pattern, so a changed label
  // reaches both.
  std::vector<AccessGrant> grants = page_access_grants(label);

  AppContext context{std::move(config), std::move(package), std::nullopt, std::nullopt,
                     AccessAuthority(std::move(grants)), AssetProvider(assets), {}};
  // No icon group exists in an ELF executable: the window keeps the
  // system's default icon.
  return context;
}

}  // namespace mvd::config
