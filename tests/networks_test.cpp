/*
 * Tests the network listing that supplies the host's interface addresses. Service-order text is
 * parsed into an interface-to-service map, and interface text is parsed into facts using that map.
 * entries_from_facts turns the facts into ordered JSON entries with a label and a mode,
 * sort_networks fixes the list order, and resolve_network picks one entry for a requested mode and
 * address. The Linux helpers read a sysfs-style folder tree to name services and to drop
 * interfaces that have no hardware behind them. The whole-machine test checks only invariants,
 * since real interfaces vary from host to host.
 */
#include "velqor/networks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "velqor/util/process.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace velqor;
using namespace velqor::networks;
using namespace std::chrono_literals;

namespace {

// Reads a fixture as raw bytes from the source tree. A missing file records a failure but still
// returns an empty string, so the test carries on.
std::string fixture(const std::string& name) {
  std::ifstream f(fs::path(VQ_SOURCE_ROOT) / "tests/data/networks" / name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// "iface ip label mode" per entry, for compact comparisons.
std::vector<std::string> summary(const std::vector<NetworkEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e["iface"].get<std::string>() + " " + e["ip"].get<std::string>() + " " +
                  e["label"].get<std::string>() + " " + e["mode"].get<std::string>());
  return out;
}

// Builds an entry by hand with the same key order as real ones. Without a label it falls back on
// USB-C for usb and on the generic LAN label otherwise, and service stays empty.
NetworkEntry entry(const std::string& iface, const std::string& ip, const std::string& mode,
                   const std::string& label = "") {
  NetworkEntry e = NetworkEntry::object();
  e["iface"] = iface;
  e["ip"] = ip;
  e["label"] = label.empty() ? (mode == "usb" ? "USB-C" : "Mạng LAN") : label;
  e["service"] = "";
  e["mode"] = mode;
  e["mode_label"] = mode == "usb" ? "USB-C" : "Wi-Fi LAN";
  return e;
}

}  // namespace

// --- Service order ------------------------------------------------------------------

TEST(Networks, ServiceOrderFixture) {
  // Each of the five services maps the interface on its Device line to the name on its numbered
  // line.
  ServiceMap map = parse_service_order(fixture("networksetup-listnetworkserviceorder.txt"));
  EXPECT_EQ(map, (ServiceMap{{"en0", "Wi-Fi"},
                             {"en7", "USB 10/100/1000 LAN"},
                             {"en8", "iPhone USB"},
                             {"en9", "Pixel 8 Android"},
                             {"bridge0", "Thunderbolt Bridge"}}));
}

TEST(Networks, ServiceOrderLines) {
  struct Case {
    const char* name;
    std::string text;
    ServiceMap want;
  };
  // As the cases show, a service line is "(", digits, ")", then at least one blank and a name that
  // is not blank, trimmed. The next Device: line gives the interface: the rest of the line after
  // the first Device:, with trailing blanks and closing parentheses dropped. That line ends the
  // service even when the interface is empty, and a later service for the same interface replaces
  // the earlier one.
  const std::vector<Case> cases = {
      {"plain", "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n", {{"en0", "Wi-Fi"}}},
      {"CRLF and padding", "(12)   Ethernet  \r\n(Device:  en1))\r\n", {{"en1", "Ethernet"}}},
      {"asterisk is no service line", "(*) Bluetooth PAN\n(Device: en3)\n", {}},
      {"letters are no service line", "(a) X\n(Device: en3)\n", {}},
      {"no blank after the number", "(1)Wi-Fi\n(Device: en0)\n", {}},
      {"nothing after the blank", "(1) \n(Device: en0)\n", {}},
      {"blanks only: a service without a name", "(1)  \n(Device: en0)\n", {}},
      {"device line ends the service", "(1) A\n(Device: en0)\n(Device: en1)\n", {{"en0", "A"}}},
      {"empty device still ends it", "(1) A\n(Device: )\n(Device: en1)\n", {}},
      {"later line for the same interface wins",
       "(1) A\n(Device: en0)\n(2) B\n(Device: en0)\n",
       {{"en0", "B"}}},
      {"first Device: counts",
       "(1) A\n(Hardware Port: X, Device: en4) Device: en5\n",
       {{"en4) Device: en5", "A"}}},
      {"non-ASCII service name", "(1) Wi‑Fi của tôi\n(Device: en0)\n", {{"en0", "Wi‑Fi của tôi"}}},
      {"empty text", "", {}},
  };
  // SCOPED_TRACE tags each failure with its case name, since all cases share one assertion.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_service_order(c.text), c.want);
  }
}

