#include "Pages.h"

namespace qv::standin::pages {
namespace {

// A value inside a JavaScript string literal in a page: JSON-style escapes, and "<" escaped so that
// "</script>" in the value cannot end the script.
std::string jsString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "'";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  out += "'";
  return out;
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string urlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string document(std::string_view title, std::string_view body, std::string_view script) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>";
  html += htmlEscape(title);
  html += "</title></head><body>";
  html += body;
  if (!script.empty()) {
    html += "<script>";
    html += script;
    html += "</script>";
  }
  html += "</body></html>";
  return html;
}

std::string index() {
  return document("Quorvantis", "<h1 id=\"index\">Quorvantis</h1>");
}

std::string message(std::string_view icon, std::string_view text, const std::string* confirm,
                    int confirmAfterMs) {
  std::string body = "<p id=\"icon\">" + htmlEscape(icon) + "</p><p id=\"text\">" + htmlEscape(text) + "</p>";
  if (confirm) {
    body += "<button id=\"confirm\" type=\"button\" onclick=\"location.href='/clientui/index.html'\">" +
            htmlEscape(*confirm) + "</button>";
  }
  if (!confirm || confirmAfterMs <= 0) return document("Besked", body);
  const std::string script =
      "window.addEventListener('load', function () { setTimeout(function () {"
      " document.getElementById('confirm').click(); }, " +
      std::to_string(confirmAfterMs) + "); });";
  return document("Besked", body, script);
}

std::string manualLogin(std::string_view user, std::string_view pass, int autoSubmitMs) {
  // Submitting leads the browser to this page with the two values as query items; encodeURIComponent
  // writes a space as "%20", never as "+".
  const char* body =
      "<form id=\"manlogin\" onsubmit=\"return submitLogin();\">"
      "<input id=\"user\" name=\"user\" type=\"text\">"
      "<input id=\"pass\" name=\"pass\" type=\"password\">"
      "<button id=\"loginButton\" type=\"submit\">Log ind</button></form>";
  const char* script =
      "function submitLogin() {"
      " var u = document.getElementById('user').value;"
      " var p = document.getElementById('pass').value;"
      " location.href = 'manlogin.html?user=' + encodeURIComponent(u) + '&pass=' + encodeURIComponent(p);"
      " return false; }";
  if (autoSubmitMs <= 0) return document("Manuelt login", body, script);
  // Typed in and submitted as a person would: the page's own submit builds the address.
  const std::string filling = std::string(script) +
                              " window.addEventListener('load', function () { setTimeout(function () {"
                              " document.getElementById('user').value = " +
                              jsString(user) + "; document.getElementById('pass').value = " + jsString(pass) +
                              "; document.getElementById('loginButton').click(); }, " +
                              std::to_string(autoSubmitMs) + "); });";
  return document("Manuelt login", body, filling);
}

std::string callback() {
  return document("Callback", "<p id=\"callback\">Logger ind</p>");
}

std::string notFound(std::string_view path) {
  return document("Ikke fundet", "<h1 id=\"notFound\">404</h1><p>" + htmlEscape(path) + "</p>");
}

std::string idpLoginForm(std::string_view clientId, std::string_view redirectUri, std::string_view state,
                         int autoSubmitMs) {
  std::string body =
      "<h1>UNI-Login</h1><form id=\"idpForm\" method=\"post\" action=\"/login\">"
      "<input type=\"hidden\" name=\"client_id\" value=\"" +
      htmlEscape(clientId) + "\"><input type=\"hidden\" name=\"redirect_uri\" value=\"" +
      htmlEscape(redirectUri) + "\"><input type=\"hidden\" name=\"state\" value=\"" + htmlEscape(state) +
      "\">"
      "<input id=\"username\" name=\"username\" type=\"text\">"
      "<input id=\"password\" name=\"password\" type=\"password\">"
      "<button id=\"idpSubmit\" type=\"submit\">Log ind</button></form>";
  if (autoSubmitMs <= 0) return document("UNI-Login", body);
  const std::string script =
      "window.addEventListener('load', function () { setTimeout(function () {"
      " document.getElementById('username').value = " +
      jsString(kDemoUser) +
      ";"
      " document.getElementById('password').value = 'demo';"
      " document.getElementById('idpForm').submit(); }, " +
      std::to_string(autoSubmitMs) + "); });";
  return document("UNI-Login", body, script);
}

std::string forwardAfter(std::string_view title, std::string_view next, int delayMs) {
  const std::string script =
      "window.addEventListener('load', function () { setTimeout(function () {"
      " location.replace(" +
      jsString(next) + "); }, " + std::to_string(delayMs) + "); });";
  return document(title, "<p id=\"forward\">" + htmlEscape(title) + "</p>", script);
}

std::string redirectBody(std::string_view location) {
  return document("Omdirigering", "<a href=\"" + htmlEscape(location) + "\">videre</a>");
}

std::string plain() {
  return document("Plain", "<h1 id=\"plain\">Plain</h1>");
}

std::string fragment() {
  const char* body =
      "<a id=\"fragmentLink\" href=\"#part2\">Del 2</a>"
      "<p style=\"height:3000px\">Del 1</p><h2 id=\"part2\">Del 2</h2>";
  const char* script = "function goFragment(name) { location.hash = name; }";
  return document("Fragment", body, script);
}

std::string links() {
  // Each link fills a band of the page, so that a click at a known point hits it.
  const char* style = "style=\"display:block;height:200px;margin:0;background:#ddd\"";
  const std::string body = std::string("<a id=\"customLink\" href=\"quorvantis-test://start?from=page\" ") +
                           style + ">Eget skema</a><a id=\"mailLink\" href=\"mailto:elev@example.invalid\" " +
                           style + ">Mail</a>";
  return document("Links", body);
}

std::string lateInput(int delayMs) {
  const std::string script =
      "window.addEventListener('load', function () { setTimeout(function () {"
      " var input = document.createElement('input');"
      " input.id = 'lateInput'; input.type = 'text';"
      " document.body.appendChild(input); }, " +
      std::to_string(delayMs) + "); });";
  return document("Late input", "<p id=\"late\">Felt kommer</p>", script);
}

}  // namespace qv::standin::pages
