/*
 * Keeps the desktop's link state as one JSON document, state_, mirrored in a file, plus an
 * in-memory pairing token. The constructor loads the file key by key over defaults, draws a token,
 * closes sessions left active and writes the result. Each public method then locks the shared
 * re-entrant mutex, changes state_ and calls _flush before returning. Claims pass _token_usable,
 * store a record built by _new_device and open a session at the front of the history. The
 * anonymous-namespace readers let every stored field be read with a usable type whatever JSON it
 * holds.
 */
#include "velqor/link.h"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "velqor/util/atomic_file.h"
#include "velqor/util/crypto.h"
#include "velqor/util/text.h"

namespace velqor {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* DEFAULT_DEVICE_NAME = "Thiết bị";
constexpr const char* API_DEFAULT_NAME = "Quorlin";
constexpr const char* API_DEFAULT_PLATFORM = "Ứng dụng";
// Name and platform limits count code points, applied through util::cp_prefix.
constexpr std::size_t API_NAME_MAX = 80;
constexpr std::size_t API_PLATFORM_MAX = 40;
// Compared with the UTF-32 length, so a model of 48 non-ASCII characters still passes.
constexpr std::size_t UA_MODEL_MAX = 48;

// Text that reaches the state must be valid UTF-8, or the file and every
// JSON reply built from it would carry mangled bytes; invalid bytes become
// U+FFFD here, once.
std::string valid_utf8(std::string_view s) {
  // Fast path: valid input is copied unchanged.
  if (util::is_valid_utf8(s)) return std::string(s);
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past a malformed sequence and sets c negative; each such sequence becomes
    // one replacement character, while valid characters keep their original bytes.
    U8_NEXT(p, i, len, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return out;
}

// "Present and set": not missing, null, false, zero or empty.
bool truthy(const ordered_json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Compared as double, so 0, 0.0 and -0.0 all count as unset.
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return !v->empty();  // array, object, binary
}

// Gives null for non-objects as well as missing keys, so callers may pass any stored value without
// checking its type.
const ordered_json* field(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Records read back from the file may hold any JSON in any field; these
// readers give every field a usable type without touching the stored value.
std::string text_of(const ordered_json* v, const std::string& fallback = "") {
  if (v == nullptr || v->is_null()) return fallback;
  if (v->is_string()) return v->get<std::string>();
  // Any other value is serialised compactly, e.g. 5 becomes "5" and true becomes "true"; invalid
  // UTF-8 inside is replaced instead of throwing.
  return v->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json number_or_null(const ordered_json* v) {
  if (v != nullptr && v->is_number()) return *v;
  return nullptr;
}

// Clamps rather than wraps. For example, 1e19 gives LLONG_MAX, NaN gives 0, " 12 " gives 12 after
// stripping, "12a" gives 0, and true gives 1.
long long int_of(const ordered_json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return 0;
    // The bound 9.0e18 sits below LLONG_MAX (about 9.22e18), so the cast below never receives an
    // out-of-range double.
    if (d >= 9.0e18) return std::numeric_limits<long long>::max();
    if (d <= -9.0e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string s = util::strip(v->get_ref<const std::string&>());
    std::size_t used = 0;
    try {
      // stoll throws on non-digits and on overflow; both are caught and read as 0.
      long long n = std::stoll(s, &used, 10);
      if (used == s.size()) return n;
    } catch (const std::exception&) {  // not a whole integer: counts as missing
    }
  }
  return 0;
}

// A time usable as an end: a non-zero number.
bool usable_time(const ordered_json* v) {
  // A zero time is treated like a missing one, so the caller falls back to the current time.
  return v != nullptr && v->is_number() && v->get<double>() != 0;
}

bool status_is(const ordered_json& session, std::string_view status) {
  const ordered_json* s = field(session, "status");
  return s != nullptr && s->is_string() && s->get_ref<const std::string&>() == status;
}

// The stored mode of a device, "wifi" when it has none (or one we do not know).
std::string device_mode(const ordered_json& device) {
  std::string m = text_of(field(device, "mode"));
  return is_link_mode(m) ? m : "wifi";
}

std::string device_name(const ordered_json& device) {
  const ordered_json* n = field(device, "name");
  // A missing, null, false or empty name reads as DEFAULT_DEVICE_NAME.
  return truthy(n) ? text_of(n) : DEFAULT_DEVICE_NAME;
}

// Nothing is returned when the file cannot be opened or a read fails; an empty file gives "".
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buf).str();
}

// --- User agent helpers work on code points so the model's length and the
// whitespace tests count characters, not bytes.

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // As in valid_utf8, each malformed sequence becomes U+FFFD, here as one code point.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool err = false;
    // U8_APPEND flags surrogates and values above U+10FFFF, and those code points are silently
    // dropped.
    U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), err);
    if (!err) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// Whitespace as user agents and common regular expressions see it: the