// --- Interface listing ----------------------------------------------------------------

TEST(Networks, ListingFixtureWithServices) {
  ServiceMap services = parse_service_order(fixture("networksetup-listnetworkserviceorder.txt"));
  // With the map, service names become labels and also decide modes: en7, en8 and en9 keep their
  // service names, but only en8 and en9 turn usb.
  auto entries = entries_from_facts(parse_ifconfig(fixture("ifconfig.txt"), services));
  // Every wifi entry comes before any usb one, and the entry labelled Wi-Fi comes first. The rest
  // sort by interface name as text. An interface with two addresses gives one entry per address.
  EXPECT_EQ(summary(entries), (std::vector<std::string>{
                                  "en0 192.168.1.20 Wi-Fi wifi",
                                  "bridge100 192.168.2.1 Mạng LAN wifi",
                                  "bridge100 192.168.3.1 Mạng LAN wifi",
                                  "en3 192.168.44.2 Mạng LAN wifi",
                                  "en7 10.0.0.15 USB 10/100/1000 LAN wifi",
                                  "en5 172.20.10.3 USB-C usb",
                                  "en8 192.168.2.4 iPhone USB usb",
                                  "en9 10.42.0.7 Pixel 8 Android usb",
                              }));
  // ASSERT stops the test on an empty list, because the indexing below would go out of range.
  ASSERT_FALSE(entries.empty());
  std::vector<std::string> keys;
  // items() on an ordered_json walks keys in insertion order, so this pins the key order of
  // produced entries.
  for (auto& [k, v] : entries[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"iface", "ip", "label", "service", "mode", "mode_label"}));
  EXPECT_EQ(entries[0]["service"], "Wi-Fi");
  EXPECT_EQ(entries[0]["mode_label"], "Wi-Fi LAN");
  // Entry 5 is en5, which has no service in the map, so its service is empty and its mode label is
  // USB-C.
  EXPECT_EQ(entries[5]["service"], "");
  EXPECT_EQ(entries[5]["mode_label"], "USB-C");
}

TEST(Networks, ListingFixtureWithoutServiceCommand) {
  // No service order (the command is missing): labels fall back, addresses decide.
  auto entries = entries_from_facts(parse_ifconfig(fixture("ifconfig.txt"), {}));
  // Only en5 stays usb here, from its 172.20.10 address alone. en8 and en9 drop into the wifi
  // group and, sorted by name, land after en7.
  EXPECT_EQ(summary(entries), (std::vector<std::string>{
                                  "en0 192.168.1.20 Wi-Fi wifi",
                                  "bridge100 192.168.2.1 Mạng LAN wifi",
                                  "bridge100 192.168.3.1 Mạng LAN wifi",
                                  "en3 192.168.44.2 Mạng LAN wifi",
                                  "en7 10.0.0.15 Mạng LAN wifi",
                                  "en8 192.168.2.4 Mạng LAN wifi",
                                  "en9 10.42.0.7 Mạng LAN wifi",
                                  "en5 172.20.10.3 USB-C usb",
                              }));
}

