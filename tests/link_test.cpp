/*
 * Tests for a manager that keeps a phone link in one JSON file: the pairing token, the linked
 * device, the session history and the preferred connection mode. Each fixture test gets a fresh
 * temporary folder and builds managers whose clock reads a shared atomic value, so the test moves
 * time with advance() and checks expiry and timestamps against T0 exactly. The tests cover loading
 * and repairing the file, token lifetime, web and API claims, cookie and credential checks, and
 * user-agent parsing. They also cover uploads and modes, pairing info, threads and a killed
 * writer. Most checks reread the file with file_json and compare it with state().
 */
#include "velqor/link.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "velqor/util/crypto.h"
#include "velqor/util/text.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using velqor::LinkManager;

namespace {

// Fixed start time in seconds; stored times are compared as T0 plus what advance() added, e.g. T0
// + 10 after advance(10).
const double T0 = 1'700'000'000.0;

// Reads the file in binary so invalid UTF-8 bytes come back unchanged; a file that cannot be
// opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Truncates first, so a shorter text fully replaces what was there.
void spit(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Parses as ordered_json so the tests can check the key order the manager writes; it throws on
// unparsable text, which the killed-writer test relies on.
ordered_json file_json(const fs::path& p) { return ordered_json::parse(slurp(p)); }

// The tests treat an unchanged inode as a sign that the file was not written again.
ino_t inode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Built by appending: g++ 12 gives a false -Wrestrict on "literal" + std::string.
std::string numbered(const std::string& prefix, int n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

// Returns n copies of s; n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each test gets its own folder under /tmp, removed with all its contents in TearDown.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array, not a literal.
    char tmpl[] = "/tmp/vq_link_XXXXXX";
    dir_ = fs::path(::mkdtemp(tmpl));
    path_ = dir_ / "link.json";
    clock_->store(T0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // path_ is read when make() is called, so tests change path_ first. The lambda holds its own
  // copy of the shared pointer, so every manager made here reads the same clock and one advance()
  // moves them all.
  std::unique_ptr<LinkManager> make() {
    auto c = clock_;
    return std::make_unique<LinkManager>(path_, [c] { return c->load(); });
  }
  void advance(double seconds) { clock_->store(clock_->load() + seconds); }

  fs::path dir_, path_;
  std::shared_ptr<std::atomic<double>> clock_ = std::make_shared<std::atomic<double>>(T0);
};

// The expected cookie signature: a hex HMAC-SHA256 of the device id keyed by the app secret, which
// the tests compare with the part after the dot.
std::string cookie_signature(const std::string& secret, const std::string& id) {
  return velqor::util::hmac_sha256_hex(secret, id);
}

}  // namespace

// --- Loading and repairing the state file ------------------------------------

TEST_F(LinkTest, LoadRepairsWhateverTheFileHolds) {
  // 32 characters is the shortest app secret load keeps; the 31-character case is replaced.
  const std::string secret32 = repeat("s", 32);
  const std::string good_device =
      R"({"id":"00112233aabbccdd","name":"Pixel","platform":"Android","secret_hash":"x","created":1,"last_seen":2,"mode":"usb"})";
  // Forty session objects with a number after each and a trailing null: only the objects count,
  // and at most 30 are kept.
  std::string forty_sessions = "[";
  for (int i = 0; i < 40; ++i) forty_sessions += R"({"id":"s)" + std::to_string(i) + R"("},7,)";
  forty_sessions += "null]";
  // 100000 nested arrays; loading must survive it and write a fresh state.
  std::string deep = repeat("[", 100000) + repeat("]", 100000);

  struct Case {
    const char* name;
    std::string text;  // "" with write=false: no file at all
    bool write;
    bool linked;
    bool secret_kept;
    std::size_t sessions;
    std::string mode, ip;
  };
  // A device counts only with a usable record: an empty name or a numeric id leaves the manager
  // unlinked. A preferred mode of "lan" with a numeric ip falls back to wifi and an empty ip.
  const std::vector<Case> cases = {
      {"missing file", "", false, false, false, 0, "wifi", ""},
      {"empty file", "", true, false, false, 0, "wifi", ""},
      {"not JSON", "link = {", true, false, false, 0, "wifi", ""},
      {"top level array", R"([{"app_secret":")" + secret32 + R"("}])", true, false, false, 0,
       "wifi", ""},
      {"invalid UTF-8 inside a string",
       R"({"app_secret":")" + secret32 + "\xff\xfe" + R"(","device":)" + good_device + "}", true,
       false, false, 0, "wifi", ""},
      {"deeply nested", deep, true, false, false, 0, "wifi", ""},
      {"wrong shapes",
       R"({"app_secret":123456789012345678901234567890123,"device":"Pixel",)"
       R"("sessions":{"a":1},"preferred":["usb"]})",
       true, false, false, 0, "wifi", ""},
      {"secret of 31 characters", R"({"app_secret":")" + repeat("a", 31) + R"("})", true, false,
       false, 0, "wifi", ""},
      {"secret of 32 characters", R"({"app_secret":")" + secret32 + R"("})", true, false, true, 0,
       "wifi", ""},
      {"device with an empty name", R"({"device":{"id":"ab","name":""}})", true, false, false, 0,
       "wifi", ""},
      {"device with id zero", R"({"device":{"id":0,"name":"P"}})", true, false, false, 0, "wifi",
       ""},
      {"usable device", R"({"app_secret":")" + secret32 + R"(","device":)" + good_device + "}",
       true, true, true, 1, "wifi", ""},
      {"preferred lan and a number", R"({"preferred":{"mode":"lan","ip":5}})", true, false, false,
       0, "wifi", ""},
      {"preferred usb", R"({"preferred":{"mode":"usb","ip":"172.20.10.2"}})", true, false, false, 0,
       "usb", "172.20.10.2"},
      {"40 sessions and numbers, unlinked", R"({"sessions":)" + forty_sessions + "}", true, false,
       false, 30, "wifi", ""},
      {"40 sessions and numbers, linked",
       R"({"device":)" + good_device + R"(,"sessions":)" + forty_sessions + "}", true, true, false,
       30, "wifi", ""},
  };

  // For every case the manager must rewrite the file with exactly five keys in a fixed order,
  // whatever it held before. It must also make a new secret when the old one is unusable, and
  // leave the file equal to state().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    if (c.write) spit(path_, c.text);
    auto link = make();
    EXPECT_EQ(link->linked(), c.linked);
    ordered_json f = file_json(path_);
    std::vector<std::string> keys;
    for (auto& [k, v] : f.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "app_secret", "device", "sessions",
                                              "preferred"}));
    EXPECT_EQ(f["version"], 1);
    const std::string secret = f["app_secret"];
    if (c.secret_kept) {
      EXPECT_EQ(secret, secret32);
    } else {
      // A replaced secret is 64 lowercase hex characters.
      EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
    }
    EXPECT_EQ(f["sessions"].size(), c.sessions);
    EXPECT_EQ(f["preferred"], (ordered_json{{"mode", c.mode}, {"ip", c.ip}}));
    EXPECT_EQ(link->preferred(), f["preferred"]);
    EXPECT_EQ(f, link->state());
  }
}

