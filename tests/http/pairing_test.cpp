// Pairing and device routes through a real socket: the desktop's device
// payload, network choice, unlinking and QR code; the phone's pairing page
// with its cookie, app pairing with credentials, and the older routes. The
// phone is a client bound to 127.0.0.2, which the service does not count as
// this computer; the link manager runs on a clock the tests move.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/service.h"
#include "velqor/qr_svg.h"
#include "velqor/util/text.h"
#include "velqor/web/frame.h"

namespace {

using vqtest::HttpResponse;
using vqtest::TestService;
using velqor::NetworkEntry;
using velqor::web::Json;

// A test fixture wires a TestService to two values the tests control: a network list behind a
// mutex and an atomic clock. Both are held in shared pointers captured by the service's lambdas.
// Each test drives the service only through HTTP helpers, where GET defaults to the desktop
// address and POST defaults to the phone. It then checks the replies, and sometimes the
// LinkManager's state directly through link(). Token expiry and the online window are exercised by
// moving the clock with advance(), never by sleeping, so every time in the assertions is an offset
// from 1.75e9.
const std::string PHONE = "127.0.0.2";
// Error texts are compared verbatim against the service's JSON and pages, so any change in the
// service's wording must be mirrored here.
const std::string LOCAL_ONLY = "Chỉ cho phép truy cập từ máy tính";
const std::string TOKEN_REFUSED = "Mã liên kết không đúng hoặc đã hết hạn";
const std::string ALREADY_LINKED =
    "Máy tính đã liên kết với một thiết bị. Hãy ngắt kết nối trên máy tính trước.";
const std::string NOT_PAIRED = "Thiết bị chưa được liên kết. Hãy quét mã QR trên máy tính.";
// Differs from TOKEN_REFUSED only by the final period; pages carry this form and JSON errors carry
// the other.
const std::string PAGE_EXPIRED = "Mã liên kết không đúng hoặc đã hết hạn.";
const std::string PAGE_OTHER =
    "Máy tính đã liên kết với một thiết bị khác. Hãy ngắt kết nối trên máy tính để liên kết lại.";
// The pairing page derives the device name and platform from this header;
// PairingPageSetsTheDeviceCookie expects "SM-A536E" and "Android" from it.
const std::string ANDROID_UA =
    "Mozilla/5.0 (Linux; Android 13; SM-A536E Build/TP1A.220624.014) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36";

// Sets both label and service to the label, and takes mode_label from the library so expectations
// follow its wording; for example, "wifi" yields "Wi-Fi LAN", as asserted in the payload test.
NetworkEntry entry(const std::string& iface, const std::string& ip, const std::string& label,
                   const std::string& mode) {
  NetworkEntry e;
  e["iface"] = iface;
  e["ip"] = ip;
  e["label"] = label;
  e["service"] = label;
  e["mode"] = mode;
  e["mode_label"] = velqor::mode_label(mode);
  return e;
}

// WIFI and LAN share the wifi mode, and USB1 and USB2 share usb; the order inside a list matters
// because a mode without an address picks its first entry.
const NetworkEntry WIFI = entry("en0", "192.168.1.20", "Wi-Fi", "wifi");
const NetworkEntry LAN = entry("en7", "10.0.0.5", "Mạng LAN", "wifi");
const NetworkEntry USB1 = entry("en5", "172.20.10.2", "iPhone USB", "usb");
const NetworkEntry USB2 = entry("en6", "192.168.42.7", "USB-C", "usb");

// The content type is asserted before json() is called, so a non-JSON reply stops the check there;
// the body must be exactly ok:false plus the error.
void expect_error(const HttpResponse& res, int status, const std::string& message) {
  EXPECT_EQ(res.status, status);
  ASSERT_EQ(res.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(res.json(), (Json{{"ok", false}, {"error", message}}));
}

// The cookie name and value of a Set-Cookie header.
std::string cookie_of(const HttpResponse& res) {
  // With no Set-Cookie header this yields an empty string, and with no ';' find gives npos, so the
  // whole value is kept.
  std::string set = res.header("Set-Cookie").value_or("");
  return set.substr(0, set.find(';'));
}

// Each test gets a fresh service, clock and network list, so link state never carries over between
// tests.
class PairingTest : public ::testing::Test {
 protected:
  // The clock starts at 1.75e9 seconds, and expectations such as expires_at = 1.75e9 + 1800 are
  // built from that base. The lambdas copy the shared pointers, so the service reads the same
  // objects the test changes.
  PairingTest()
      : now_(std::make_shared<std::atomic<double>>(1.75e9)),
        nets_(std::make_shared<Networks>()),
        svc_(
            [nets = nets_] {
              std::lock_guard lock(nets->mu);
              return nets->list;
            },
            [now = now_] { return now->load(); }) {}

  // The list is replaced whole under mu, and the service's lambda returns a copy taken under the
  // same lock.
  struct Networks {
    std::mutex mu;
    std::vector<NetworkEntry> list;
  };

  void set_networks(std::vector<NetworkEntry> list) {
    std::lock_guard lock(nets_->mu);
    nets_->list = std::move(list);
  }
  // Moves only the fake clock; for example, advance(1801) from the start puts the time one second
  // past a token issued at 1.75e9 with its 1800-second life.
  void advance(double seconds) { now_->store(now_->load() + seconds); }
  int port() { return svc_.port(); }
  velqor::LinkManager& link() { return svc_.link(); }

  HttpResponse get(const std::string& path, const std::string& from = "127.0.0.1",
                   vqtest::Headers headers = {}) {
    return vqtest::get(port(), path, from, std::move(headers));
  }
  HttpResponse post(const std::string& path, const Json& body, const std::string& from = PHONE,
                    vqtest::Headers headers = {}) {
    return vqtest::post_json(port(), path, body, from, std::move(headers));
  }
  // Reads the payload as the desktop; a query such as "?mode=usb&ip=..." steers which network is
  // selected.
  Json device(const std::string& query = "") {
    HttpResponse res = get("/api/device" + query);
    EXPECT_EQ(res.status, 200);
    return res.json();
  }
  // Pairs a browser phone and returns its cookie ("vq_device=...").
  std::string pair_browser(const std::string& ua = ANDROID_UA) {
    // Uses the token current at the time of the call, so it can be called again after a disconnect
    // has renewed it.
    HttpResponse res = get("/pair/" + link().token(), PHONE, {{"User-Agent", ua}});
    EXPECT_EQ(res.status, 200);
    return cookie_of(res);
  }
  // Pairs through the app and returns its credentials.
  Json pair_app(const Json& body = Json::object()) {
    // The current token is filled in only when the caller supplied none, so tests can send a
    // deliberately wrong one.
    Json b = body;
    if (!b.contains("token")) b["token"] = link().token();
    HttpResponse res = post("/api/pair", b);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }

  // Declared before svc_ so they are initialised first; the initialiser list copies them into
  // svc_'s lambdas, which would capture null pointers if the order were swapped.
  std::shared_ptr<std::atomic<double>> now_;
  std::shared_ptr<Networks> nets_;
  TestService svc_;
};

// --- Desktop routes ------------------------------------------------------

TEST_F(PairingTest, DevicePayloadOfAnUnlinkedDesktop) {
  // Both modes are present, so modes is true for each, and WIFI is selected because the initial
  // preference is wifi with no address.
  set_networks({WIFI, USB1});
  for (const char* path : {"/api/device", "/api/pairing"}) {
    SCOPED_TRACE(path);
    HttpResponse res = get(path);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Cache-Control").value_or(""), "no-store");
    Json p = res.json();
    EXPECT_EQ(p["ok"], true);
    EXPECT_EQ(p["linked"], false);
    EXPECT_EQ(p["claimed"], false);
    EXPECT_EQ(p["device"], nullptr);
    EXPECT_EQ(p["device_name"], "");
    EXPECT_EQ(p["last_seen"], nullptr);
    EXPECT_EQ(p["online"], false);
    EXPECT_EQ(p["active_session"], nullptr);
    EXPECT_EQ(p["networks"], (Json{Json(WIFI), Json(USB1)}));
    EXPECT_EQ(p["modes"], (Json{{"wifi", true}, {"usb", true}}));
    EXPECT_EQ(p["selected"], Json(WIFI));
    EXPECT_EQ(p["mode"], "wifi");
    EXPECT_EQ(p["mode_label"], "Wi-Fi LAN");
    EXPECT_EQ(p["ip"], "192.168.1.20");
    EXPECT_EQ(p["port"], port());
    EXPECT_EQ(p["token"], link().token());
    // The URL is built from the selected entry's ip, the service port and the current token.
    EXPECT_EQ(p["url"], "http://192.168.1.20:" + std::to_string(port()) + "/sohoa/chup/" +
                            link().token() + "/");
    EXPECT_EQ(p["qr"], "/api/pairing/qr.svg?mode=wifi&ip=192.168.1.20");
    // The token lives 1800 seconds from the fixture's starting time.
    EXPECT_EQ(p["expires_at"], 1.75e9 + 1800);
    EXPECT_EQ(p["preferred"], (Json{{"mode", "wifi"}, {"ip", ""}}));
    EXPECT_EQ(p["session_path"], svc_.store().session_label());
    EXPECT_TRUE(p["sessions"].is_array());
  }
  // Another computer never sees it.
  for (const char* path : {"/api/device", "/api/pairing", "/api/pairing/qr.svg"}) {
    // PHONE counts as another computer, so every desktop route, the SVG one included, answers with
    // the JSON 403.
    expect_error(get(path, PHONE), 403, LOCAL_ONLY);
  }
  // This body would be accepted from the desktop, since USB1 is listed, so the 403 comes from the
  // caller's address alone.
  expect_error(post("/api/network", {{"mode", "usb"}}), 403, LOCAL_ONLY);
  expect_error(post("/api/device/disconnect", Json::object()), 403, LOCAL_ONLY);
}

TEST_F(PairingTest, PhoneIsOnlineForNinetySecondsAfterItWasSeen) {
  // Pairing at 1.75e9 records last_seen; desktop reads of the payload do not refresh it.
  const Json creds = pair_app({{"device_name", "Lan's phone"}});
  // At exactly 90 seconds the phone still counts as online, and one second later it does not.
  advance(90);
  Json p = device();
  EXPECT_EQ(p["linked"], true);
  EXPECT_EQ(p["claimed"], true);
  EXPECT_EQ(p["device_name"], "Lan's phone");
  EXPECT_EQ(p["last_seen"], 1.75e9);
  EXPECT_EQ(p["online"], true);
  EXPECT_EQ(p["device"]["id"], creds["device_id"]);
  advance(1);
  EXPECT_EQ(device()["online"], false);
}

TEST_F(PairingTest, SelectionFollowsTheRequestThenThePreference) {
  struct Case {
    const char* name;
    std::vector<NetworkEntry> networks;
    const char* query;
    NetworkEntry selected;
    bool usb;
  };
  const std::vector<Case> cases = {
      // "usb" asked for on a computer without USB-C: Wi-Fi LAN is shown.
      {"no USB-C network", {WIFI, LAN}, "?mode=usb", WIFI, false},
      {"only USB tethering", {USB1, USB2}, "", USB1, true},
      {"address asked for wins over the mode", {WIFI, USB1, USB2}, "?mode=wifi&ip=192.168.42.7",
       USB2, true},
      {"unknown address falls back to the mode", {WIFI, LAN, USB1}, "?mode=usb&ip=10.9.9.9", USB1,
       true},
      {"no network at all", {}, "?mode=usb", velqor::loopback_entry(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only GET is used here, so the preference never changes and every case starts from wifi with
    // no address.
    set_networks(c.networks);
    Json p = device(c.query);
    EXPECT_EQ(p["selected"], Json(c.selected));
    EXPECT_EQ(p["ip"], c.selected["ip"]);
    EXPECT_EQ(p["mode"], c.selected["mode"]);
    EXPECT_EQ(p["modes"]["usb"], c.usb);
  }
}

TEST_F(PairingTest, ChoosingTheNetwork) {
  struct Case {
    const char* name;
    std::vector<NetworkEntry> networks;
    Json body;
    int status;
    std::string error;
  };
  // The mode is matched exactly, so " usb" is refused while a padded ip is trimmed later. A known
  // mode with no network gives 409, and an ip outside the chosen mode or not text gives 400.
  const std::vector<Case> cases = {
      {"mode with a leading space", {WIFI, USB1}, {{"mode", " usb"}}, 400,
       "Chế độ kết nối không hợp lệ"},
      {"no mode", {WIFI, USB1}, Json::object(), 400, "Chế độ kết nối không hợp lệ"},
      {"mode not text", {WIFI, USB1}, {{"mode", 1}}, 400, "Chế độ kết nối không hợp lệ"},
      {"mode lan", {WIFI, USB1}, {{"mode", "lan"}}, 400, "Chế độ kết nối không hợp lệ"},
      {"no USB-C network", {WIFI, LAN}, {{"mode", "usb"}}, 409, "Chưa phát hiện kết nối USB-C"},
      {"only USB tethering", {USB1}, {{"mode", "wifi"}}, 409, "Chưa phát hiện kết nối Wi-Fi"},
      {"address of the other mode", {WIFI, USB1}, {{"mode", "usb"}, {"ip", "192.168.1.20"}}, 400,
       "Địa chỉ IP không thuộc chế độ đã chọn"},
      {"address not known", {WIFI, USB1}, {{"mode", "wifi"}, {"ip", 10}}, 400,
       "Địa chỉ IP không thuộc chế độ đã chọn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_networks(c.networks);
    expect_error(post("/api/network", c.body, "127.0.0.1"), c.status, c.error);
    // Every refusal leaves the preference at its initial wifi with an empty address.
    EXPECT_EQ(link().preferred(), (velqor::NetworkEntry{{"mode", "wifi"}, {"ip", ""}}));
  }

  // A mode without an address takes its first entry in list order and keeps it.
  set_networks({WIFI, USB2, USB1});
  HttpResponse res = post("/api/network", {{"mode", "usb"}}, "127.0.0.1");
  ASSERT_EQ(res.status, 200);
  Json p = res.json();
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["selected"], Json(USB2));
  EXPECT_EQ(p["mode_label"], "USB-C");
  // The chosen address is stored with the mode, which is what later keeps that entry selected
  // while it is present.
  EXPECT_EQ(link().preferred(), (velqor::NetworkEntry{{"mode", "usb"}, {"ip", "192.168.42.7"}}));
  EXPECT_EQ(link().current_mode(), "usb");

  // An address given with surrounding spaces.
  res = post("/api/network", {{"mode", "wifi"}, {"ip", " 192.168.1.20 "}}, "127.0.0.1");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["selected"], Json(WIFI));

  // The preferred address is kept while present, even when "usb" is asked for...
  set_networks({WIFI, LAN});
  EXPECT_EQ(device("?mode=usb")["selected"], Json(WIFI));
  // ...and once it is gone the preferred mode decides.
  set_networks({LAN, USB1});
  EXPECT_EQ(device()["selected"], Json(LAN));
}

TEST_F(PairingTest, DisconnectFromTheDesktopUnlinksAndMakesANewToken) {
  set_networks({WIFI});
  const std::string cookie = pair_browser();
  // Pairing itself does not renew the token, so this is still the token that was scanned.
  const std::string old = link().token();
  HttpResponse res = post("/api/device/disconnect", Json::object(), "127.0.0.1");
  ASSERT_EQ(res.status, 200);
  Json p = res.json();
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["linked"], false);
  EXPECT_EQ(p["device"], nullptr);
  EXPECT_NE(p["token"], old);
  EXPECT_EQ(p["token"], link().token());
  // Disconnecting ends the open session entry as well as the link.
  EXPECT_EQ(p["sessions"][0]["status"], "ended");
  // The old cookie no longer opens anything.
  pair_app();
  expect_error(get("/sohoa/api/phien-cho/", PHONE, {{"Cookie", cookie}}), 403, NOT_PAIRED);
}

TEST_F(PairingTest, QrCodeCarriesTheCurrentPairingAddress) {
  set_networks({WIFI, USB1});
  HttpResponse res = get("/api/pairing/qr.svg?mode=usb");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type").value_or(""), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control").value_or(""), "no-store");
  const std::string url = "http://172.20.10.2:" + std::to_string(port()) + "/sohoa/chup/" +
                          link().token() + "/";
  EXPECT_EQ(res.body, velqor::qr_svg(url));