// Each line sits under an up interface, so only the address rules decide. "inet" must begin a
// word: "-" ends a word, but "_" and letters do not. It must be followed by exactly one blank and
// a full dotted address. 127.x and 169.254.x addresses are dropped, and the first match on a line
// wins.
TEST(Networks, AddressLines) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"\tinet 10.0.0.1 netmask 0xff000000", {"10.0.0.1"}},
      {"\tinet6 fe80::1%en0 prefixlen 64", {}},
      {"\tinet  10.0.0.1 netmask", {}},  // two spaces
      {"\tfoo_inet 10.0.0.1", {}},       // not the start of a word
      {"\txinet 10.0.0.1", {}},
      {"\t-inet 10.0.0.2", {"10.0.0.2"}},  // "-" ends a word
      {"\tinet 10.0.0", {}},
      {"\tinet6 fe80::1 inet 10.0.0.3", {"10.0.0.3"}},  // the first place that matches
      {"        inet 192.168.1.7  netmask 255.255.255.0  broadcast 192.168.1.255", {"192.168.1.7"}},
      {"\tinet 127.0.0.1 netmask 0xff000000", {}},
      {"\tinet 169.254.10.20 netmask 0xffff0000", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // An empty service map, so services cannot affect the outcome.
    auto entries = entries_from_facts(parse_ifconfig("en1: flags=8863<UP>\n" + c.line + "\n", {}));
    std::vector<std::string> ips;
    for (const auto& e : entries) ips.push_back(e["ip"]);
    EXPECT_EQ(ips, c.want);
  }
}

// The header decides listing. UP must appear in upper case, and the name runs up to the first
// colon, or is the whole line without one. An empty name is dropped, and names such as lo1, utun0,
// gif1, stf1, awdl1 and llw1 are left out while bridge100 stays.
TEST(Networks, InterfaceExclusions) {
  struct Case {
    std::string header;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"en1: flags=8863<UP,BROADCAST>", true},
      {"en1: flags=8822<BROADCAST,SMART>", false},  // not up
      {"en1: flags=8863<up>", false},               // the flag is upper case
      {"en1 flags UP", true},                       // no colon: the whole line is the name
      {"lo1: flags=<UP>", false},
      {"utun0: flags=<UP>", false},
      {"gif1: flags=<UP>", false},
      {"stf1: flags=<UP>", false},
      {"awdl1: flags=<UP>", false},
      {"llw1: flags=<UP>", false},
      {"bridge100: flags=<UP>", true},
      {": flags=<UP>", false},  // no name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto entries = entries_from_facts(parse_ifconfig(c.header + "\n\tinet 10.2.3.4 netmask\n", {}));
    EXPECT_EQ(entries.size(), c.listed ? 1u : 0u);
  }
  // An address before any interface line belongs to nobody.
  EXPECT_TRUE(entries_from_facts(parse_ifconfig("\tinet 10.2.3.4\nen1: <UP>\n", {})).empty());
}