// When linked, load puts a new active session in front and keeps the oldest-first records up to 30
// in all. So s0 to s28 stay behind it and the trailing number is dropped.
TEST_F(LinkTest, FortySessionsWhileLinkedKeepNewSessionFirstThenTwentyNine) {
  std::string text = R"({"device":{"id":"dev1","name":"P"},"sessions":[)";
  for (int i = 0; i < 40; ++i) text += R"({"id":"s)" + std::to_string(i) + R"("},)";
  text += "3]}";
  spit(path_, text);
  auto link = make();
  ordered_json s = link->state()["sessions"];
  ASSERT_EQ(s.size(), 30u);
  EXPECT_EQ(s[0]["status"], "active");
  EXPECT_EQ(s[0]["device_id"], "dev1");
  EXPECT_EQ(s[1]["id"], "s0");
  EXPECT_EQ(s[29]["id"], "s28");
}

// Load tightens a 0644 file to 0600, a later save keeps 0600, and no link.json.tmp is left behind.
TEST_F(LinkTest, FileIsOwnerOnlyAndNoTemporaryRemains) {
  spit(path_, "{}");
  ::chmod(path_.c_str(), 0644);
  auto link = make();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  link->set_preferred("usb", "172.20.10.2");
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "link.json.tmp"));
}

