// Page actions over CDP, the screenshot file name and the local-address test.
#include <arpa/inet.h>

#include <charconv>
#include <thread>

#include "vn_base/encoding.hpp"
#include "vn_base/fs.hpp"
#include "vn_base/text.hpp"
#include "vn_base/url.hpp"
#include "vn_browser/browser.hpp"

namespace vn_browser {

using namespace std::chrono_literals;

namespace {

// A text as a JavaScript string literal: any quote or backslash in it stays harmless.
std::string js_string(std::string_view text) {
  // Callers paste the result into a script without quotes of their own, since the JSON dump brings
  // them: a"b becomes "a\"b".
  return vn::dump_json(vn::Json(std::string(text)));
}

// A decimal octet 0-255 without sign or leading "+".
bool octet(std::string_view s) {
  // At most three digits means v never exceeds 999, so the conversion cannot overflow. Leading
  // zeros pass: "007" is 7.
  if (s.empty() || s.size() > 3) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters: "12a" parses as 12 but stops before the "a".
  return ec == std::errc() && end == s.data() + s.size() && v <= 255;
}

// "127.a.b.c" with four decimal octets.
bool loopback_ipv4(std::string_view host) {
  int parts = 0;
  size_t pos = 0;
  for (;;) {
    auto dot = host.find('.', pos);
    std::string_view part =
        host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!octet(part)) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace

// A script that throws becomes a failure carrying the exception's description. A script that
// yields no value, such as undefined, succeeds with a null Json, so callers test the type before
// they use the result.
vn::Result<vn::Json> Browser::evaluate(std::string_view expression) {
  vn::Json params = vn::Json::object();
  params["expression"] = expression;
  // Without returnByValue an object would come back as a remote handle with no "value"; with
  // awaitPromise the reply waits until a returned promise settles.
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  auto reply = VN_TRY(call("Runtime.evaluate", std::move(params)));
  if (reply.is_object()) {
    // CDP reports a thrown exception inside a successful reply, so this must be looked at before
    // "result".
    if (auto details = reply.find("exceptionDetails"); details != reply.end()) {
      const vn::Json* description = vn::json_at(*details, "/exception/description");
      if (description && description->is_string()) return vn::fail("{}", description->get<std::string>());
      return vn::fail("script error");
    }
    if (auto result = reply.find("result"); result != reply.end() && result->is_object()) {
      if (auto value = result->find("value"); value != result->end()) return *value;
    }
  }
  return vn::Json();
}

// A failed call and a non-string result both give an empty string; callers cannot tell them apart.
std::string Browser::current_url() {
  auto v = evaluate("location.href");
  if (v && v->is_string()) return v->get<std::string>();
  return {};
}

vn::Result<std::string> Browser::navigate(std::string_view url) {
  // Counted before the command is sent: a fast page may finish loading before the reply is
  // handled, and a later count would leave the loop below waiting for a load already past.
  uint64_t before = loads();
  vn::Json params = vn::Json::object();
  params["url"] = url;
  auto reply = VN_TRY(call("Page.navigate", std::move(params)));
  if (reply.is_object()) {
    // An unreachable address is no protocol error; Chromium answers normally and puts the reason
    // in errorText.
    if (auto err = reply.find("errorText"); err != reply.end() && err->is_string()) {
      return vn::fail("could not open {}: {}", url, err->get<std::string>());
    }
  }
  auto since = std::chrono::steady_clock::now();
  // Running out of the 20 s is not a failure: the page is then used as far as it has come.
  while (loads() == before && std::chrono::steady_clock::now() - since <= 20s) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);
  // Asked of the page because a redirect may have moved it away from url.
  auto href = VN_TRY(evaluate("location.href"));
  if (href.is_string()) return href.get<std::string>();
  return std::string(url);
}

vn::Result<std::string> Browser::click(std::string_view target) {
  // Doubled braces are fmt's escape for single ones; the lone {} takes the quoted target. The
  // target is tried as a CSS selector, then as an element's exact text, then as part of a text.
  // "Sign in" is a valid selector that matches no ordinary element, so the text passes find the
  // button; a text that is no valid selector throws, and the catch lets the search go on.
  std::string script = fmt::format(R"((() => {{
  const t = {};
  let el = null;
  try {{ el = document.querySelector(t); }} catch (e) {{}}
  if (!el) el = Array.from(document.querySelectorAll('button,a,input[type=submit],[role=button],label'))
      .find(e => (e.innerText || e.value || '').trim() === t) || null;
  if (!el) el = Array.from(document.querySelectorAll('button,a,[role=button]'))
      .find(e => (e.innerText || '').includes(t)) || null;
  if (!el) return null;
  el.scrollIntoView({{block: 'center'}});
  el.click();
  return String(el.innerText || el.value || el.tagName).trim().slice(0, 80);
}})())",
                                   js_string(target));
  auto v = VN_TRY(evaluate(script));
  // The script returns null only when nothing matched; a clicked element without text or value
  // reports its tag name.
  if (!v.is_string()) return vn::fail("nothing matches {}", target);
  std::this_thread::sleep_for(400ms);
  return v.get<std::string>();
}

