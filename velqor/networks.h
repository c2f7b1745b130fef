// Which IPv4 interfaces a phone can reach, and which one to pair on.
//
// A network entry is {iface, ip, label, service, mode, mode_label}: one usable
// IPv4 address of one interface, classified as Wi-Fi LAN ("wifi") or USB-C
// tethering ("usb"). Nothing is cached: every call asks the system again.
// Nothing here fails outward: a missing or hung probe yields fewer entries,
// and resolution always yields an address (the loopback entry at worst).
//
// On macOS the facts come from `networksetup -listnetworkserviceorder` and
// `ifconfig`; elsewhere from getifaddrs() and /sys/class/net. Both feed the
// same exclusions, classification, labels and order.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velqor {

using NetworkEntry = nlohmann::ordered_json;

// Where a caller gets its network list; routes take one so tests can hand in
// fixed lists.
using NetworkLister = std::function<std::vector<NetworkEntry>()>;

inline constexpr std::array<std::string_view, 3> USB_PREFIXES = {"172.20.10.", "192.168.42.",
                                                                 "192.168.49."};
inline constexpr std::array<std::string_view, 6> EXCLUDED_IFACE_PREFIXES = {"lo",  "utun", "gif",
                                                                            "stf", "awdl", "llw"};
inline constexpr std::array<std::string_view, 2> EXCLUDED_ADDRESS_PREFIXES = {"127.", "169.254."};
inline constexpr std::chrono::seconds NETWORK_COMMAND_TIMEOUT{5};

// The usable entries of this computer: Wi-Fi LAN before USB-C, entries whose
// label says "Wi-Fi" first, then by interface name. Empty when none.
std::vector<NetworkEntry> list_networks();

// The entry to pair on: the one with `preferred_ip`, else the first of
// `preferred_mode` ("wifi"/"usb"), else the first "wifi", else the first,
// else the loopback entry. Returns a copy.
NetworkEntry resolve_network(const std::vector<NetworkEntry>& networks,
                             std::string_view preferred_mode = "",
                             std::string_view preferred_ip = "");

// {iface "lo0", ip "127.0.0.1", label "Máy tính", service "", mode "wifi",
//  mode_label "Wi-Fi LAN"}.
NetworkEntry loopback_entry();

// The steps behind list_networks(), exposed so each can be checked on fixed
// input.
namespace networks {

// Interface name -> network service name.
using ServiceMap = std::map<std::string, std::string>;

// What the system says about one interface.
struct InterfaceFacts {
  std::string name;
  bool up = false;
  std::vector<std::string> ipv4;  // dotted quads, in the system's order
  std::string service;            // "" when none is bound
};

// Runs argv without a shell and returns its standard output, whatever the
// exit status; "" when it cannot start, times out or prints invalid UTF-8.
std::string _run(const std::vector<std::string>& argv,
                 std::chrono::milliseconds timeout = NETWORK_COMMAND_TIMEOUT);

// Parses `networksetup -listnetworkserviceorder` output.
ServiceMap parse_service_order(std::string_view text);
// _run + parse_service_order.
ServiceMap _service_map();

// Parses `ifconfig` output into interfaces (services taken from `services`).
std::vector<InterfaceFacts> parse_ifconfig(std::string_view text, const ServiceMap& services);

// "wifi" or "usb" for one address.
std::string _classify(std::string_view ip, std::string_view iface, std::string_view service);

// Display name: the service, else "Wi-Fi" for en0, else "USB-C" for usb,
// else "Mạng LAN".
std::string label_for(std::string_view iface, std::string_view service, std::string_view mode);

// Applies the exclusions, classification and labels, and sorts.
std::vector<NetworkEntry> entries_from_facts(const std::vector<InterfaceFacts>& interfaces);

// Stable sort into the order list_networks() promises.
void sort_networks(std::vector<NetworkEntry>& entries);

// --- Linux: getifaddrs() for names, flags and addresses; sysfs for the kind
// of hardware behind each name.

// Service name from what sysfs tells about `iface` under `sysfs_net`
// (normally /sys/class/net): "Wi-Fi" for a wireless interface, "iPhone USB"
// for Apple's tethering driver, "USB Tethering" for the other phone
// tethering drivers (RNDIS, CDC Ethernet/NCM/EEM), "USB LAN" for any other
// USB network adapter, "" otherwise.
std::string linux_service_name(const std::string& iface,
                               const std::filesystem::path& sysfs_net = "/sys/class/net");

// True when `iface` sits on hardware: it has a device, or it is a bridge,
// bond or VLAN whose lower interfaces (recursively) do. Purely virtual
// interfaces (container and VM bridges, veth pairs, tunnels) cannot be
// reached by a phone.
bool linux_on_hardware(const std::string& iface,
                       const std::filesystem::path& sysfs_net = "/sys/class/net");

// IPv4 interfaces from getifaddrs(), with their services, on hardware only.
std::vector<InterfaceFacts> linux_interfaces(
    const std::filesystem::path& sysfs_net = "/sys/class/net");

}  // namespace networks
}  // namespace velqor