TEST(Networks, Classification) {
  struct Case {
    std::string ip, iface, service, mode;
  };
  const std::vector<Case> cases = {
      {"192.168.1.5", "en0", "", "wifi"},
      {"172.20.10.5", "en0", "", "usb"},
      {"10.0.0.2", "en8", "iPhone USB", "usb"},
      {"10.0.0.2", "en9", "Galaxy ANDROID", "usb"},
      {"10.0.0.2", "AnDroid0", "", "usb"},
      {"10.0.0.2", "en7", "iPhone USB LAN", "usb"},  // the first rule wins
      {"10.0.0.2", "en7", "USB 10/100/1000 LAN", "wifi"},
      {"192.168.42.3", "en7", "usb lan", "usb"},
      {"192.168.49.1", "en7", "UsB LaN", "usb"},
      {"10.0.0.2", "en7", "USB Ethernet", "usb"},
      {"10.0.0.2", "usb0", "", "usb"},
      {"192.168.43.1", "en2", "", "wifi"},
      {"172.20.100.1", "en2", "", "wifi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.iface + " " + c.service);
    EXPECT_EQ(_classify(c.ip, c.iface, c.service), c.mode);
  }
  // label_for gives en0 its fixed Wi-Fi label even in usb mode. Otherwise a non-empty service
  // wins, and failing that the USB-C or generic LAN label by mode.
  EXPECT_EQ(label_for("en0", "", "usb"), "Wi-Fi");
  EXPECT_EQ(label_for("en0", "Ethernet", "wifi"), "Ethernet");
  EXPECT_EQ(label_for("en5", "", "usb"), "USB-C");
  EXPECT_EQ(label_for("en5", "", "wifi"), "Mạng LAN");
}

TEST(Networks, Order) {
  std::vector<NetworkEntry> e = {entry("en5", "172.20.10.2", "usb"),
                                 entry("en0", "192.168.1.2", "wifi", "Wi-Fi"),
                                 entry("bridge100", "192.168.2.1", "wifi"),
                                 entry("en2", "10.0.0.1", "wifi", "Home WI-FI"),
                                 entry("en10", "10.0.0.2", "wifi"),
                                 entry("en2", "10.0.0.9", "wifi"),
                                 entry("en1", "10.0.0.3", "usb", "Pixel Wi-Fi")};
  sort_networks(e);
  // Wifi entries come before usb ones, and within a mode, labels containing Wi-Fi in any case come
  // first. The rest compare interface names as text, so en10 precedes en2, and the two en2 entries
  // end up in different groups.
  EXPECT_EQ(summary(e), (std::vector<std::string>{
                            "en0 192.168.1.2 Wi-Fi wifi",
                            "en2 10.0.0.1 Home WI-FI wifi",
                            "bridge100 192.168.2.1 Mạng LAN wifi",
                            "en10 10.0.0.2 Mạng LAN wifi",
                            "en2 10.0.0.9 Mạng LAN wifi",
                            "en1 10.0.0.3 Pixel Wi-Fi usb",
                            "en5 172.20.10.2 USB-C usb",
                        }));
}

// --- Resolution ---------------------------------------------------------------------------

TEST(Networks, Resolution) {
  // list holds two wifi and two usb entries in sorted order. only_usb has no wifi entry and starts
  // with en8, so "first entry" means en8.
  const std::vector<NetworkEntry> list = {
      entry("en0", "192.168.1.20", "wifi", "Wi-Fi"), entry("bridge100", "192.168.2.1", "wifi"),
      entry("en5", "172.20.10.3", "usb"), entry("en8", "192.168.2.4", "usb")};
  const std::vector<NetworkEntry> only_usb = {entry("en8", "192.168.2.4", "usb"),
                                              entry("en5", "172.20.10.3", "usb")};
  struct Case {
    const char* name;
    const std::vector<NetworkEntry>* networks;
    std::string mode, ip, want_ip;
  };
  const std::vector<NetworkEntry> none;
  // The order of choice is: an entry with the exact address, whatever its mode; else the first
  // entry of the requested mode; else, for an empty or unknown mode, the first wifi entry; else
  // the first entry; and for an empty list, the loopback entry.
  const std::vector<Case> cases = {
      {"address wins over mode", &list, "wifi", "172.20.10.3", "172.20.10.3"},
      {"address of the same mode", &list, "wifi", "192.168.2.1", "192.168.2.1"},
      {"mode alone", &list, "usb", "", "172.20.10.3"},
      {"address gone: mode", &list, "usb", "10.9.9.9", "172.20.10.3"},
      {"address gone, no mode: first wifi", &list, "", "10.9.9.9", "192.168.1.20"},
      {"unknown mode: first wifi", &list, "lan", "", "192.168.1.20"},
      {"no wifi: first entry", &only_usb, "wifi", "", "192.168.2.4"},
      {"empty list", &none, "usb", "172.20.10.3", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_network(*c.networks, c.mode, c.ip)["ip"], c.want_ip);
  }
  // An empty list with empty arguments still returns a full entry. It equals loopback_entry
  // including key order, since dump() compares the serialised text.
  ordered_json lo = resolve_network({}, "", "");
  EXPECT_EQ(lo, (ordered_json{{"iface", "lo0"},
                              {"ip", "127.0.0.1"},
                              {"label", "Máy tính"},
                              {"service", ""},
                              {"mode", "wifi"},
                              {"mode_label", "Wi-Fi LAN"}}));
  EXPECT_EQ(lo.dump(), loopback_entry().dump());
}

// --- Commands -------------------------------------------------------------------------------

TEST(Networks, RunCommand) {
  // _run keeps standard output only, whatever the exit status. A missing program, output that is
  // not text, or a time-out gives an empty string, even when some output arrived before the
  // time-out.
  EXPECT_EQ(_run({"sh", "-c", "printf 'en0\\n'; exit 3"}), "en0\n");  // whatever the status
  EXPECT_EQ(_run({"sh", "-c", "echo out; echo err >&2"}), "out\n");
  EXPECT_EQ(_run({"quorlin-no-such-command-xyz"}), "");
  EXPECT_EQ(_run({"sh", "-c", "printf '\\377\\376'"}), "");         // not text
  EXPECT_EQ(_run({"sh", "-c", "echo early; sleep 5"}, 200ms), "");  // time-out
  // Without networksetup on the PATH the service map is empty. With it, the content depends on the
  // machine, so nothing is checked.
  if (!velqor::util::find_on_path("networksetup")) {
    EXPECT_TRUE(_service_map().empty());
  }
}

// --- Linux facts ------------------------------------------------------------------------------

class SysfsTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's and creates a fresh folder, so each test gets its own root, which
  // TearDown removes with everything inside.
  void SetUp() override {
    char tmpl[] = "/tmp/vq_sysfs_XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
  }
  void TearDown() override { fs::remove_all(root_); }

  // An interface folder; `driver` and `bus` make it sit on a device.
  void iface(const std::string& name, const std::string& driver = "", const std::string& bus = "") {
    // Without driver or bus there is no device folder, as for a virtual interface.
    fs::create_directories(root_ / name);
    if (driver.empty() && bus.empty()) return;
    fs::create_directories(root_ / name / "device");
    // The links point at bus and driver paths that are never created, so only the link text
    // carries the driver and bus names.
    if (!driver.empty())
      fs::create_symlink("../../../bus/" + bus + "/drivers/" + driver,
                         root_ / name / "device/driver");
    if (!bus.empty()) fs::create_symlink("../../../bus/" + bus, root_ / name / "device/subsystem");
  }
  // A lower_<name> link marks low as a member under upper, the way bridges and bonds point at the
  // interfaces they stack on.
  void lower(const std::string& upper, const std::string& low) {
    fs::create_symlink("../" + low, root_ / upper / ("lower_" + low));
  }

  fs::path root_;
};