vn::Status Browser::type_text(std::string_view field, std::string_view text) {
  // The field is sought by selector, then by label text, placeholder or name. The sensitivity test
  // comes before focus and clearing, so a refused field keeps its content. A field with
  // placeholder "Card" and name "card-number" is found by the first and refused by the second.
  std::string script = fmt::format(R"((() => {{
  const f = {};
  let el = null;
  try {{ el = document.querySelector(f); }} catch (e) {{}}
  if (!el) el = Array.from(document.querySelectorAll('input,textarea')).find(e =>
      Array.from(e.labels || []).some(l => (l.innerText || '').trim() === f) ||
      e.placeholder === f || e.name === f) || null;
  if (!el) return 'missing';
  const ac = String(el.autocomplete || '').toLowerCase();
  const ty = String(el.type || '').toLowerCase();
  const nm = (String(el.name || '') + ' ' + String(el.id || '')).toLowerCase();
  if (ty === 'password' || ac.includes('one-time-code') || ac.startsWith('cc-') ||
      /otp|card|cvc|cvv|token|secret/.test(nm)) return 'sensitive';
  el.focus();
  if ('value' in el) el.value = '';
  return 'ok';
}})())",
                                   js_string(field));
  auto v = VN_TRY(evaluate(script));
  if (v == "ok") {
    // Input.insertText goes to whatever has the focus, so it relies on the script having just
    // focused and emptied the field.
    vn::Json params = vn::Json::object();
    params["text"] = text;
    VN_TRY(call("Input.insertText", std::move(params)));
    // Inserted text alone fires no change event, which page code may wait for. The first event is
    // not cancelable, so its dispatch returns true and && goes on to the second.
    VN_TRY(
        evaluate("document.activeElement && document.activeElement.dispatchEvent(new Event('input', "
                 "{bubbles: true})) && "
                 "document.activeElement.dispatchEvent(new Event('change', {bubbles: true}))"));
    return {};
  }
  if (v == "sensitive") return vn::fail("needs_human: {} is a password, code or payment field", field);
  return vn::fail("no field matches {}", field);
}

vn::Result<std::string> Browser::read_page(size_t limit) {
  auto v = VN_TRY(evaluate("document.body ? document.body.innerText : ''"));
  // A page without readable text gives an empty success, not an error.
  if (!v.is_string()) return std::string();
  return std::string(vn::take_chars(v.get_ref<const std::string&>(), limit));
}

vn::Status Browser::screenshot(const std::filesystem::path& path) {
  vn::Json params = vn::Json::object();
  params["format"] = "png";
  auto reply = VN_TRY(call("Page.captureScreenshot", std::move(params)));
  const vn::Json* data = reply.is_object() ? vn::json_at(reply, "/data") : nullptr;
  if (!data || !data->is_string()) return vn::fail("no screenshot data");
  auto bytes = VN_TRY(vn::base64_decode(data->get_ref<const std::string&>()));
  // A bare file name has no parent to create. The image is already decoded here, so bad data
  // leaves no folder behind.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return vn::fail("{}", ec.message());
  }
  return vn::write_file_atomic(path, bytes, 0644);
}

// Size, touch and user agent are separate overrides, applied in turn; a failing call returns at
// once and leaves the earlier ones in force.
vn::Status Browser::set_mobile(bool on) {
  vn::Json metrics = vn::Json::object();
  if (on) {
    metrics["width"] = 390;
    metrics["height"] = 844;
    metrics["deviceScaleFactor"] = 2;
    metrics["mobile"] = true;
    VN_TRY(call("Emulation.setDeviceMetricsOverride", std::move(metrics)));
  } else {
    VN_TRY(call("Emulation.clearDeviceMetricsOverride", std::move(metrics)));
  }
  vn::Json touch = vn::Json::object();
  touch["enabled"] = on;
  VN_TRY(call("Emulation.setTouchEmulationEnabled", std::move(touch)));
  vn::Json agent = vn::Json::object();
  agent["userAgent"] =
      on ? "Mozilla/5.0 (iPhone; CPU iPhone OS 18_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
           "like Gecko) Version/18.0 Mobile/15E148 Safari/604.1"
         : "";
  VN_TRY(call("Emulation.setUserAgentOverride", std::move(agent)));
  return {};
}

std::filesystem::path shot_path(const std::filesystem::path& folder, uint64_t n) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 would otherwise put a minus sign at the front of the name.
  if (ms < 0) ms = 0;
  // The number keeps shots of the same millisecond apart. It is padded to at least four digits: 1
  // gives "0001", 12345 stays whole.
  return folder / fmt::format("{}-{:04}.png", ms, n);
}

bool is_local(std::string_view url) {
  if (url.starts_with("about:")) return true;
  // Without a scheme the address reads as one typed into an address bar.
  std::string full =
      url.find("://") == std::string_view::npos ? "http://" + std::string(url) : std::string(url);
  auto address = vn::web_address(full);
  // A user name before the host is not taken for the user's own page.
  if (!address || address->userinfo) return false;
  if (address->ipv6) {
    in6_addr addr{};
    return inet_pton(AF_INET6, address->host.c_str(), &addr) == 1 && IN6_IS_ADDR_LOOPBACK(&addr);
  }
  std::string_view host = address->host;
  // "localhost." is the fully qualified form of the same name; just one dot is dropped.
  if (host.ends_with('.')) host.remove_suffix(1);
  // The leading dot in the suffix admits "app.localhost" but not "notlocalhost".
  return host == "localhost" || host.ends_with(".localhost") || loopback_ipv4(host);
}

}  // namespace vn_browser
