#include "crypto/machine_id.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/text.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

// "aa:bb:cc:dd:ee:ff" as a 48-bit number; nullopt for anything else (InfiniBand's 20-byte
// addresses included).
std::optional<uint64_t> parse_mac(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = 0; i < 17; ++i) {
    char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return value;
}

std::string machine_user() {
  const Environment& env = process_environment_seam();
  return env.get_or("USERNAME", env.get_or("USER", "korvane"));
}

uint64_t machine_id_node(const std::string& machine) {
  std::string digest = sha256_hex(machine);
  uint64_t value = std::stoull(digest.substr(0, 12), nullptr, 16);
  // The multicast bit marks a node number that is not a real hardware address.
  return value | (uint64_t{1} << 40);
}

}  // namespace

uint64_t select_hardware_address(const fs::path& net_dir, const fs::path& machine_id_file) {
  struct Candidate {
    int tier;  // 0: backed by a device, 1: virtual with a stable address
    std::string name;
    uint64_t mac;
  };
  std::vector<Candidate> found;
  std::error_code ec;
  for (fs::directory_iterator it(net_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    // ARPHRD_LOOPBACK
    if (name == "lo" || first_line(dir / "type") == "772") continue;
    auto mac = parse_mac(first_line(dir / "address"));
    if (!mac || *mac == 0) continue;
    // NET_ADDR_RANDOM: drawn anew at every boot, useless as an identity.
    if (first_line(dir / "addr_assign_type") == "1") continue;
    std::error_code dev_ec;
    int tier = fs::exists(dir / "device", dev_ec) ? 0 : 1;
    found.push_back({tier, name, *mac});
  }
  if (!found.empty()) {
    auto best = std::min_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.tier != b.tier ? a.tier < b.tier : a.name < b.name;
    });
    return best->mac;
  }
  std::string machine = first_line(machine_id_file);
  if (!machine.empty()) return machine_id_node(machine);
  return 0;
}

uint64_t select_stable_node(const std::vector<fs::path>& machine_id_files,
                            const fs::path& net_dir) {
  for (const auto& file : machine_id_files) {
    std::string machine = first_line(file);
    if (!machine.empty()) return machine_id_node(machine);
  }
  // No machine id: the permanent address of a built-in card. Addresses the kernel or a
  // driver assigned (random, stolen, set), virtual interfaces and cards on a removable bus
  // (a USB adapter or dock) are left out, since they come and go.
  std::vector<std::pair<std::string, uint64_t>> found;
  std::error_code ec;
  for (fs::directory_iterator it(net_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    if (name == "lo" || first_line(dir / "type") == "772") continue;
    if (first_line(dir / "addr_assign_type") != "0") continue;  // NET_ADDR_PERM only
    std::error_code dev_ec;
    const fs::path device = fs::canonical(dir / "device", dev_ec);
    if (dev_ec || device.string().find("/usb") != std::string::npos) continue;
    auto mac = parse_mac(first_line(dir / "address"));
    if (!mac || *mac == 0) continue;
    found.emplace_back(name, *mac);
  }
  if (found.empty()) return 0;
  return std::min_element(found.begin(), found.end())->second;
}

std::string get_machine_id() {
  uint64_t node =
      select_stable_node({"/etc/machine-id", "/var/lib/dbus/machine-id"}, "/sys/class/net");
  return std::to_string(node) + "-" + machine_user();
}

std::string get_previous_machine_id() {
  return std::to_string(select_hardware_address("/sys/class/net", "/etc/machine-id")) + "-" +
         machine_user();
}

}  // namespace korvane