// Missing parent folders are created, a leading "~" is expanded through HOME, and a path blocked
// by a regular file makes the constructor throw.
TEST_F(LinkTest, CreatesMissingFoldersAndFailsLoudlyWhenItCannotWrite) {
  path_ = dir_ / "a" / "b" / "link.json";
  make();
  EXPECT_TRUE(fs::exists(path_));
  // "~" is the home folder.
  const char* old_home = std::getenv("HOME");
  // Copies the value, since the pointer from getenv may not stay valid after setenv.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  path_ = "~/QuorlinPC/link.json";
  auto home_link = make();
  EXPECT_EQ(home_link->path(), dir_ / "home/QuorlinPC/link.json");
  EXPECT_TRUE(fs::exists(dir_ / "home/QuorlinPC/link.json"));
  // HOME is put back so later tests see the real one.
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
  // A file where the folder should be: start-up must stop, not run unsaved.
  spit(dir_ / "blocker", "x");
  path_ = dir_ / "blocker" / "link.json";
  EXPECT_THROW(make(), std::exception);
}

// On load, an active session is ended at its last_seen when that is a usable time. Here 0 counts
// as unusable, so session b ends at T0; an ended session keeps its own end. The new session in
// front takes the device's mode and name, starts at T0 and has 0 pages.
TEST_F(LinkTest, RestartClosesActiveSessionsAtTheirLastActivity) {
  spit(path_, R"({"device":{"id":"dev1","name":"P","mode":"usb"},"sessions":[
      {"id":"a","status":"active","last_seen":1234.5,"ended":null},
      {"id":"b","status":"active","last_seen":0},
      {"id":"c","status":"ended","last_seen":99,"ended":100}]})");
  auto link = make();
  ordered_json s = link->state()["sessions"];
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0]["status"], "active");
  EXPECT_EQ(s[0]["mode"], "usb");
  EXPECT_EQ(s[0]["device_name"], "P");
  EXPECT_EQ(s[0]["started"], T0);
  EXPECT_EQ(s[1]["status"], "ended");
  EXPECT_EQ(s[1]["ended"], 1234.5);
  EXPECT_EQ(s[2]["ended"], T0);  // no usable last activity: closed now
  EXPECT_EQ(s[3]["ended"], 100);
  auto info = link->device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["session_pages"], 0);
  EXPECT_EQ((*info)["session_started"], T0);
}

// A non-string name or platform is kept as its JSON text (7 becomes "7"), mode "lan" becomes wifi,
// and a created value that is not a number gives a null linked_at. The upload counts on the new
// session at index 0, so pages is 1 whatever the old record held.
TEST_F(LinkTest, MalformedInnerFieldsNeitherCrashNorCorrupt) {
  spit(path_,
       R"({"device":{"id":"dev1","name":7,"platform":["x"],"mode":"lan","created":"yesterday",
      "last_seen":null},"sessions":[{"status":"active","pages":"12","last_seen":"soon"}]})");
  auto link = make();
  auto info = link->device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["name"], "7");
  EXPECT_EQ((*info)["platform"], "[\"x\"]");
  EXPECT_EQ((*info)["mode"], "wifi");
  EXPECT_TRUE((*info)["linked_at"].is_null());
  ordered_json s = link->state()["sessions"];
  EXPECT_EQ(s[1]["ended"], T0);  // a last activity that is no time: closed now
  auto rec = link->record_upload("usb");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["pages"], 1);
  EXPECT_EQ((*rec)["device_name"], "7");
  EXPECT_NO_THROW(file_json(path_));
}

// --- Pairing token -------------------------------------------------------------

TEST_F(LinkTest, TokenIsTenSymbolsOfTheAlphabetAndNewEachStart) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto link = make();
    const std::string t = link->token();
    EXPECT_TRUE(std::regex_match(t, std::regex("[A-HJ-NP-Z2-9]{10}"))) << t;
    seen.insert(t);
    EXPECT_EQ(slurp(path_).find(t), std::string::npos) << "the token is never stored";
  }
  EXPECT_EQ(seen.size(), 20u);
}

