/*
 * Builds the machine record from uname, the memory figures and the PCI attributes behind the DRM
 * cards. Card directories are listed and sorted first, then each is reduced to a vendor, a memory
 * size and a name looked up in the id tables under the share root. Attributes that cannot be read
 * become absent values or fallbacks, never errors. The nvidia-smi figures are a separate later
 * step that matches rows to adapters by position alone, so the order of both lists matters.
 */
#include "hardware/machine_profile.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <system_error>

#include "hardware/nvidia_smi.hpp"
#include "platform/ascii_text.hpp"
#include "platform/file_text.hpp"
#include "platform/process_output.hpp"
#include "platform/system_memory.hpp"
#include "platform/system_roots.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
// Applied after sorting, so the lowest-numbered cards are the ones kept.
constexpr int kMaxCardsExamined = 8;

// A sysfs attribute: a few bytes, capped in case the path is something else.
std::string read_small(const fs::path& p) { return platform::read_file_text(p, 1u << 16).value_or(""); }

// Lossy UTF-8, NULs and white space trimmed at both ends.
std::string clean_text(std::string_view bytes) {
  const std::string text = platform::decode_utf8_lossy(bytes);
  std::string_view t = text;
  // Repeats because removing NULs can expose white space and the reverse: "a", space, NUL, space,
  // NUL needs two passes to become "a", and a third that removes nothing ends the loop.
  for (;;) {
    const auto before = t.size();
    while (!t.empty() && t.front() == '\0') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\0') t.remove_suffix(1);
    t = trim_white_space(t);
    if (t.size() == before) return std::string(t);
  }
}

// "0x10de\n" as a number.
std::optional<std::uint32_t> read_hex(const fs::path& p) {
  std::string t(trim_white_space(read_small(p)));
  // from_chars takes no "0x" in base 16: it would read the 0, stop at the x and fail the
  // whole-text check below.
  if (t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0) t.erase(0, 2);
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  // An unreadable file arrives here as empty text; a value over 32 bits sets ec. Both give no
  // value.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Same rule as read_hex, in base 10: a minus sign, trailing text or overflow gives no value.
std::optional<std::uint64_t> read_decimal(const fs::path& p) {
  const std::string t(trim_white_space(read_small(p)));
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// An id outside this list gives no value, and that is how enumeration leaves out other display
// devices.
std::optional<std::string> vendor_of(std::uint32_t id) {
  switch (id) {
    case 0x1002:
    case 0x1022: return "amd";
    case 0x10de: return "nvidia";
    case 0x8086: return "intel";
    default: return std::nullopt;
  }
}

// Falls through to "Intel", which holds only while vendor_of yields just these three words; a new
// vendor must be added in both.
std::string vendor_word(const std::string& vendor) {
  if (vendor == "amd") return "AMD";
  if (vendor == "nvidia") return "NVIDIA";
  return "Intel";
}

// Writes the low 16 bits from the right, padded with zeros: 0x7 gives "0007". A revision uses the
// last two digits, so 0xc1 gives "00c1" and then "c1".
std::string hex4(std::uint32_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = digits[v & 0xf];
  return s;
}

// libdrm's marketing names: "DEVICE,\tREVISION,\tName" in upper-case hex.
std::optional<std::string> amdgpu_name(const fs::path& share, std::uint32_t device, std::uint32_t revision) {
  std::ifstream in(share / "libdrm" / "amdgpu.ids");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    const auto a = line.find(',');
    const auto b = a == std::string::npos ? a : line.find(',', a + 1);
    // Lines without two commas are not name entries. Only the first two commas split the line, so
    // a name may itself contain commas.
    if (b == std::string::npos) continue;
    const std::string dev(trim_white_space(std::string_view(line).substr(0, a)));
    const std::string rev(trim_white_space(std::string_view(line).substr(a + 1, b - a - 1)));
    if (platform::ascii_iequal(dev, hex4(device)) &&
        platform::ascii_iequal(rev, hex4(revision).substr(2)))
      return clean_text(std::string_view(line).substr(b + 1));
  }
  return std::nullopt;
}

// pci.ids: a vendor line "vvvv  Vendor", its devices "\tdddd  Device".
std::optional<std::string> pci_ids_name(const fs::path& share, std::uint32_t vendor, std::uint32_t device) {
  std::ifstream in(share / "misc" / "pci.ids");
  std::string line;
  bool in_vendor = false;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      // The next unindented line ends the vendor's block. Going on would let the same device
      // number under another vendor match.
      if (in_vendor) return std::nullopt;
      in_vendor = line.size() > 4 && platform::ascii_iequal(line.substr(0, 4), hex4(vendor));
      continue;
    }
    // A second tab marks a subsystem line, whose number must not be taken for a device. The four
    // digits sit at positions 1 to 4, and the spaces after them are trimmed with the name.
    if (in_vendor && line.size() > 5 && line[1] != '\t' && platform::ascii_iequal(line.substr(1, 4), hex4(device)))
      return clean_text(std::string_view(line).substr(5));
  }
  return std::nullopt;
}