  // Expired while unlinked: fetching the image renews the token first.
  const std::string old = link().token();
  advance(1801);
  res = get("/api/pairing/qr.svg?mode=wifi&ip=192.168.1.20");
  ASSERT_EQ(res.status, 200);
  ASSERT_NE(link().token(), old);
  EXPECT_EQ(res.body, velqor::qr_svg("http://192.168.1.20:" + std::to_string(port()) +
                                     "/sohoa/chup/" + link().token() + "/"));
  // After renewal the old token is refused with 410 rather than reported as taken.
  expect_error(post("/api/pair", {{"token", old}}), 410, TOKEN_REFUSED);
}

// --- App pairing ---------------------------------------------------------

TEST_F(PairingTest, AppPairingAcceptsTheTokenInAnyCaseAndHandsOutCredentialsOnce) {
  std::string token = link().token();
  // Lower case and surrounding whitespace are both accepted, so the server trims the token and
  // compares it without regard to case.
  std::string sloppy = "  " + velqor::util::to_lower(token) + "\t";
  HttpResponse res = post("/api/pair", {{"token", sloppy}, {"platform", " Android "}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json c = res.json();
  EXPECT_EQ(c["ok"], true);
  EXPECT_EQ(c["port"], port());
  // With no device_name in the body, this default is used.
  EXPECT_EQ(c["device_name"], "Quorlin");
  EXPECT_EQ(c["mode"], "wifi");
  EXPECT_EQ(c["mode_label"], "Wi-Fi LAN");
  EXPECT_TRUE(std::regex_match(c["device_id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  const std::string secret = c["device_secret"];
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]{43}")));
  // Seven keys: ok, port, device_name, mode, mode_label, device_id and device_secret, and nothing
  // more.
  EXPECT_EQ(c.size(), 7u);
  EXPECT_EQ(link().device_info()->at("platform"), "Android");

  // The same token again, in any case: the desktop is taken.
  expect_error(post("/api/pair", {{"token", token}}), 409, ALREADY_LINKED);
  expect_error(post("/api/pair", {{"token", sloppy}}), 409, ALREADY_LINKED);
  // Another token while linked is simply wrong.
  expect_error(post("/api/pair", {{"token", "ABCDEFGHJK"}}), 410, TOKEN_REFUSED);

  // The credentials work; a wrong secret or another id does not.
  const std::string id = c["device_id"];
  // Credentials travel as headers here instead of a cookie; both must match exactly.
  auto pending = [&](const std::string& i, const std::string& s) {
    return get("/sohoa/api/phien-cho/", PHONE, {{"X-Device-Id", i}, {"X-Device-Secret", s}});
  };
  EXPECT_EQ(pending(id, secret).status, 200);
  expect_error(pending(id, secret + "x"), 403, NOT_PAIRED);
  // The checks cover a secret with one extra character, one cut to 42 characters, another id and
  // an empty secret; all of them are NOT_PAIRED.
  expect_error(pending(id, secret.substr(0, 42)), 403, NOT_PAIRED);
  expect_error(pending("0000000000000000", secret), 403, NOT_PAIRED);
  expect_error(pending(id, ""), 403, NOT_PAIRED);

  // The secret is never shown again: not in later replies, pages or the state file.
  std::vector<std::string> seen = {get("/api/device").body, get("/api/pairing").body,
                                   get("/api/pages").body, get("/api/health").body,
                                   pending(id, secret).body,
                                   get("/pair/" + token, PHONE).body,
                                   post("/sohoa/api/dang-ky-thiet-bi/", {{"token", token}}).body};
  std::ifstream f(link().path());
  seen.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  for (const std::string& text : seen) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST_F(PairingTest, AppPairingRefusals) {
  const std::string token = link().token();
  // Missing, empty, blank, wrong, null, and an array holding the real token all get the same 410,
  // not a 400.
  for (const Json& body : {Json::object(), Json{{"token", ""}}, Json{{"token", "   "}},
                           Json{{"token", "ABCDEFGHJK"}}, Json{{"token", nullptr}},
                           Json{{"token", Json::array({token})}}}) {
    SCOPED_TRACE(body.dump());
    expect_error(post("/api/pair", body), 410, TOKEN_REFUSED);
  }
  // A body that is not JSON, or not declared as JSON, counts as empty.
  expect_error(vqtest::post_raw(port(), "/api/pair", "{\"token\": \"" + token + "\"}",
                                "text/plain", PHONE),
               410, TOKEN_REFUSED);
  // Malformed JSON and a JSON array are both read as an empty body, so no token is found.
  expect_error(vqtest::post_raw(port(), "/api/pair", "{token", "application/json", PHONE), 410,
               TOKEN_REFUSED);
  expect_error(vqtest::post_raw(port(), "/api/pair", "[1, 2]", "application/json", PHONE), 410,
               TOKEN_REFUSED);
  EXPECT_FALSE(link().linked());

  // Thirty minutes without a claim: the old token is refused (and nothing
  // renewed it, since nobody asked for the device payload).
  advance(1800);
  // At exactly 1800 seconds the token is still valid, and it expires one second later.
  EXPECT_FALSE(link().expired());
  advance(1);
  expect_error(post("/api/pair", {{"token", token}}), 410, TOKEN_REFUSED);
  EXPECT_FALSE(link().linked());
}

TEST_F(PairingTest, NonTextValuesBecomeText) {
  // Non-text values are stored as their compact JSON text, as shown below. A mode that is not a
  // string falls back to wifi.
  Json c = pair_app({{"device_name", 12345}, {"platform", Json::array({1, "a"})}, {"mode", true}});
  EXPECT_EQ(c["device_name"], "12345");
  EXPECT_EQ(c["mode"], "wifi");
  EXPECT_EQ(link().device_info()->at("platform"), "[1,\"a\"]");

  // Unlinks so the second pairing below is not refused as already linked; the reply is not needed.
  post("/api/device/disconnect", Json::object(), "127.0.0.1");
  // The mode "usb" is taken from the app even though no networks were set in this test.
  c = pair_app({{"device_name", Json{{"x", nullptr}}}, {"platform", 1.5}, {"mode", "usb"}});
  EXPECT_EQ(c["device_name"], "{\"x\":null}");
  EXPECT_EQ(c["mode"], "usb");
  EXPECT_EQ(c["mode_label"], "USB-C");
  EXPECT_EQ(link().device_info()->at("platform"), "1.5");
  EXPECT_EQ(link().current_mode(), "usb");
}

TEST_F(PairingTest, RacingClaimsLinkExactlyOnePhone) {
  // Twelve claimants are used for each kind: the pairing page and the app.
  constexpr int N = 12;
  std::string token = link().token();
  for (bool web : {false, true}) {
    SCOPED_TRACE(web ? "pairing page" : "app");
    std::vector<HttpResponse> replies(N);
    std::vector<std::thread> threads;
    // Each thread spins on go, so the requests are released together and overlap as much as
    // possible.
    std::atomic<bool> go{false};
    for (int i = 0; i < N; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        // Each thread writes only its own slot i of replies, which was sized before any thread
        // started.
        replies[i] = web ? get("/pair/" + token, PHONE, {{"User-Agent", ANDROID_UA}})
                         : post("/api/pair", {{"token", token}, {"device_name", i}});
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    int won = 0;
    for (const HttpResponse& r : replies) {
      if (r.status == 200) {
        ++won;
        if (web) {
          EXPECT_FALSE(cookie_of(r).empty());
        }
      } else if (web) {
        EXPECT_EQ(r.status, 403);
        EXPECT_FALSE(r.header("Set-Cookie").has_value());
      } else {
        expect_error(r, 409, ALREADY_LINKED);
      }
    }
    EXPECT_EQ(won, 1);
    EXPECT_TRUE(link().linked());
    // The winning claim leaves the token unchanged.
    EXPECT_EQ(link().token(), token);
    // Unlink again for the other kind, with a token that the test knows.
    post("/api/device/disconnect", Json::object(), "127.0.0.1");
    ASSERT_FALSE(link().linked());
    token = link().token();
  }
}

// --- Pairing page --------------------------------------------------------

TEST_F(PairingTest, PairingPageSetsTheDeviceCookie) {
  const std::string token = link().token();
  // Lower case, with spaces around it, on the older path the QR code carries.
  HttpResponse res = get("/sohoa/chup/%20" + velqor::util::to_lower(token) + "%20/", PHONE,
                         {{"User-Agent", ANDROID_UA}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // Exactly one Set-Cookie header is sent.
  EXPECT_EQ(res.header_count("Set-Cookie"), 1u);
  const std::string set = res.header("Set-Cookie").value_or("");
  // The value is a 16-hex-digit id, a dot and a 64-hex-digit signature; Max-Age 31536000 is 365 ×
  // 86400 seconds.
  EXPECT_TRUE(std::regex_match(
      set, std::regex("vq_device=[0-9a-f]{16}\\.[0-9a-f]{64}; Max-Age=31536000; Path=/; "
                      "HttpOnly; SameSite=Lax")))
      << set;
  // Unlike the desktop payloads, the page is sent without no-store.
  EXPECT_FALSE(res.header("Cache-Control").has_value());
  EXPECT_NE(res.body.find("Quorlin PC"), std::string::npos);
  EXPECT_NE(res.body.find(token), std::string::npos);
  EXPECT_NE(res.body.find("/static/pair.js"), std::string::npos);

  auto info = link().device_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("name"), "SM-A536E");
  EXPECT_EQ(info->at("platform"), "Android");
  // "vq_device=" is 10 characters, so characters 10 to 25 are the device id.
  EXPECT_EQ(cookie_of(res).substr(10, 16), info->at("id"));
}

TEST_F(PairingTest, PairingPageForTheLinkedPhoneAndForOthers) {
  const std::string token = link().token();
  const std::string cookie = pair_browser();

  // The linked phone comes back later with a stale address: its page, and it is seen now.
  advance(600);
  // A valid cookie opens the page whatever token the path holds, wrong or on the older route, and
  // the body always shows the current token.
  for (const std::string& path :
       std::vector<std::string>{"/pair/WRONG", "/sohoa/chup/ABCDEFGHJK/", "/pair/" + token}) {
    SCOPED_TRACE(path);
    HttpResponse res = get(path, PHONE, {{"Cookie", cookie}});
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.header("Set-Cookie").has_value());
    EXPECT_NE(res.body.find(token), std::string::npos);
  }
  // Each visit by the linked phone moves last_seen to the current fake time, 600 seconds after
  // pairing.
  EXPECT_EQ(link().device_info()->at("last_seen"), 1.75e9 + 600);
  EXPECT_EQ(device()["online"], true);

  // Another browser with the current token names the other device.
  HttpResponse other = get("/pair/" + token, PHONE);
  EXPECT_EQ(other.status, 403);
  EXPECT_NE(other.body.find(PAGE_OTHER), std::string::npos);
  EXPECT_FALSE(other.header("Set-Cookie").has_value());
  // A wrong token is refused as such.
  HttpResponse wrong = get("/pair/ABCDEFGHJK", PHONE);
  EXPECT_EQ(wrong.status, 410);
  EXPECT_NE(wrong.body.find(PAGE_EXPIRED), std::string::npos);

  // A cookie whose signature is in upper case, or cut, or for another id, is no cookie.
  const std::string value = cookie.substr(std::string("vq_device=").size());
  // The first 17 characters keep the id and the dot, so only the signature changes case; the
  // signature is accepted in lower case only.
  const std::string upper = "vq_device=" + value.substr(0, 17) + velqor::util::to_upper(value.substr(17));
  // The cases are a signature cut by one character and another id carrying the original signature.
  for (const std::string& bad : {upper, cookie.substr(0, cookie.size() - 1),
                                 "vq_device=0123456789abcdef" + value.substr(16)}) {
    SCOPED_TRACE(bad);
    // The page treats a bad cookie as another browser, giving 403 because a device is linked,
    // while the JSON route answers NOT_PAIRED.
    EXPECT_EQ(get("/pair/" + token, PHONE, {{"Cookie", bad}}).status, 403);
    expect_error(get("/sohoa/api/phien-cho/", PHONE, {{"Cookie", bad}}), 403, NOT_PAIRED);
  }
}

TEST_F(PairingTest, PairingPageRefusals) {
  const std::string token = link().token();
  struct Case {
    const char* name;
    std::string path;
  };
  // The cases are a wrong token, the real token without its first character, a URL-encoded blank,
  // and the older path; each gets the 410 page with no cookie.
  for (const Case& c : std::vector<Case>{{"wrong token", "/pair/ABCDEFGHJK"},
                                         {"token with a letter missing", "/pair/" + token.substr(1)},
                                         {"blank token", "/pair/%20"},
                                         {"older path", "/sohoa/chup/ABCDEFGHJK/"}}) {
    SCOPED_TRACE(c.name);
    HttpResponse res = get(c.path, PHONE);
    EXPECT_EQ(res.status, 410);
    EXPECT_EQ(res.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_NE(res.body.find(PAGE_EXPIRED), std::string::npos);
    EXPECT_FALSE(res.header("Set-Cookie").has_value());
  }
  // Expired: refused, and a page visit does not renew the token.
  advance(1801);
  EXPECT_EQ(get("/pair/" + token, PHONE).status, 410);
  // A page visit leaves the expired token in place, unlike the device payload or the QR image.
  EXPECT_EQ(link().token(), token);
  EXPECT_FALSE(link().linked());

  // A cookie signed for an earlier device does not survive a new pairing.
  device();  // renews the token
  const std::string first = pair_browser();
  post("/api/device/disconnect", Json::object(), "127.0.0.1");
  // A second device pairs after the disconnect, with an iPhone User-Agent that yields the name
  // "iPhone".
  const std::string second = pair_browser("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)");
  ASSERT_NE(first, second);
  EXPECT_EQ(link().device_info()->at("name"), "iPhone");
  // The earlier device's cookie is now treated as another browser.
  HttpResponse res = get("/pair/" + link().token(), PHONE, {{"Cookie", first}});
  EXPECT_EQ(res.status, 403);
  EXPECT_NE(res.body.find(PAGE_OTHER), std::string::npos);
  // The current cookie opens the page even with a meaningless token.
  EXPECT_EQ(get("/pair/x", PHONE, {{"Cookie", second}}).status, 200);
}

// --- Older routes --------------------------------------------------------

TEST_F(PairingTest, OlderRegistration) {
  const std::string token = link().token();
  const std::string route = "/sohoa/api/dang-ky-thiet-bi/";
  // A missing or blank token gets 400 with its own message here, whereas /api/pair answers 410.
  expect_error(post(route, Json::object()), 400, "Thiếu mã liên kết");
  expect_error(post(route, {{"token", "  "}}), 400, "Thiếu mã liên kết");
  expect_error(post(route, {{"token", "ABCDEFGHJK"}}), 410, TOKEN_REFUSED);

  // With "ten" empty, the trimmed ma_thiet_bi "A1" becomes the device name.
  HttpResponse res = post(route, {{"token", " " + velqor::util::to_lower(token)},
                                  {"ten", ""}, {"ma_thiet_bi", " A1 "}, {"platform", "Android"}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json c = res.json();
  EXPECT_EQ(c["device_name"], "A1");
  EXPECT_EQ(c["mode"], "wifi");
  EXPECT_EQ(c.size(), 5u);  // ok and the four credentials; no port, no mode_label
  EXPECT_TRUE(c.contains("device_secret"));
  EXPECT_EQ(link().device_info()->at("platform"), "Android");

  // While linked: an empty token is still missing; any other is answered "already".
  expect_error(post(route, {{"token", ""}}), 400, "Thiếu mã liên kết");
  // While linked, any non-empty token, even the number 7, gets ok/already; the stored device is
  // unchanged, as the next check shows.
  for (const Json& t : {Json(token), Json("ABCDEFGHJK"), Json(7)}) {
    HttpResponse again = post(route, {{"token", t}});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json(), (Json{{"ok", true}, {"already", true}}));
  }
  EXPECT_EQ(link().device_info()->at("id"), c["device_id"]);
}

TEST_F(PairingTest, OlderRegistrationNames) {
  struct Case {
    Json ten, code;
    std::string name;
  };
  // A non-empty string or a number such as 123 in "ten" names the device. The values 0, false,
  // null and an empty array fall back to the code. With no code either, the default name is used.
  for (const Case& c : std::vector<Case>{{"Máy của Hà", "A1", "Máy của Hà"},
                                         {0, "A1", "A1"},
                                         {false, "A1", "A1"},
                                         {nullptr, "A1", "A1"},
                                         {Json::array(), "A1", "A1"},
                                         {123, "A1", "123"},
                                         {"", nullptr, "Quorlin"}}) {
    SCOPED_TRACE(c.ten.dump());
    Json body = {{"token", link().token()}, {"ten", c.ten}, {"ma_thiet_bi", c.code}};
    HttpResponse res = post("/sohoa/api/dang-ky-thiet-bi/", body);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["device_name"], c.name);
    // Unlinking renews the token, so the next case reads a fresh one when building its body.
    post("/api/device/disconnect", Json::object(), "127.0.0.1");
  }
}

TEST_F(PairingTest, OlderPendingSessionQuery) {
  const std::string route = "/sohoa/api/phien-cho/";
  // With nothing linked, both the desktop and the phone get 404.
  expect_error(get(route), 404, "Chưa liên kết");
  expect_error(get(route, PHONE), 404, "Chưa liên kết");

  const std::string cookie = pair_browser();
  set_networks({USB1});
  // Switching to usb after pairing changes the mode_label the phone is given.
  post("/api/network", {{"mode", "usb"}}, "127.0.0.1");
  const Json want = {{"ok", true},
                     {"token", link().token()},
                     {"phien_id", 1},
                     {"url", "/sohoa/chup/" + link().token() + "/"},
                     {"mode_label", "USB-C"}};
  HttpResponse res = get(route, PHONE, {{"Cookie", cookie}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json(), want);
  // The desktop gets the same reply without any credentials.
  EXPECT_EQ(get(route).json(), want);  // the desktop itself
  // Once linked, a phone without a cookie gets 403 instead of 404.
  expect_error(get(route, PHONE), 403, NOT_PAIRED);
}

TEST_F(PairingTest, OlderUnlinkingByThePhone) {
  const std::string token = link().token();
  const std::string route = "/sohoa/chup/" + token + "/ngat-ket-noi/";
  const std::string refused = "Phiên liên kết không hợp lệ";
  // With nothing linked, even the current token is refused.
  expect_error(post(route, Json::object()), 403, refused);  // nothing linked

  pair_app();
  // A wrong token is refused, and the link stays in place.
  expect_error(post("/sohoa/chup/ABCDEFGHJK/ngat-ket-noi/", Json::object()), 403, refused);
  EXPECT_TRUE(link().linked());

  // Two hours later the token of the link still works, in any case.
  advance(7200);
  HttpResponse res =
      post("/sohoa/chup/%20" + velqor::util::to_lower(token) + "/ngat-ket-noi/", Json::object());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (Json{{"ok", true}, {"linked", false}}));
  EXPECT_FALSE(link().linked());
  // Unlinking renews the token, so the old unlink path is refused afterwards.
  EXPECT_NE(link().token(), token);
  expect_error(post(route, Json::object()), 403, refused);
}

}  // namespace