// A token lives 1800 seconds inclusive: at exactly 1800 it still claims, at 1800.001 it is
// expired. ensure_token then replaces it once and returns the same new token while it is fresh.
TEST_F(LinkTest, TokenLifetimeWhileUnlinked) {
  struct Case {
    double age;
    bool expired;
  };
  for (const Case& c :
       std::vector<Case>{{0, false}, {1800, false}, {1800.001, true}, {7200, true}}) {
    SCOPED_TRACE(c.age);
    fs::remove(path_);
    clock_->store(T0);
    auto link = make();
    const std::string t = link->token();
    advance(c.age);
    EXPECT_EQ(link->expired(), c.expired);
    EXPECT_EQ(link->claim_api(t).has_value(), !c.expired);
    if (c.expired) {
      EXPECT_FALSE(link->linked());
      const std::string renewed = link->ensure_token();
      EXPECT_NE(renewed, t);
      EXPECT_FALSE(link->expired());
      EXPECT_EQ(link->ensure_token(), renewed);
      EXPECT_TRUE(link->claim_web(renewed, "").has_value());
    }
  }
}

// Once linked, expired() turns true after an hour but ensure_token keeps the token, and
// pairing_info shows an expires_at in the past. Each disconnect makes a new token.
TEST_F(LinkTest, LinkedTokenIsNeverRenewed) {
  auto link = make();
  const std::string t = link->token();
  ASSERT_TRUE(link->claim_web(t, "Mozilla/5.0 (iPhone)"));
  advance(3600);
  EXPECT_TRUE(link->expired());
  EXPECT_EQ(link->ensure_token(), t);
  ordered_json info = link->pairing_info("wifi", "192.168.1.20", 8777);
  EXPECT_EQ(info["token"], t);
  EXPECT_LT(info["expires_at"].get<double>(), link->now());
  // Disconnecting makes a fresh token, even twice in a row.
  link->disconnect();
  const std::string t2 = link->token();
  EXPECT_NE(t2, t);
  EXPECT_FALSE(link->expired());
  link->disconnect();
  EXPECT_NE(link->token(), t2);
}

// disconnect_if_token does nothing without a link. It also does nothing when given a token older
// than the current one. Only the current token unlinks, and that also renews the token.
TEST_F(LinkTest, ConditionalDisconnectNeedsALinkAndTheCurrentToken) {
  auto link = make();
  const std::string old_token = link->token();
  EXPECT_FALSE(link->disconnect_if_token(old_token));  // nobody linked
  ASSERT_TRUE(link->claim_web(old_token, ""));
  link->disconnect();
  // A second phone pairs with the new token; the first phone's stale token
  // must not unlink it.
  const std::string new_token = link->token();
  ASSERT_TRUE(link->claim_web(new_token, ""));
  EXPECT_FALSE(link->disconnect_if_token(old_token));
  EXPECT_TRUE(link->linked());
  EXPECT_TRUE(link->disconnect_if_token(new_token));
  EXPECT_FALSE(link->linked());
  EXPECT_NE(link->token(), new_token);
}

// --- Claims --------------------------------------------------------------------

TEST_F(LinkTest, ClaimsAreRefusedWithoutTheExactCurrentToken) {
  auto link = make();
  const std::string t = link->token();
  std::string lower = velqor::util::ascii_lower(t);
  for (const std::string& bad : {std::string(), lower, " " + t, t.substr(0, 9), t + "A"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(link->claim_web(bad, ""));
    EXPECT_FALSE(link->claim_api(bad, "x"));
  }
  EXPECT_FALSE(link->linked());
  EXPECT_TRUE(file_json(path_)["device"].is_null());

  ASSERT_TRUE(link->claim_api(t, "A"));
  // A second claim with the right, fresh token is refused and changes nothing.
  const ordered_json before = link->state();
  EXPECT_FALSE(link->claim_api(t, "B"));
  EXPECT_FALSE(link->claim_web(t, ""));
  EXPECT_EQ(link->state(), before);
}

// The cookie is the 16-hex device id, a dot and a 64-hex signature, 16 + 1 + 64 = 81 characters.
// The device name and platform come from the user agent, the mode from the preference set before
// the claim, and the session id is 10 hex characters.
TEST_F(LinkTest, WebClaimGivesSignedCookieAndStartsSession) {
  auto link = make();
  link->set_preferred("usb");
  auto cookie = link->claim_web(link->token(), "Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome");
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(std::regex_match(*cookie, std::regex("[0-9a-f]{16}\\.[0-9a-f]{64}"))) << *cookie;
  EXPECT_EQ(cookie->size(), 81u);
  ordered_json f = file_json(path_);
  std::vector<std::string> keys;
  for (auto& [k, v] : f["device"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "platform", "secret_hash", "created",
                                            "last_seen", "mode"}));
  EXPECT_EQ(f["device"]["name"], "Pixel 8");
  EXPECT_EQ(f["device"]["platform"], "Android");
  EXPECT_EQ(f["device"]["mode"], "usb");
  EXPECT_EQ(f["device"]["created"], T0);
  EXPECT_EQ(cookie->substr(0, 16), f["device"]["id"]);
  EXPECT_EQ(cookie->substr(17), cookie_signature(f["app_secret"], f["device"]["id"]));
  ASSERT_EQ(f["sessions"].size(), 1u);
  std::vector<std::string> skeys;
  for (auto& [k, v] : f["sessions"][0].items()) skeys.push_back(k);
  EXPECT_EQ(skeys, (std::vector<std::string>{"id", "device_id", "device_name", "mode", "started",
                                             "last_seen", "ended", "pages", "status"}));
  EXPECT_TRUE(
      std::regex_match(f["sessions"][0]["id"].get<std::string>(), std::regex("[0-9a-f]{10}")));
  EXPECT_EQ(f["sessions"][0]["mode"], "usb");
}