// Wi-Fi is recognised by a wireless folder or a phy80211 link. The USB drivers split into the
// phone service, USB Tethering and, for r8152, USB LAN. Interfaces with a pci driver, with no
// device, or with no folder at all get no service.
TEST_F(SysfsTest, ServiceNames) {
  iface("wlan0", "iwlwifi", "pci");
  fs::create_directories(root_ / "wlan0/wireless");
  iface("wlp2s0", "ath9k", "pci");
  fs::create_symlink("../../ieee80211/phy0", root_ / "wlp2s0/phy80211");
  iface("eth1", "ipheth", "usb");
  iface("usb0", "rndis_host", "usb");
  iface("enp0s20u1", "cdc_ncm", "usb");
  iface("enx00e04c680102", "r8152", "usb");
  iface("eth0", "e1000e", "pci");
  iface("docker0");
  struct Case {
    std::string iface, service, ip, label, mode;
  };
  const std::vector<Case> cases = {
      {"wlan0", "Wi-Fi", "192.168.1.5", "Wi-Fi", "wifi"},
      {"wlp2s0", "Wi-Fi", "192.168.1.6", "Wi-Fi", "wifi"},
      {"eth1", "iPhone USB", "172.20.10.4", "iPhone USB", "usb"},
      {"usb0", "USB Tethering", "10.61.5.2", "USB Tethering", "usb"},
      {"enp0s20u1", "USB Tethering", "192.168.77.3", "USB Tethering", "usb"},
      // A USB network adapter on the office LAN is a LAN, not tethering.
      {"enx00e04c680102", "USB LAN", "10.0.0.15", "USB LAN", "wifi"},
      {"eth0", "", "10.0.0.16", "Mạng LAN", "wifi"},
      {"docker0", "", "172.17.0.1", "Mạng LAN", "wifi"},
      {"missing0", "", "10.0.0.17", "Mạng LAN", "wifi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface);
    const std::string service = linux_service_name(c.iface, root_);
    EXPECT_EQ(service, c.service);
    // The found service goes straight into entries_from_facts. USB LAN labels the entry but keeps
    // mode wifi, while the tethering services turn usb.
    auto entries = entries_from_facts({InterfaceFacts{c.iface, true, {c.ip}, service}});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["label"], c.label);
    EXPECT_EQ(entries[0]["mode"], c.mode);
  }
}

