// The machine identifier that, with a project's hash and salt, derives the project's
// master key (crypto/master_keys.h). It must not change while the installation lives
// (docs/encryption.md). Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane {

// "{node}-{user}": `node` a 48-bit number chosen by select_stable_node() from the machine
// id files and /sys/class/net, as an unsigned decimal; `user` from USERNAME, else USER,
// else "korvane".
std::string get_machine_id();
// The identifier as earlier versions derived it ("{mac}-{user}" with `mac` from
// select_hardware_address), which followed the network cards plugged in. Keys wrapped
// under it are re-wrapped under the current one the first time their project opens.
std::string get_previous_machine_id();

// The node number of the machine identifier: 48 bits of SHA-256 of the first non-empty
// file of `machine_id_files` (normally /etc/machine-id, then /var/lib/dbus/machine-id)
// with the multicast bit (bit 40) set; without one, the permanent address
// (addr_assign_type 0) of a device-backed interface not on a USB bus, the name that sorts
// first winning; with neither, 0.
uint64_t select_stable_node(const std::vector<std::filesystem::path>& machine_id_files,
                            const std::filesystem::path& net_dir);

// The previous derivation's hardware address, chosen from `net_dir` (normally
// /sys/class/net): loopback, all-zero and randomly assigned (addr_assign_type 1) addresses
// are skipped; interfaces backed by a device come before virtual ones; ties go to the name
// that sorts first. With no candidate, 48 bits of SHA-256 of `machine_id_file` (normally
// /etc/machine-id) with the multicast bit set; with neither, 0.
uint64_t select_hardware_address(const std::filesystem::path& net_dir,
                                 const std::filesystem::path& machine_id_file);

}  // namespace korvane