// Empty or blank names and empty platforms get defaults, and any mode but usb or wifi becomes
// wifi. The name is trimmed but the platform is not. Names are cut to 80 code points and platforms
// to 40, so 100 two-byte letters keep 80 letters, not 80 bytes. Each invalid byte becomes one
// U+FFFD.
TEST_F(LinkTest, ApiClaimFillsDefaultsAndCutsByCodePoints) {
  struct Case {
    std::string name, platform, mode;
    std::string want_name, want_platform, want_mode;
  };
  const std::string long_name = repeat("Đ", 100);
  const std::string long_platform = repeat("ệ", 50);
  const std::vector<Case> cases = {
      {"", "", "", "Quorlin", "Ứng dụng", "wifi"},
      {"   ", "", "lan", "Quorlin", "Ứng dụng", "wifi"},
      {"  Máy của Lan \t", " iOS ", "usb", "Máy của Lan", " iOS ", "usb"},
      {long_name, long_platform, "wifi", repeat("Đ", 80), repeat("ệ", 40), "wifi"},
      {"bad\xff\xfe", "x", "", "bad\xEF\xBF\xBD\xEF\xBF\xBD", "x", "wifi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_name);
    fs::remove(path_);
    auto link = make();
    auto cred = link->claim_api(link->token(), c.name, c.platform, c.mode);
    ASSERT_TRUE(cred);
    std::vector<std::string> keys;
    for (auto& [k, v] : cred->items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"device_id", "device_secret", "device_name", "mode"}));
    EXPECT_EQ((*cred)["device_name"], c.want_name);
    EXPECT_EQ((*cred)["mode"], c.want_mode);
    EXPECT_EQ(link->current_mode(), c.want_mode);
    auto info = link->device_info();
    EXPECT_EQ((*info)["name"], c.want_name);
    EXPECT_EQ((*info)["platform"], c.want_platform);

    // The secret is handed out once: the file only has its digest.
    const std::string secret = (*cred)["device_secret"];
    // The secret is 43 characters of the URL-safe base64 alphabet; only its SHA-256 hex digest is
    // written to the file.
    EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]{43}"))) << secret;
    const std::string text = slurp(path_);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(file_json(path_)["device"]["secret_hash"], velqor::util::sha256_hex(secret));
    // The stored record survives a restart (the name was never left empty).
    auto again = make();
    EXPECT_TRUE(again->linked());
    EXPECT_TRUE(again->valid_device((*cred)["device_id"].get<std::string>(), secret));
  }
}

// Two web and two API claims race with one token, 50 rounds to make overlap likely. Each round
// exactly one wins, one session is recorded, and the file matches memory.
TEST_F(LinkTest, TwoSimultaneousClaimsExactlyOneWins) {
  for (int round = 0; round < 50; ++round) {
    fs::remove(path_);
    auto link = make();
    const std::string t = link->token();
    std::atomic<bool> go{false};
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        bool won = i % 2 ? link->claim_web(t, "").has_value()
                         : link->claim_api(t, numbered("App ", i)).has_value();
        if (won) ++wins;
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    ordered_json f = file_json(path_);
    EXPECT_EQ(f["sessions"].size(), 1u);
    EXPECT_EQ(f["device"], link->state()["device"]);
  }
}

// --- Checks ----------------------------------------------------------------------