// Unicode White_Space property plus the ASCII separators 0x1C-0x1F.
bool is_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) || (c >= 0x1C && c <= 0x1F);
}

bool is_decimal(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }

// The model that follows "Android <version>;" in the user agent, or "".
std::string android_model(std::string_view user_agent) {
  const std::u32string s = to_u32(user_agent);
  const std::u32string key = U"Android ";
  const std::size_t n = s.size();
  std::u32string candidate;
  bool found = false;
  for (std::size_t pos = s.find(key); pos != std::u32string::npos && !found;
       pos = s.find(key, pos + 1)) {
    std::size_t i = pos + key.size();
    std::size_t j = i;
    while (j < n && (is_decimal(s[j]) || s[j] == U'.')) ++j;
    // The version must be at least one digit or dot, followed directly by ';'; otherwise the next
    // occurrence is tried.
    if (j == i || j >= n || s[j] != U';') continue;
    ++j;
    std::size_t k = j;
    while (k < n && is_space(s[k])) ++k;
    std::size_t r = k;
    while (r < n && s[r] != U';' && s[r] != U')') ++r;
    if (r > k) {
      candidate = s.substr(k, r - k);
      found = true;
    } else if (k > j) {
      // Only whitespace before the next ";" or ")": the place matches with a
      // blank model, which is refused below.
      candidate = s.substr(k - 1, 1);
      found = true;
    }
  }
  if (!found) return "";
  // Surrounding whitespace off, then cut before the first "<whitespace>Build/".
  std::size_t b = 0, e = candidate.size();
  while (b < e && is_space(candidate[b])) ++b;
  while (e > b && is_space(candidate[e - 1])) --e;
  candidate = candidate.substr(b, e - b);
  const std::u32string build = U"Build/";
  for (std::size_t at = candidate.find(build); at != std::u32string::npos;
       at = candidate.find(build, at + 1)) {
    // "Build/" counts only after whitespace; "XBuild/1" stays part of the model.
    if (at == 0 || !is_space(candidate[at - 1])) continue;
    std::size_t ws = at;
    while (ws > 0 && is_space(candidate[ws - 1])) --ws;
    candidate.resize(ws);
    break;
  }
  if (candidate.empty() || candidate.size() > UA_MODEL_MAX) return "";
  const std::string model = to_utf8(candidate);
  const std::string lower = util::to_lower(model);
  // These two values are refused, compared after util::to_lower.
  if (lower == "k" || lower == "wv") return "";
  return model;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string mode_label(std::string_view mode) {
  for (const auto& [key, label] : MODE_LABELS)
    if (key == mode) return std::string(label);
  // The fallback is the first entry, "Wi-Fi LAN".
  return std::string(MODE_LABELS[0].second);
}

bool is_link_mode(std::string_view mode) {
  for (const auto& entry : MODE_LABELS)
    if (entry.first == mode) return true;
  return false;
}

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace link_detail {

std::string _platform_from_ua(std::string_view ua) {
  // The first matching test wins, so a string containing both "iPhone" and "Android" reads as iOS.
  if (contains(ua, "iPhone") || contains(ua, "iPad") || contains(ua, "iOS")) return "iOS";
  if (contains(ua, "Android")) return "Android";
  if (contains(ua, "Macintosh") || contains(ua, "Mac OS X")) return "macOS";
  return "Khác";
}

std::string _device_name_from_ua(std::string_view ua) {
  // iPad is tested before iPhone, so a string naming both reads as an iPad.
  if (contains(ua, "iPad")) return "iPad";
  if (contains(ua, "iPhone")) return "iPhone";
  if (contains(ua, "Android")) {
    std::string model = android_model(ua);
    return model.empty() ? "Điện thoại Android" : model;
  }
  if (contains(ua, "Macintosh")) return "Máy tính";
  return "Trình duyệt điện thoại";
}

}  // namespace link_detail

// ---------------------------------------------------------------------------

LinkManager::LinkManager(const fs::path& path, LinkClock clock)
    : path_(util::expand_user(path.string())), clock_(std::move(clock)) {
  // An empty std::function is replaced, so clock_ can always be called.
  if (!clock_) clock_ = wall_clock_seconds;
  // Held for the whole setup so the helpers below run under the same lock as in every other
  // method.
  std::lock_guard lock(mu_);
  // create_directories throws std::filesystem::filesystem_error on failure, which aborts
  // construction.
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
  _load();
  _new_token();
  _recover();
}

double LinkManager::now() const {
  std::lock_guard lock(mu_);
  return clock_();
}

void LinkManager::_load() {
  // Defaults come first and stored keys overwrite them one by one. A fresh app secret is drawn on
  // every load and kept only when the file has no usable one.
  state_ = ordered_json::object();
  state_["version"] = 1;
  state_["app_secret"] = util::random_hex(64);
  state_["device"] = nullptr;
  state_["sessions"] = ordered_json::array();
  state_["preferred"] = {{"mode", "wifi"}, {"ip", ""}};

  ordered_json file = ordered_json::object();
  // A file that is missing, unreadable or not valid UTF-8 counts as an empty object.
  if (auto text = read_file(path_); text && util::is_valid_utf8(*text)) {
    // Parse failures (and the odd exception from a value the library cannot
    // hold) make the file count as empty: every key then takes its default.
    try {
      // With exceptions off, a failed parse yields a discarded value, which is not an object and
      // so is ignored.
      ordered_json parsed = ordered_json::parse(*text, nullptr, false);
      if (parsed.is_object()) file = std::move(parsed);
    } catch (const std::exception&) {
    }
  }

  // A stored secret shorter than 32 code points is replaced. Cookies are HMACs keyed by it, so
  // every previously issued cookie then stops validating.
  if (const ordered_json* s = field(file, "app_secret");
      s != nullptr && s->is_string() && util::cp_length(s->get_ref<const std::string&>()) >= 32)
    state_["app_secret"] = *s;

  // A device record without a truthy id and name is dropped, which leaves the desktop unlinked.
  if (const ordered_json* d = field(file, "device");
      d != nullptr && d->is_object() && truthy(field(*d, "id")) && truthy(field(*d, "name")))
    state_["device"] = *d;

  if (const ordered_json* list = field(file, "sessions"); list != nullptr && list->is_array()) {
    for (const auto& item : *list) {
      // Keeps the first MAX_SESSIONS object entries, which are the newest since sessions are
      // inserted at the front; non-objects are skipped and do not count.
      if (state_["sessions"].size() >= MAX_SESSIONS) break;
      if (item.is_object()) state_["sessions"].push_back(item);
    }
  }

  if (const ordered_json* p = field(file, "preferred"); p != nullptr && p->is_object()) {
    // The mode is kept only if it is a link mode, while any string is kept as the ip. This keeps
    // preferred.mode always "wifi" or "usb".
    if (const ordered_json* m = field(*p, "mode");
        m != nullptr && m->is_string() && is_link_mode(m->get_ref<const std::string&>()))
      state_["preferred"]["mode"] = *m;
    if (const ordered_json* ip = field(*p, "ip"); ip != nullptr && ip->is_string())
      state_["preferred"]["ip"] = *ip;
  }
}

// Sessions still active from a previous run are closed at their last_seen, or at now when that is
// unusable; for example, last_seen 1000 gives ended 1000. A linked device then gets a fresh
// session, and the repaired state is written.
void LinkManager::_recover() {
  const double t = clock_();
  for (auto& session : state_["sessions"]) {
    if (!status_is(session, "active")) continue;
    const ordered_json* last = field(session, "last_seen");
    session["ended"] = usable_time(last) ? *last : ordered_json(t);
    session["status"] = "ended";
  }
  if (!state_["device"].is_null()) _start_session();
  _flush();
}

void LinkManager::_flush() {
  // A write failure propagates to the caller with state_ already changed.
  util::write_json_atomic(path_, state_, 0600);
  // The temporary file was already created owner-only; this also narrows a
  // target that an older version or the user left wider. Failure is harmless.
  ::chmod(path_.c_str(), 0600);
}

void LinkManager::_new_token() {
  std::string t;
  t.reserve(TOKEN_LENGTH);
  // Ten draws from a 32-symbol alphabet give 32^10 = 2^50 possible tokens.
  for (std::size_t i = 0; i < TOKEN_LENGTH; ++i) t += ALPHABET[util::random_below(ALPHABET.size())];
  token_ = std::move(t);
  // Resets the TOKEN_TTL window.
  token_created_ = clock_();
}

bool LinkManager::_token_usable(std::string_view token) const {
  // Refused while linked or once expired; expired() relocks the re-entrant mutex.
  if (!state_["device"].is_null() || expired()) return false;
  return util::constant_time_equal(token, token_);
}

// Returns the first active entry, which is the newest because sessions are inserted at the front.
ordered_json* LinkManager::_active_session() {
  for (auto& session : state_["sessions"])
    if (status_is(session, "active")) return &session;
  return nullptr;
}

const ordered_json* LinkManager::_active_session() const {
  for (const auto& session : state_["sessions"])
    if (status_is(session, "active")) return &session;
  return nullptr;
}

void LinkManager::_start_session() {
  const ordered_json& device = state_["device"];
  if (device.is_null()) return;
  const double t = clock_();
  ordered_json session = ordered_json::object();
  // The id is the first 10 hex characters of a fresh UUID.
  session["id"] = util::uuid4_hex().substr(0, 10);
  session["device_id"] = text_of(field(device, "id"));
  session["device_name"] = device_name(device);
  session["mode"] = device_mode(device);
  session["started"] = t;
  session["last_seen"] = t;
  session["ended"] = nullptr;
  session["pages"] = 0;
  session["status"] = "active";
  auto& sessions = state_["sessions"];
  // The newest entry goes to the front and the oldest are trimmed from the back; for example, 30
  // stored plus 1 gives 31, so the last is erased.
  sessions.insert(sessions.begin(), std::move(session));
  while (sessions.size() > MAX_SESSIONS) sessions.erase(sessions.end() - 1);
}

ordered_json& LinkManager::_ensure_session() {
  if (ordered_json* s = _active_session()) return *s;
  _start_session();
  // Callers check that a device is linked first, so _start_session has just put the new record at
  // index 0.
  return state_["sessions"][0];
}

void LinkManager::_end_session() {
  ordered_json* s = _active_session();
  if (s == nullptr) return;
  // The end time is the last activity, not now, so idle time after the last contact is not counted
  // in the session.
  const ordered_json* last = field(*s, "last_seen");
  (*s)["ended"] = usable_time(last) ? *last : ordered_json(clock_());
  (*s)["status"] = "ended";
}

ordered_json LinkManager::_new_device(std::string name, std::string platform,
                                      const std::string& secret, const std::string& mode) {
  const double t = clock_();
  ordered_json device = ordered_json::object();
  device["id"] = util::random_hex(16);
  device["name"] = std::move(name);
  device["platform"] = std::move(platform);
  // Only the SHA-256 digest is stored; the raw secret is never written.
  device["secret_hash"] = util::sha256_hex(secret);
  device["created"] = t;
  device["last_seen"] = t;
  device["mode"] = mode;
  return device;
}

std::string LinkManager::_cookie_for(const std::string& device_id) const {
  const std::string& key = state_["app_secret"].get_ref<const std::string&>();
  // The signature is an HMAC-SHA256 of the device id keyed by app_secret; changing the secret
  // invalidates every cookie.
  return util::hmac_sha256_hex(key, device_id);
}

// --- Token ------------------------------------------------------------------

std::string LinkManager::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

bool LinkManager::expired() const {
  std::lock_guard lock(mu_);
  return clock_() - token_created_ > TOKEN_TTL;
}

std::string LinkManager::ensure_token() {
  std::lock_guard lock(mu_);
  // A linked phone's token is left as it is even when old.
  if (state_["device"].is_null() && expired()) {
    _new_token();
    _flush();
  }
  return token_;
}

// --- Claims -----------------------------------------------------------------

std::optional<std::string> LinkManager::claim_web(std::string_view token,
                                                  std::string_view user_agent) {
  std::lock_guard lock(mu_);
  if (!_token_usable(token)) return std::nullopt;
  // The user agent is repaired before a name is derived from it, so the stored name is valid
  // UTF-8.
  const std::string ua = valid_utf8(user_agent);
  // A browser proves itself by its cookie alone; the secret is drawn only so
  // the record has the same shape as an app's, and is then forgotten.
  const std::string secret = util::base64url(util::random_bytes(32));
  state_["device"] = _new_device(link_detail::_device_name_from_ua(ua),
                                 link_detail::_platform_from_ua(ua), secret, current_mode());
  _start_session();
  _flush();
  const std::string id = state_["device"]["id"].get<std::string>();
  return id + "." + _cookie_for(id);
}

std::optional<ordered_json> LinkManager::claim_api(std::string_view token,
                                                   std::string_view device_name_in,
                                                   std::string_view platform_in,
                                                   std::string_view mode) {
  std::lock_guard lock(mu_);
  if (!_token_usable(token)) return std::nullopt;
  const std::string secret = util::base64url(util::random_bytes(32));
  // An unknown or empty mode falls back to the preferred mode, so link_mode is always a link mode.
  const std::string link_mode = is_link_mode(mode) ? std::string(mode) : current_mode();

  // The default applies after trimming, so a name of blanks cannot store an
  // empty name (which the next start would read as "no phone linked").
  std::string name = util::strip(valid_utf8(device_name_in));
  if (name.empty()) name = API_DEFAULT_NAME;
  name = util::cp_prefix(name, API_NAME_MAX);
  // The platform is not trimmed, so a platform of blanks is stored as given (cut to 40 code
  // points).
  std::string platform = valid_utf8(platform_in);
  if (platform.empty()) platform = API_DEFAULT_PLATFORM;
  platform = util::cp_prefix(platform, API_PLATFORM_MAX);

  state_["device"] = _new_device(name, platform, secret, link_mode);
  // Unlike claim_web, an app claim also moves the preferred mode.
  state_["preferred"]["mode"] = link_mode;
  _start_session();
  _flush();

  ordered_json credentials = ordered_json::object();
  credentials["device_id"] = state_["device"]["id"];
  // This is the only place the raw secret leaves the manager.
  credentials["device_secret"] = secret;
  credentials["device_name"] = name;
  credentials["mode"] = link_mode;
  return credentials;
}

// --- Checks -----------------------------------------------------------------

bool LinkManager::valid_cookie(std::string_view value) const {
  std::lock_guard lock(mu_);
  // Splits at the first '.'. A signature that itself contains a dot simply fails the compare.
  const std::size_t dot = value.find('.');
  if (value.empty() || dot == std::string_view::npos) return false;
  const std::string_view id = value.substr(0, dot);
  const std::string_view signature = value.substr(dot + 1);
  const ordered_json& device = state_["device"];
  if (device.is_null()) return false;
  const std::string linked_id = text_of(field(device, "id"));
  // The id is public and compared plainly; only the signature compare below runs in constant time.
  if (id != linked_id) return false;
  return util::constant_time_equal(_cookie_for(linked_id), signature);
}

bool LinkManager::valid_device(std::string_view device_id, std::string_view device_secret) const {
  std::lock_guard lock(mu_);
  if (device_id.empty() || device_secret.empty()) return false;
  const ordered_json& device = state_["device"];
  if (device.is_null()) return false;
  if (device_id != text_of(field(device, "id"))) return false;
  const ordered_json* hash = field(device, "secret_hash");
  if (hash == nullptr || !hash->is_string() || hash->get_ref<const std::string&>().empty())
    return false;
  // The digests are compared, so the stored value is never matched against a raw secret.
  return util::constant_time_equal(util::sha256_hex(device_secret),
                                   hash->get_ref<const std::string&>());
}

// --- Link state -------------------------------------------------------------

bool LinkManager::linked() const {
  std::lock_guard lock(mu_);
  return !state_["device"].is_null();
}

std::string LinkManager::current_mode() const {
  std::lock_guard lock(mu_);
  // get<std::string> holds because _load and every setter store only link modes here.
  return state_["preferred"]["mode"].get<std::string>();
}

std::optional<ordered_json> LinkManager::device_info() const {
  std::lock_guard lock(mu_);
  const ordered_json& device = state_["device"];
  if (device.is_null()) return std::nullopt;
  const ordered_json* session = _active_session();
  const std::string mode = device_mode(device);
  ordered_json info = ordered_json::object();
  info["id"] = text_of(field(device, "id"));
  info["name"] = device_name(device);
  info["platform"] = text_of(field(device, "platform"));
  info["mode"] = mode;
  info["mode_label"] = mode_label(mode);
  info["linked_at"] = number_or_null(field(device, "created"));
  info["last_seen"] = number_or_null(field(device, "last_seen"));
  // This is 0 while no session is active.
  info["session_pages"] = session != nullptr ? int_of(field(*session, "pages")) : 0;
  info["session_started"] =
      session != nullptr ? number_or_null(field(*session, "started")) : ordered_json(nullptr);
  return info;
}

void LinkManager::touch_device() {
  std::lock_guard lock(mu_);
  if (state_["device"].is_null()) return;
  const double t = clock_();
  state_["device"]["last_seen"] = t;
  // Starts a session if none is active, e.g. after the last one ended at disconnect.
  _ensure_session()["last_seen"] = t;
  _flush();
}

std::optional<ordered_json> LinkManager::record_upload(std::string_view mode) {
  std::lock_guard lock(mu_);
  if (state_["device"].is_null()) return std::nullopt;
  const double t = clock_();
  const bool set_mode = is_link_mode(mode);
  ordered_json& device = state_["device"];
  device["last_seen"] = t;
  if (set_mode) device["mode"] = std::string(mode);
  ordered_json& session = _ensure_session();
  const long long pages = int_of(field(session, "pages"));
  // Saturates at LLONG_MAX instead of overflowing; a stored "7" reads as 7 and is written back as
  // the number 8.
  session["pages"] = pages == std::numeric_limits<long long>::max() ? pages : pages + 1;
  session["last_seen"] = t;
  if (set_mode) session["mode"] = std::string(mode);
  // The copy is taken before the write, so the caller's snapshot stays unaffected by later
  // changes.
  ordered_json copy = session;
  _flush();
  return copy;
}

// --- Preferred mode and address ---------------------------------------------

ordered_json LinkManager::preferred() const {
  std::lock_guard lock(mu_);
  return state_["preferred"];
}

void LinkManager::set_preferred(std::string_view mode, std::string_view ip) {
  std::lock_guard lock(mu_);
  if (is_link_mode(mode)) state_["preferred"]["mode"] = std::string(mode);
  // An empty ip keeps the stored address.
  if (!ip.empty()) state_["preferred"]["ip"] = valid_utf8(ip);
  _flush();
}

void LinkManager::select_mode(std::string_view mode) {
  std::lock_guard lock(mu_);
  if (!is_link_mode(mode)) return;
  state_["preferred"]["mode"] = std::string(mode);
  if (!state_["device"].is_null()) state_["device"]["mode"] = std::string(mode);
  if (ordered_json* s = _active_session()) (*s)["mode"] = std::string(mode);
  _flush();
}

void LinkManager::disconnect() {
  std::lock_guard lock(mu_);
  // Does nothing when no session is active. The session history stays while the device record is
  // cleared, and the new token makes any shown pairing code stale.
  _end_session();
  state_["device"] = nullptr;
  _new_token();
  _flush();
}

bool LinkManager::disconnect_if_token(std::string_view token) {
  std::lock_guard lock(mu_);
  // disconnect() takes the re-entrant lock again, so the check and the unlink cannot be split by
  // another request.
  if (state_["device"].is_null() || !util::constant_time_equal(token, token_)) return false;
  disconnect();
  return true;
}

ordered_json LinkManager::pairing_info(std::string_view mode_in, std::string_view ip_in, int port) {
  std::lock_guard lock(mu_);
  // This may renew the token and write the file before the reply is built.
  ensure_token();
  const std::string mode = valid_utf8(mode_in);
  const std::string ip = valid_utf8(ip_in);
  // device_info() relocks the re-entrant mutex and returns a separate copy.
  auto info_device = device_info();
  const ordered_json* active = _active_session();

  ordered_json info = ordered_json::object();
  info["linked"] = !state_["device"].is_null();
  info["device"] = info_device ? *info_device : ordered_json(nullptr);
  info["sessions"] = state_["sessions"];
  info["active_session"] = active != nullptr ? *active : ordered_json(nullptr);
  info["mode"] = mode;
  info["mode_label"] = mode_label(mode);
  info["ip"] = ip;
  info["port"] = port;
  info["token"] = token_;
  // The url and qr values are built from mode, ip and token exactly as passed.
  info["url"] = "http://" + ip + ":" + std::to_string(port) + "/sohoa/chup/" + token_ + "/";
  info["qr"] = "/api/pairing/qr.svg?mode=" + mode + "&ip=" + ip;
  // For example, a token created at 1000 expires at 2800. While linked the token is not renewed,
  // so this time can already be past.
  info["expires_at"] = token_created_ + TOKEN_TTL;
  info["preferred"] = state_["preferred"];
  return info;
}

ordered_json LinkManager::state() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers cannot change the stored state.
  return state_;
}

}  // namespace velqor