// card<N>, digits only (connectors "card0-HDMI-A-1" and render nodes are not cards).
std::optional<int> card_number(const std::string& name) {
  // At most eight digits, which fit an int. A short connector name such as "card0-DP-1" passes
  // this test and is refused below, where parsing stops at the dash.
  if (name.size() <= 4 || name.rfind("card", 0) != 0 || name.size() > 12) return std::nullopt;
  int n = 0;
  const auto [end, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

// The DRM cards card0, card1, ... in order, at most kMaxCardsExamined.
std::vector<fs::path> drm_cards(const fs::path& sys) {
  std::vector<std::pair<int, fs::path>> cards;
  std::error_code ec;
  for (fs::directory_iterator it(sys / "class" / "drm", ec), end; !ec && it != end; it.increment(ec))
    if (auto n = card_number(it->path().filename().string())) cards.emplace_back(*n, it->path());
  // Directory order is arbitrary, so the sort must come before the cut to the maximum.
  std::sort(cards.begin(), cards.end());
  if (cards.size() > kMaxCardsExamined) cards.resize(kMaxCardsExamined);
  std::vector<fs::path> paths;
  for (auto& card : cards) paths.push_back(std::move(card.second));
  return paths;
}

}  // namespace

bool drm_card_of_vendor(std::string_view vendor) {
  for (const fs::path& card : drm_cards(platform::system_roots().sys)) {
    const auto id = read_hex(card / "device" / "vendor");
    // An unknown vendor id holds no value and so equals no text.
    if (id && vendor_of(*id) == vendor) return true;
  }
  return false;
}

std::vector<DxgiAdapter> enumerate_dxgi_adapters() {
  const platform::SystemRoots roots = platform::system_roots();
  std::vector<DxgiAdapter> adapters;
  std::set<fs::path> seen;
  for (const fs::path& card : drm_cards(roots.sys)) {
    const fs::path device = card / "device";
    const auto vendor_id = read_hex(device / "vendor");
    const auto vendor = vendor_id ? vendor_of(*vendor_id) : std::nullopt;
    if (!vendor) continue;  // virtio, bochs, a card with no PCI vendor
    std::error_code canon_ec;
    const fs::path where = fs::canonical(device, canon_ec);
    // Card nodes that resolve to one PCI device count once. If the path cannot be resolved, the
    // card's own path stands in, which differs for each card, so the card is kept.
    if (!seen.insert(canon_ec ? device : where).second) continue;
    const std::uint32_t device_id = read_hex(device / "device").value_or(0);
    DxgiAdapter a;
    a.vendor = *vendor;
    // A missing attribute or a zero leaves the size absent rather than reporting a GPU with no
    // memory.
    if (auto vram = read_decimal(device / "mem_info_vram_total"); vram && *vram > 0) a.dedicated_vram_bytes = vram;
    std::optional<std::string> name;
    // The device and revision table is tried first for AMD, then the PCI table for every vendor.
    // With neither, the name is built from the ids, as in "NVIDIA GPU 10de:" and four more digits.
    if (a.vendor == "amd") name = amdgpu_name(roots.share, device_id, read_hex(device / "revision").value_or(0));
    if (!name || name->empty()) name = pci_ids_name(roots.share, *vendor_id, device_id);
    a.name = name && !name->empty() ? *name : vendor_word(a.vendor) + " GPU " + hex4(*vendor_id) + ":" + hex4(device_id);
    adapters.push_back(std::move(a));
  }
  return adapters;
}

MachineProfile detect_machine_profile() {
  MachineProfile p;
  p.os = "linux";
  struct utsname u {};
  // If uname fails, the architecture stays empty and the rest of the profile is still filled.
  if (::uname(&u) == 0) p.architecture = u.machine;
  p.adapters = enumerate_dxgi_adapters();
  const auto m = platform::read_system_memory();
  p.total_ram_bytes = m.total;
  p.available_ram_bytes = m.available;
  p.pagefile_total_bytes = m.swap_total;
  return p;
}

std::vector<NvidiaSmiMemoryRow> nvidia_smi_memory_rows(std::vector<NvidiaGpuSample> rows) {
  std::vector<NvidiaSmiMemoryRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    NvidiaSmiMemoryRow row{std::move(r.name), std::nullopt};
    if (r.memory_total_mb && *r.memory_total_mb > 0) {
      const double bytes = static_cast<double>(*r.memory_total_mb) * 1024.0 * 1024.0;
      // Converting a double outside the integer's range is undefined, so larger sizes stop at the
      // maximum. The literal rounds to 2^64 as a double, hence >= and not >. In range, 24564 MB
      // gives 25757220864 bytes.
      row.vram_bytes = bytes >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
    }
    // A row without a memory figure is still kept: dropping it would shift later rows onto the
    // wrong adapter.
    out.push_back(std::move(row));
  }
  return out;
}

// With adapters intel, nvidia, nvidia and three rows, rows 0 and 1 land on adapters 1 and 2 and
// row 2 is appended. Absent sizes and empty names leave the adapter's own values.
void merge_nvidia_smi_into_adapters(std::vector<DxgiAdapter>& adapters, const std::vector<NvidiaSmiMemoryRow>& rows) {
  std::size_t next = 0;  // adapters before it are taken or not NVIDIA
  for (const auto& row : rows) {
    while (next < adapters.size() && adapters[next].vendor != "nvidia") ++next;
    if (next < adapters.size()) {
      DxgiAdapter& a = adapters[next++];
      if (row.vram_bytes) a.dedicated_vram_bytes = row.vram_bytes;
      if (!row.name.empty()) a.name = row.name;
    } else {
      adapters.push_back({row.vram_bytes, "nvidia", row.name});
      // Steps past the adapter just added; otherwise the next row would overwrite it.
      next = adapters.size();
    }
  }
}

MachineProfile with_nvidia_smi_figures(MachineProfile machine) {
  if (auto rows = query_nvidia_smi_gpus(); rows.ok())
    merge_nvidia_smi_into_adapters(machine.adapters, nvidia_smi_memory_rows(std::move(rows).value()));
  return machine;
}

}  // namespace mvd