TEST_F(LinkTest, CookieCheck) {
  auto link = make();
  const std::string first = *link->claim_web(link->token(), "");
  link->disconnect();
  const std::string cookie = *link->claim_web(link->token(), "");
  const std::string id = cookie.substr(0, 16);
  const std::string sig = cookie.substr(17);
  std::string upper = sig;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {cookie, true},
      {id + "." + upper, false},
      {first, false},  // correctly signed for the previous phone
      {"", false},
      {id, false},
      {id + ".", false},
      {"." + sig, false},
      {id + "." + sig.substr(0, 63), false},
      {id + "." + sig + "0", false},
      {id + "." + sig.substr(0, 62) + "é", false},
      {id + "x." + sig, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(link->valid_cookie(c.value), c.ok);
  }
  // Cookies survive a restart, but not the loss of the app secret.
  auto restarted = make();
  EXPECT_TRUE(restarted->valid_cookie(cookie));
  ordered_json f = file_json(path_);
  f["app_secret"] = f["app_secret"].get<std::string>().substr(0, 31);
  spit(path_, f.dump());
  auto lost = make();
  EXPECT_TRUE(lost->linked());
  EXPECT_FALSE(lost->valid_cookie(cookie));
  EXPECT_EQ(file_json(path_)["app_secret"].get<std::string>().size(), 64u);
}

// Only the exact secret verifies; its stored digest does not, and after disconnect nothing does.
TEST_F(LinkTest, CredentialCheck) {
  auto link = make();
  auto cred = *link->claim_api(link->token(), "App");
  const std::string id = cred["device_id"], secret = cred["device_secret"];
  struct Case {
    std::string id, secret;
    bool ok;
  };
  const std::vector<Case> cases = {
      {id, secret, true},
      {id, secret + "x", false},
      {id, secret.substr(1), false},
      {id, "", false},
      {"", secret, false},
      {"0000000000000000", secret, false},
      {id, velqor::util::sha256_hex(secret), false},  // the digest is not the secret
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.secret);
    EXPECT_EQ(link->valid_device(c.id, c.secret), c.ok);
  }
  link->disconnect();
  EXPECT_FALSE(link->valid_device(id, secret));

  // A record without a digest (a web claim edited by hand) never passes.
  fs::remove(path_);
  spit(path_, R"({"device":{"id":"dev1","name":"P","secret_hash":""}})");
  auto edited = make();
  EXPECT_FALSE(edited->valid_device("dev1", "anything"));
  EXPECT_FALSE(edited->valid_device("dev1", ""));
}

// --- User agents -------------------------------------------------------------------

TEST(LinkUserAgent, NameAndPlatform) {
  struct Case {
    std::string ua, name, platform;
  };
  const std::vector<Case> cases = {
      {"", "Trình duyệt điện thoại", "Khác"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iPad", "iOS"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone", "iOS"},
      {"SomeApp iOS/17", "Trình duyệt điện thoại", "iOS"},
      {"Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36", "Điện thoại Android", "Android"},
      {"Mozilla/5.0 (Linux; Android 13; wv) AppleWebKit", "Điện thoại Android", "Android"},
      {"Mozilla/5.0 (Linux; Android 13; SM-S918B Build/TP1A.220624.014; wv)", "SM-S918B",
       "Android"},
      {"Mozilla/5.0 (Linux; Android 8.1.0;   Redmi 5 Plus  Build/OPM1) x", "Redmi 5 Plus",
       "Android"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8)", "Pixel 8", "Android"},
      {"Mozilla/5.0 (Linux; Android 14;  ) x", "Điện thoại Android", "Android"},
      {"Mozilla/5.0 (Linux; Android; Pixel)", "Điện thoại Android", "Android"},
      {"Android 12;" + repeat("x", 49), "Điện thoại Android", "Android"},
      {"Android 12;" + repeat("ệ", 48), repeat("ệ", 48), "Android"},
      // The first place that matches decides, even when a later one would do better...
      {"Android 9; K) Android 10; Nokia 7", "Điện thoại Android", "Android"},
      // ...but a place that does not match at all is passed over.
      {"Android 9;) Android 10; Nokia 7", "Nokia 7", "Android"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "Máy tính", "macOS"},
      {"curl/8.0 Mac OS X", "Trình duyệt điện thoại", "macOS"},
      {"Mozilla/5.0 (X11; Linux x86_64)", "Trình duyệt điện thoại", "Khác"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ua);
    EXPECT_EQ(velqor::link_detail::_device_name_from_ua(c.ua), c.name);
    EXPECT_EQ(velqor::link_detail::_platform_from_ua(c.ua), c.platform);
  }
}

