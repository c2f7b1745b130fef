/*
 * Builds the list of IPv4 addresses this computer offers for pairing, and picks one from such a
 * list. On macOS, list_networks runs networksetup to map device names to service names, then runs
 * ifconfig and parses its blocks into InterfaceFacts. On other systems it reads getifaddrs() and
 * keeps only interfaces that sysfs places on hardware. Both paths end in entries_from_facts, which
 * drops excluded interfaces and addresses, turns each remaining address into a JSON entry through
 * make_entry, and stable-sorts the result. resolve_network then chooses by IP, mode, Wi-Fi or
 * position, falling back to the loopback entry; no state survives between calls.
 */
#include "velqor/networks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <tuple>

#include "velqor/link.h"
#include "velqor/util/process.h"
#include "velqor/util/text.h"

namespace velqor {
namespace fs = std::filesystem;

namespace {

// The prefixes parameter is deduced through auto, so any of the std::array prefix tables can be
// passed; an empty table yields false.
bool starts_with_any(std::string_view s, const auto& prefixes) {
  return std::any_of(std::begin(prefixes), std::end(prefixes),
                     [&](std::string_view p) { return s.starts_with(p); });
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// Splits on '\n' and drops one trailing '\r' per line, so CRLF output parses like LF. A final
// newline ends the loop without an empty last line: "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps
// the empty middle line. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Byte length of the whitespace character at `pos`, 0 when there is none.
// Whitespace is Unicode White_Space plus the ASCII separators 0x1C-0x1F.
int space_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto i = static_cast<int32_t>(pos);
  UChar32 c;
  // U8_NEXT decodes one code point at i and advances i past it; malformed bytes give a negative c,
  // which counts as no whitespace.
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  if (c < 0) return 0;
  // The returned length is how far i moved: 1 for a space or tab, 3 for U+3000.
  if (u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F)) return i - static_cast<int32_t>(pos);
  return 0;
}

// Whether the character ending just before `pos` is a word character
// (letter, digit or underscore), so that "inet" at `pos` does not start a word.
bool word_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto i = static_cast<int32_t>(pos);
  UChar32 c;
  // U8_PREV steps back to the start of the previous code point, so a multi-byte letter such as 'é'
  // directly before "inet" also counts as a word character.
  U8_PREV(p, 0, i, c);
  if (c < 0) return false;
  return c == '_' || u_isalnum(c);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "(<digits>)<whitespace><at least one more character>": the service name
// (trimmed) goes to `name`.
bool service_line(std::string_view line, std::string& name) {
  // Example: "(1) Wi-Fi" stops the digit scan at ')' (index 2), finds one space and text after it,
  // and yields "Wi-Fi". "()" fails because no digit was read (i == 1), and "(1)" fails because
  // nothing follows ')'.
  if (line.empty() || line[0] != '(') return false;
  std::size_t i = 1;
  while (i < line.size() && is_digit(line[i])) ++i;
  if (i == 1 || i >= line.size() || line[i] != ')') return false;
  ++i;
  const std::size_t after_paren = i;
  int spaces = 0;
  // Each pass counts one whitespace character rather than its bytes; space_at returns 0 at the end
  // of the line, which ends the loop.
  while (int n = space_at(line, i)) {
    i += static_cast<std::size_t>(n);
    ++spaces;
  }
  if (spaces == 0) return false;
  // A run of two or more blanks alone still counts: the last blank is the
  // "further character".
  if (i >= line.size() && spaces < 2) return false;
  name = util::strip(line.substr(after_paren));
  return true;
}

// The dotted quad after the first "inet" that starts a word and is followed
// by one space, or "".
std::string inet_address(std::string_view line) {
  for (std::size_t at = line.find("inet"); at != std::string_view::npos;
       at = line.find("inet", at + 1)) {
    if (word_before(line, at)) continue;
    std::size_t i = at + 4;
    if (i >= line.size() || line[i] != ' ') continue;
    ++i;
    const std::size_t start = i;
    bool ok = true;
    for (int part = 0; part < 4 && ok; ++part) {
      if (part > 0) {
        if (i < line.size() && line[i] == '.')
          ++i;
        else
          ok = false;
      }
      const std::size_t digits = i;
      while (i < line.size() && is_digit(line[i])) ++i;
      if (i == digits) ok = false;
    }
    if (ok) return std::string(line.substr(start, i - start));
  }
  return "";
}

// The mode is computed first because both the label and the mode label depend on it; ordered_json
// keeps the keys in insertion order.
NetworkEntry make_entry(const std::string& iface, const std::string& ip,
                        const std::string& service) {
  const std::string mode = networks::_classify(ip, iface, service);
  NetworkEntry e = NetworkEntry::object();
  e["iface"] = iface;
  e["ip"] = ip;
  e["label"] = networks::label_for(iface, service, mode);
  e["service"] = service;
  e["mode"] = mode;
  e["mode_label"] = mode_label(mode);
  return e;
}

// Returns "" for a non-object entry, a missing key or a non-string value, so sorting and resolving
// do not raise JSON type errors on malformed entries.
std::string text_field(const NetworkEntry& e, const char* key) {
  if (!e.is_object()) return "";
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

// Whether sysfs has the entry, without following it (a link's target may
// lie outside what we are allowed to read).
bool present(const fs::path& p) {
  std::error_code ec;
  // symlink_status inspects the link itself; both a missing entry and an error leave a status for
  // which exists() is false.
  return fs::exists(fs::symlink_status(p, ec));
}

std::string link_name(const fs::path& link) {
  std::error_code ec;
  // Only the last component of the link target is returned, e.g. a driver link to
  // ".../drivers/cdc_ether" gives "cdc_ether"; "" when the path is not a readable link.
  fs::path target = fs::read_symlink(link, ec);
  return ec ? "" : target.filename().string();
}

}  // namespace

// ---------------------------------------------------------------------------

NetworkEntry loopback_entry() {
  NetworkEntry e = NetworkEntry::object();
  e["iface"] = "lo0";
  e["ip"] = "127.0.0.1";
  e["label"] = "Máy tính";
  e["service"] = "";
  e["mode"] = "wifi";
  e["mode_label"] = mode_label("wifi");
  return e;
}

NetworkEntry resolve_network(const std::vector<NetworkEntry>& networks,
                             std::string_view preferred_mode, std::string_view preferred_ip) {
  // Returns a pointer into `networks` or nullptr; the chosen entry is copied out at the end, so no
  // pointer outlives the call.
  auto first = [&](auto pred) -> const NetworkEntry* {
    for (const auto& e : networks)
      if (pred(e)) return &e;
    return nullptr;
  };
  const NetworkEntry* hit = nullptr;
  if (!preferred_ip.empty())
    hit = first([&](const NetworkEntry& e) { return text_field(e, "ip") == preferred_ip; });
  // A preferred mode counts only when is_link_mode accepts it, so an unknown mode string falls
  // through to the Wi-Fi search.
  if (hit == nullptr && is_link_mode(preferred_mode))
    hit = first([&](const NetworkEntry& e) { return text_field(e, "mode") == preferred_mode; });
  if (hit == nullptr)
    hit = first([&](const NetworkEntry& e) { return text_field(e, "mode") == "wifi"; });
  if (hit == nullptr && !networks.empty()) hit = &networks.front();
  return hit != nullptr ? *hit : loopback_entry();
}

std::vector<NetworkEntry> list_networks() {
#ifdef __APPLE__
  // The service map must exist before parsing, since parse_ifconfig attaches a service to each
  // interface as it reads the block header.
  const networks::ServiceMap services = networks::_service_map();
  return networks::entries_from_facts(
      networks::parse_ifconfig(networks::_run({"ifconfig"}), services));
#else
  return networks::entries_from_facts(networks::linux_interfaces());
#endif
}

namespace networks {

std::string _run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  // Every failure path yields "", which the parsers read as text with no lines, so a missing or
  // hung tool simply contributes nothing.
  if (argv.empty()) return "";
  util::ProcessResult r = util::run_process(argv, timeout);
  if (!r.started || r.timed_out) return "";
  if (!util::is_valid_utf8(r.out)) return "";
  return r.out;
}

ServiceMap parse_service_order(std::string_view text) {
  ServiceMap map;
  std::string current;
  // Keeps the most recent service header in `current`. The next line containing "Device:" binds
  // that device to it, and `current` is then cleared, so one header binds at most one device.
  // Example: "(1) Wi-Fi" then "(Hardware Port: Wi-Fi, Device: en0)" maps en0 to "Wi-Fi". A later
  // header for the same device overwrites the earlier mapping.
  for (std::string_view line : split_lines(text)) {
    std::string name;
    if (service_line(line, name)) {
      current = std::move(name);
      continue;
    }
    if (current.empty()) continue;
    const std::size_t at = line.find("Device:");
    if (at == std::string_view::npos) continue;
    // at + 7 skips the seven characters of "Device:"; the closing ')' of the parenthesised line is
    // removed after stripping.
    std::string device = util::strip(line.substr(at + 7));
    while (!device.empty() && device.back() == ')') device.pop_back();
    if (!device.empty()) map[device] = current;
    current.clear();
  }
  return map;
}

ServiceMap _service_map() {
  return parse_service_order(_run({"networksetup", "-listnetworkserviceorder"}));
}

std::vector<InterfaceFacts> parse_ifconfig(std::string_view text, const ServiceMap& services) {
  std::vector<InterfaceFacts> out;
  InterfaceFacts* current = nullptr;
  bool usable = false;
  for (std::string_view line : split_lines(text)) {
    // A non-empty line that does not begin with whitespace starts a new block; its name is the
    // text before the first ':', or the whole line when there is none.
    if (!line.empty() && space_at(line, 0) == 0) {
      InterfaceFacts facts;
      facts.name = std::string(line.substr(0, line.find(':')));
      // UP is a plain substring test over the whole header line, which covers the flag list such
      // as "<UP,BROADCAST,...>".
      facts.up = contains(line, "UP");
      if (auto it = services.find(facts.name); it != services.end()) facts.service = it->second;
      usable = facts.up && !starts_with_any(facts.name, EXCLUDED_IFACE_PREFIXES);
      out.push_back(std::move(facts));
      // Taken after push_back, because the push may reallocate `out` and move earlier elements.
      current = &out.back();
      continue;
    }
    // Lines before the first header, and those of down or excluded interfaces, are skipped, so
    // such interfaces stay in the result with no addresses.
    if (current == nullptr || current->name.empty() || !usable) continue;
    std::string ip = inet_address(line);
    if (!ip.empty()) current->ipv4.push_back(std::move(ip));
  }
  return out;
}

std::string _classify(std::string_view ip, std::string_view iface, std::string_view service) {
  std::string text(service);
  text += ' ';
  text += iface;
  text = util::to_lower(text);
  if (contains(text, "iphone usb") || contains(text, "android")) return "usb";
  if (contains(text, "usb") && !contains(text, "lan")) return "usb";
  if (starts_with_any(ip, USB_PREFIXES)) return "usb";
  return "wifi";
}

std::string label_for(std::string_view iface, std::string_view service, std::string_view mode) {
  if (!service.empty()) return std::string(service);
  if (iface == "en0") return "Wi-Fi";
  if (mode == "usb") return "USB-C";
  return "Mạng LAN";
}

std::vector<NetworkEntry> entries_from_facts(const std::vector<InterfaceFacts>& interfaces) {
  std::vector<NetworkEntry> entries;
  for (const auto& facts : interfaces) {
    // The interface checks are applied here as well as in parse_ifconfig because the Linux path
    // filters neither on the up flag nor on name prefixes. Each surviving address then becomes its
    // own entry, so an interface with two addresses yields two entries.
    if (facts.name.empty() || !facts.up || starts_with_any(facts.name, EXCLUDED_IFACE_PREFIXES))
      continue;
    for (const auto& ip : facts.ipv4) {
      if (ip.empty() || starts_with_any(ip, EXCLUDED_ADDRESS_PREFIXES)) continue;
      entries.push_back(make_entry(facts.name, ip, facts.service));
    }
  }
  sort_networks(entries);
  return entries;
}

void sort_networks(std::vector<NetworkEntry>& entries) {
  // Tuples compare left to right and false sorts first, so "wifi" entries lead, then labels
  // containing "wi-fi" in any case, then interface names in byte order. Example: (usb, "iPhone
  // USB", en5), (wifi, "Mạng LAN", en7), (wifi, "Wi-Fi", en0) sort to en0, en7, en5. The key is
  // recomputed on every comparison.
  auto key = [](const NetworkEntry& e) {
    const bool wifi = text_field(e, "mode") == "wifi";
    const bool says_wifi = contains(util::to_lower(text_field(e, "label")), "wi-fi");
    return std::make_tuple(!wifi, !says_wifi, text_field(e, "iface"));
  };
  // stable_sort keeps entries with equal keys, such as two addresses of one interface, in input
  // order.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const NetworkEntry& a, const NetworkEntry& b) { return key(a) < key(b); });
}

// --- Linux --------------------------------------------------------------------

std::string linux_service_name(const std::string& iface, const fs::path& sysfs_net) {
  // Checks run from most to least specific: wireless markers, then the exact driver name, then the
  // device's subsystem. A USB Ethernet adapter whose driver is not in the table still reports
  // subsystem "usb" and gets "USB LAN".
  const fs::path dir = sysfs_net / iface;
  if (present(dir / "wireless") || present(dir / "phy80211")) return "Wi-Fi";
  const std::string driver = link_name(dir / "device" / "driver");
  if (driver == "ipheth") return "iPhone USB";
  static const std::string_view tethering[] = {"rndis_host", "cdc_ether",  "cdc_ncm",
                                               "cdc_eem",    "cdc_subset", "usbnet"};
  if (std::find(std::begin(tethering), std::end(tethering), driver) != std::end(tethering))
    return "USB Tethering";
  if (link_name(dir / "device" / "subsystem") == "usb") return "USB LAN";
  return "";
}

namespace {

bool on_hardware(const std::string& iface, const fs::path& sysfs_net, int depth) {
  std::error_code ec;
  const fs::path dir = sysfs_net / iface;
  // A device entry marks real hardware. Otherwise each lower_<name> entry, which is how sysfs
  // lists the interfaces beneath a bridge, bond or VLAN, is followed recursively, and true is
  // returned as soon as one is on hardware.
  if (present(dir / "device")) return true;
  if (depth >= 8) return false;  // a loop of links cannot make hardware
  // The error_code overloads make an unreadable directory end the loop instead of throwing; an
  // interface with neither a device nor lower_ entries returns false.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("lower_")) continue;
    std::string lower = link_name(it->path());
    // When the link cannot be read, the name after the six characters of "lower_" is used instead,
    // e.g. "lower_eth0" gives "eth0".
    if (lower.empty()) lower = name.substr(6);
    if (on_hardware(lower, sysfs_net, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool linux_on_hardware(const std::string& iface, const fs::path& sysfs_net) {
  std::error_code ec;
  // Without sysfs (an unusual container) nothing can be told apart: keep all.
  if (!fs::is_directory(sysfs_net, ec)) return true;
  return on_hardware(iface, sysfs_net, 0);
}

std::vector<InterfaceFacts> linux_interfaces(const fs::path& sysfs_net) {
  std::vector<InterfaceFacts> facts;
  struct ifaddrs* list = nullptr;
  // No interface list means no usable network; callers fall back to loopback.
  if (::getifaddrs(&list) != 0) return facts;
  // The first pass groups IPv4 addresses by base interface name in the order getifaddrs lists
  // them; the up flag comes from the first record seen for each name. Only AF_INET records that
  // have both a name and an address count.
  for (const struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
      continue;
    // Secondary addresses may carry a label ("eth0:1"); they belong to eth0.
    std::string name = a->ifa_name;
    // find returns npos when there is no ':', and substr(0, npos) keeps the whole name.
    name = name.substr(0, name.find(':'));
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    // buf holds INET_ADDRSTRLEN bytes, enough for any dotted quad plus its terminator; a record
    // whose conversion fails is skipped.
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) == nullptr) continue;
    auto it = std::find_if(facts.begin(), facts.end(),
                           [&](const InterfaceFacts& f) { return f.name == name; });
    if (it == facts.end()) {
      InterfaceFacts f;
      f.name = name;
      f.up = (a->ifa_flags & IFF_UP) != 0;
      facts.push_back(std::move(f));
      // Re-pointed at the new element because push_back may have invalidated the old iterator.
      it = facts.end() - 1;
    }
    it->ipv4.emplace_back(buf);
  }
  ::freeifaddrs(list);

  // The second pass runs after the list has been freed; it uses only the copied names and
  // addresses in `facts`.
  std::vector<InterfaceFacts> reachable;
  for (auto& f : facts) {
    if (!linux_on_hardware(f.name, sysfs_net)) continue;
    f.service = linux_service_name(f.name, sysfs_net);
    reachable.push_back(std::move(f));
  }
  return reachable;
}

}  // namespace networks
}  // namespace velqor