// An interface counts as hardware if it has a device or a lower_ chain reaches one: br0 through
// eth0, and bond0 through br0. docker0 and virbr0 reach only device-less members, the loopA/loopB
// cycle must end with false instead of looping, and a name with no folder is false.
TEST_F(SysfsTest, OnlyInterfacesOnHardware) {
  iface("eth0", "e1000e", "pci");
  iface("br0");
  lower("br0", "eth0");
  iface("bond0");
  lower("bond0", "br0");
  iface("docker0");
  iface("veth12ab");
  lower("docker0", "veth12ab");
  iface("virbr0");
  iface("vnet0");
  lower("virbr0", "vnet0");
  iface("loopA");
  iface("loopB");
  lower("loopA", "loopB");
  lower("loopB", "loopA");
  struct Case {
    std::string iface;
    bool hardware;
  };
  for (const Case& c : std::vector<Case>{{"eth0", true},
                                         {"br0", true},
                                         {"bond0", true},
                                         {"docker0", false},
                                         {"virbr0", false},
                                         {"veth12ab", false},
                                         {"loopA", false},
                                         {"tailscale0", false}}) {
    SCOPED_TRACE(c.iface);
    EXPECT_EQ(linux_on_hardware(c.iface, root_), c.hardware);
  }
  // Without sysfs at all nothing can be told apart, so nothing is dropped.
  EXPECT_TRUE(linux_on_hardware("docker0", root_ / "absent"));
}

// Runs against the real machine, so only rules that hold for any list are checked. The list is
// already sorted and holds no loopback or link-local address and no lo interface. Each mode is
// wifi or usb, each interface/address pair is unique, and with /sys/class/net present each
// interface exists there.
TEST(Networks, ThisMachine) {
  // The real interfaces: whatever they are, the promises about the list hold.
  auto entries = list_networks();
  auto sorted = entries;
  sort_networks(sorted);
  EXPECT_EQ(entries, sorted);
  std::set<std::string> seen;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.dump());
    const std::string ip = e["ip"], iface = e["iface"];
    EXPECT_FALSE(ip.starts_with("127.") || ip.starts_with("169.254."));
    EXPECT_FALSE(iface.starts_with("lo"));
    EXPECT_TRUE(e["mode"] == "wifi" || e["mode"] == "usb");
    EXPECT_TRUE(seen.insert(iface + " " + ip).second);
    if (fs::is_directory("/sys/class/net")) {
      EXPECT_TRUE(fs::exists(fs::path("/sys/class/net") / iface));
    }
  }
  // Every IPv4 string from linux_interfaces must have exactly three dots, so addresses come out in
  // dotted form.
  for (const auto& facts : linux_interfaces())
    for (const auto& ip : facts.ipv4) EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
}