// The invalid byte \xe9 is stored as U+FFFD, so a second manager reads a valid, non-empty name and
// stays linked.
TEST_F(LinkTest, UndecodableUserAgentStillStoresReadableText) {
  auto link = make();
  ASSERT_TRUE(link->claim_web(link->token(), "Mozilla (Linux; Android 11; Caf\xe9 X1)"));
  auto again = make();  // the record is read back: valid UTF-8 and a non-empty name
  ASSERT_TRUE(again->linked());
  EXPECT_EQ((*again->device_info())["name"], "Caf\xEF\xBF\xBD X1");
}

// --- Sessions, uploads and modes ------------------------------------------------------

TEST_F(LinkTest, UploadsTouchesAndModes) {
  auto link = make();
  // Unlinked: nothing is counted and the file is not rewritten.
  const ino_t before = inode(path_);
  EXPECT_FALSE(link->record_upload("usb"));
  link->touch_device();
  EXPECT_EQ(inode(path_), before);
  EXPECT_FALSE(link->device_info());

  ASSERT_TRUE(link->claim_web(link->token(), ""));
  advance(10);
  auto s = link->record_upload("usb");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["pages"], 1);
  EXPECT_EQ((*s)["mode"], "usb");
  EXPECT_EQ((*s)["last_seen"], T0 + 10);
  advance(5);
  // "lan" is no mode, so the page is counted and the session keeps usb.
  s = link->record_upload("lan");  // not a mode: counted, mode kept
  EXPECT_EQ((*s)["pages"], 2);
  EXPECT_EQ((*s)["mode"], "usb");
  advance(5);
  // A touch moves last_seen to T0 + 20 without counting a page.
  link->touch_device();
  auto info = *link->device_info();
  EXPECT_EQ(info["session_pages"], 2);
  EXPECT_EQ(info["mode"], "usb");
  EXPECT_EQ(info["mode_label"], "USB-C");
  EXPECT_EQ(info["last_seen"], T0 + 20);
  EXPECT_EQ(info["linked_at"], T0);
  EXPECT_EQ(file_json(path_)["sessions"][0]["last_seen"], T0 + 20);
  EXPECT_EQ(link->current_mode(), "wifi");  // uploads never move the preference

  const ino_t linked_inode = inode(path_);
  // An unknown mode is ignored without writing the file; "usb" then updates the preference, the
  // device and the active session together.
  link->select_mode("lan");
  EXPECT_EQ(inode(path_), linked_inode);
  link->select_mode("usb");
  ordered_json st = link->state();
  EXPECT_EQ(st["preferred"]["mode"], "usb");
  EXPECT_EQ(st["device"]["mode"], "usb");
  EXPECT_EQ(st["sessions"][0]["mode"], "usb");

  link->set_preferred("wifi", "192.168.1.5");
  link->set_preferred("usb", "");
  EXPECT_EQ(link->preferred(), (ordered_json{{"mode", "usb"}, {"ip", "192.168.1.5"}}));
  link->set_preferred("lan", "10.0.0.2");
  EXPECT_EQ(link->preferred(), (ordered_json{{"mode", "usb"}, {"ip", "10.0.0.2"}}));
  EXPECT_EQ(file_json(path_)["preferred"], link->preferred());

  advance(30);
  // The disconnect comes at T0 + 50, but the session ends at its last activity, T0 + 20.
  link->disconnect();
  st = link->state();
  EXPECT_TRUE(st["device"].is_null());
  ASSERT_EQ(st["sessions"].size(), 1u);
  EXPECT_EQ(st["sessions"][0]["status"], "ended");
  EXPECT_EQ(st["sessions"][0]["ended"], T0 + 20);  // its last activity, not the disconnect
}

// 35 link and disconnect cycles keep the newest 30, newest first: P34 down to P5, dropping P0 to
// P4.
TEST_F(LinkTest, HistoryKeepsThirtySessions) {
  auto link = make();
  for (int i = 0; i < 35; ++i) {
    ASSERT_TRUE(link->claim_api(link->token(), numbered("P", i)));
    link->disconnect();
  }
  ordered_json s = file_json(path_)["sessions"];
  ASSERT_EQ(s.size(), 30u);
  EXPECT_EQ(s[0]["device_name"], "P34");
  EXPECT_EQ(s[29]["device_name"], "P5");
  for (const auto& rec : s) EXPECT_EQ(rec["status"], "ended");
}

