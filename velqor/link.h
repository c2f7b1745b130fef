// The desktop's persistent link with at most one phone.
//
// LinkManager owns the link state file (link.json): the cookie-signing app
// secret, the linked phone's record (with only a digest of its secret), a
// short history of scan sessions and the link mode and address chosen on the
// desktop. The one-time pairing token lives in memory only; every start makes
// a new one.
//
// Every operation takes one re-entrant lock for its whole duration (the
// read-only checks too) and every change rewrites the file atomically with
// owner-only permission before the lock is released, so a check and the claim
// that follows it cannot interleave with another request's. Records handed
// out are copies. A broken state file is never an error: what cannot be used
// is replaced by defaults, key by key, and the repaired state is written back
// at once. A failure to write the file is thrown to the caller (the change is
// already made in memory; the previous file stays intact).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velqor {

// Link modes and their display labels: "wifi" -> "Wi-Fi LAN", "usb" -> "USB-C".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> MODE_LABELS = {{
    {"wifi", "Wi-Fi LAN"},
    {"usb", "USB-C"},
}};

// Label of `mode`; anything that is not a link mode (the empty string too)
// reads as "Wi-Fi LAN".
std::string mode_label(std::string_view mode);

// True for "wifi" and "usb" exactly.
bool is_link_mode(std::string_view mode);

inline constexpr std::string_view COOKIE_NAME = "vq_device";
inline constexpr long COOKIE_MAX_AGE = 31536000;  // seconds (365 days)
inline constexpr double TOKEN_TTL = 1800;         // seconds a token stays valid while unlinked
inline constexpr std::size_t MAX_SESSIONS = 30;   // scan-session records kept
// Token symbols: A-Z without I and O, then 2-9; nothing that reads as another.
inline constexpr std::string_view ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t TOKEN_LENGTH = 10;

// Seconds since the Unix epoch. Tests inject their own to expire tokens.
using LinkClock = std::function<double()>;
double wall_clock_seconds();

class LinkManager {
 public:
  // Expands "~", creates the parent folder, loads and repairs the file,
  // makes a new pairing token, closes scan sessions left open (and starts one
  // when a phone is linked) and writes the file. Throws when the folder or
  // the file cannot be written.
  explicit LinkManager(const std::filesystem::path& path, LinkClock clock = wall_clock_seconds);

  LinkManager(const LinkManager&) = delete;
  LinkManager& operator=(const LinkManager&) = delete;

  // The state file's path after "~" expansion.
  const std::filesystem::path& path() const { return path_; }
  // Current time by the manager's clock (routes compare `last_seen` with it).
  double now() const;

  // --- Pairing token.
  std::string token() const;
  // True when the token is more than TOKEN_TTL seconds old (exactly
  // TOKEN_TTL is still valid).
  bool expired() const;
  // While unlinked, replaces an expired token (and writes the file); a linked
  // phone's token is never renewed here. Returns the current token.
  std::string ensure_token();

  // --- Claims. Both refuse (nothing) when `token` is not exactly the current
  // token (case-sensitive; callers upper-case it), the token has expired, or
  // a phone is already linked. A claim does not renew the token.

  // Pairing page: links a phone named after its user agent and returns the
  // device cookie value "<device id>.<64 hex HMAC>".
  std::optional<std::string> claim_web(std::string_view token, std::string_view user_agent);
  // App: links a phone and returns {device_id, device_secret, device_name,
  // mode}. The secret appears here only; the file keeps its SHA-256 digest.
  // An empty name becomes "Quorlin" (trimmed, 80 code points at most), an
  // empty platform "Ứng dụng" (40 at most); `mode` other than "wifi"/"usb"
  // (empty included) means the current mode. Sets the preferred mode.
  std::optional<nlohmann::ordered_json> claim_api(std::string_view token,
                                                  std::string_view device_name = "",
                                                  std::string_view platform = "",
                                                  std::string_view mode = "");

  // --- Checks (constant time over the secret parts). A missing value is
  // passed as "" and refused.
  bool valid_cookie(std::string_view cookie_value) const;
  bool valid_device(std::string_view device_id, std::string_view device_secret) const;

  // --- Link state.
  bool linked() const;
  // The preferred mode, always "wifi" or "usb".
  std::string current_mode() const;
  // {id, name, platform, mode, mode_label, linked_at, last_seen,
  //  session_pages, session_started}, or nothing while unlinked.
  std::optional<nlohmann::ordered_json> device_info() const;
  // Marks the linked phone as seen now (starts a session if none is active).
  // Does nothing while unlinked.
  void touch_device();
  // Counts one upload event in the active session (started if needed) and
  // returns a copy of it; `mode` "wifi"/"usb" also moves the device and the
  // session to that mode. While unlinked: nothing changes, nothing is written.
  std::optional<nlohmann::ordered_json> record_upload(std::string_view mode = "");

  // --- Preferred mode and address.
  // {mode, ip}.
  nlohmann::ordered_json preferred() const;
  // Stores `mode` if it is a link mode and `ip` if it is not empty; always
  // writes the file.
  void set_preferred(std::string_view mode, std::string_view ip = "");
  // Moves the preference, the linked device and its active session to
  // `mode`; ignores anything but "wifi"/"usb" (then nothing is written).
  void select_mode(std::string_view mode);

  // Ends the active session, forgets the device (history stays) and makes a
  // new token; the same, minus the session, while unlinked.
  void disconnect();
  // disconnect(), but only while a phone is linked and `token` is the
  // current pairing token, checked and done under one lock so a stale
  // token can never unlink a phone that paired in between. Returns whether
  // it unlinked.
  bool disconnect_if_token(std::string_view token);

  // Renews an expired token while unlinked, then returns {linked, device,
  // sessions, active_session, mode, mode_label, ip, port, token, url, qr,
  // expires_at, preferred}. `mode` and `ip` go into `url` and `qr` verbatim:
  // pass a network entry's values.
  nlohmann::ordered_json pairing_info(std::string_view mode, std::string_view ip, int port);

  // The whole persisted state as it is written to the file (a copy).
  nlohmann::ordered_json state() const;

 private:
  void _load();
  void _recover();
  void _flush();
  void _new_token();
  bool _token_usable(std::string_view token) const;
  nlohmann::ordered_json* _active_session();
  const nlohmann::ordered_json* _active_session() const;
  nlohmann::ordered_json& _ensure_session();
  void _start_session();
  void _end_session();
  nlohmann::ordered_json _new_device(std::string name, std::string platform,
                                     const std::string& secret, const std::string& mode);
  std::string _cookie_for(const std::string& device_id) const;

  mutable std::recursive_mutex mu_;
  std::filesystem::path path_;
  LinkClock clock_;
  nlohmann::ordered_json state_;  // version, app_secret, device, sessions, preferred
  std::string token_;
  double token_created_ = 0;
};

namespace link_detail {
// Name and platform shown for a phone that paired in its browser.
std::string _platform_from_ua(std::string_view user_agent);
std::string _device_name_from_ua(std::string_view user_agent);
}  // namespace link_detail

}  // namespace velqor