// Before linking, the info has no device and no active session. The url joins ip, port and token,
// the qr path carries mode and ip, and the token expires at T0 + 1800.
TEST_F(LinkTest, PairingInfo) {
  auto link = make();
  ordered_json info = link->pairing_info("usb", "172.20.10.2", 8778);
  const std::string t = link->token();
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"linked", "device", "sessions", "active_session",
                                            "mode", "mode_label", "ip", "port", "token", "url",
                                            "qr", "expires_at", "preferred"}));
  EXPECT_EQ(info["linked"], false);
  EXPECT_TRUE(info["device"].is_null());
  EXPECT_TRUE(info["active_session"].is_null());
  EXPECT_EQ(info["mode_label"], "USB-C");
  EXPECT_EQ(info["url"], "http://172.20.10.2:8778/sohoa/chup/" + t + "/");
  EXPECT_EQ(info["qr"], "/api/pairing/qr.svg?mode=usb&ip=172.20.10.2");
  EXPECT_EQ(info["expires_at"], T0 + 1800);
  EXPECT_EQ(info["preferred"], (ordered_json{{"mode", "wifi"}, {"ip", ""}}));

  // An expired token is replaced by asking for the pairing info.
  advance(1801);
  info = link->pairing_info("", "", 1);
  EXPECT_NE(info["token"], t);
  EXPECT_EQ(info["expires_at"], T0 + 1801 + 1800);
  EXPECT_EQ(info["mode_label"], "Wi-Fi LAN");

  ASSERT_TRUE(link->claim_web(link->token(), "Mozilla (iPhone)"));
  link->record_upload("wifi");
  info = link->pairing_info("wifi", "192.168.1.2", 8777);
  EXPECT_EQ(info["linked"], true);
  EXPECT_EQ(info["device"]["name"], "iPhone");
  EXPECT_EQ(info["device"]["session_pages"], 1);
  // When linked, active_session is the same record as the first entry of sessions.
  EXPECT_EQ(info["active_session"], info["sessions"][0]);
  EXPECT_EQ(info["active_session"]["pages"], 1);
}

// Only the exact string "usb" gets the USB label; anything else, even "USB" or " usb", gets the
// Wi-Fi label.
TEST(LinkModes, Labels) {
  EXPECT_EQ(velqor::mode_label("wifi"), "Wi-Fi LAN");
  EXPECT_EQ(velqor::mode_label("usb"), "USB-C");
  for (const char* other : {"", "lan", "USB", " usb"})
    EXPECT_EQ(velqor::mode_label(other), "Wi-Fi LAN");
}

// --- Concurrency and crashes -------------------------------------------------------

TEST_F(LinkTest, ConcurrentUploadsAreAllCounted) {
  auto link = make();
  ASSERT_TRUE(link->claim_web(link->token(), ""));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 25; ++k) {
        link->record_upload(i % 2 ? "usb" : "wifi");
        EXPECT_TRUE(link->linked());
        link->pairing_info("wifi", "10.0.0.1", 8777);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ((*link->device_info())["session_pages"], 200);
  EXPECT_EQ(file_json(path_)["sessions"][0]["pages"], 200);
}

// A child process loops on uploads until it is killed after 20, 27, 34, 41 and 48 ms. Each round
// the file must still parse, with the device set and the preference unchanged.
TEST_F(LinkTest, KilledWriterNeverLeavesTornFile) {
  auto link = make();
  ASSERT_TRUE(link->claim_web(link->token(), ""));
  link.reset();
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Built without the test clock; the endless loop means the child ends only by the signal.
      LinkManager child(path_);
      for (;;) child.record_upload("usb");
    }
    ::usleep(static_cast<useconds_t>(20000 + round * 7000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ordered_json f;
    ASSERT_NO_THROW(f = file_json(path_)) << "round " << round;
    EXPECT_FALSE(f["device"].is_null());
    EXPECT_EQ(f["preferred"]["mode"], "wifi");
  }
  auto after = make();
  EXPECT_TRUE(after->linked());
}
