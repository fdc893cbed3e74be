/*
 * Decides whether an HTTP request may use the viewer, and builds the address that carries the
 * session token. requestToken picks the token out of a request, then refusal checks Host, Origin
 * and token in that order and returns the first reason to refuse, or an empty string to let it
 * pass. Both url and refusal write the port into their text, so it must be set before either is
 * called.
 */
#include "vrx/host/ViewerAccess.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "vrx/host/SafeText.h"

namespace vrx {
namespace host {

namespace {

// Eight 32-bit words give eight hex digits each, 64 characters in all. The lowest digit comes
// first: 0x12345678 becomes "87654321".
std::string randomToken() {
  std::random_device device;
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t word = device();
    for (int b = 0; b < 8; ++b) token += digits[(word >> (4 * b)) & 0xF];
  }
  return token;
}

// Compares without stopping at the first difference.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookieToken(const std::string& cookies, const std::string& name) {
  const std::string key = name + "=";
  // A hit inside a longer name is skipped: for "tok=" in "xtok=1; tok=2", the hit at 1 follows an
  // x, while the one at 8 follows a space and yields "2".
  for (std::size_t at = cookies.find(key); at != std::string::npos; at = cookies.find(key, at + 1)) {
    if (at != 0 && cookies[at - 1] != ' ' && cookies[at - 1] != ';') continue;
    const std::size_t end = cookies.find(';', at);
    return cookies.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  }
  return std::string();
}

bool isLoopback(const std::string& address) { return address == "127.0.0.1" || address == "localhost" || address == "::1"; }

}  // namespace

ViewerAccess::ViewerAccess(std::string address, std::string token)
    : m_address(std::move(address)), m_token(token.empty() ? randomToken() : std::move(token)) {}

std::string ViewerAccess::url() const {
  const std::string host = m_address.find(':') != std::string::npos ? "[" + m_address + "]" : m_address;
  return "http://" + host + ":" + std::to_string(m_port) + "/?token=" + m_token;
}

std::string ViewerAccess::refusal(const std::string& host, const std::string& origin, const std::string& token) const {
  const std::string port = ":" + std::to_string(m_port);
  std::vector<std::string> hosts = {m_address + port};
  if (m_address.find(':') != std::string::npos) hosts = {"[" + m_address + "]" + port};
  if (isLoopback(m_address)) hosts = {"127.0.0.1" + port, "localhost" + port, "[::1]" + port};
  // Names set by the server replace the list built from the address.
  if (!m_names.empty()) {
    hosts.clear();
    for (const std::string& name : m_names) hosts.push_back(name + port);
  }
  if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
    return "forbidden: Host " + echo(host) + " is not the served address";
  if (!origin.empty() && std::find(hosts.begin(), hosts.end(),
                                   origin.compare(0, 7, "http://") == 0 ? origin.substr(7) : std::string()) == hosts.end())
    return "forbidden: Origin " + echo(origin) + " is not the served page";
  if (token.empty()) return "forbidden: no session token (open the address the runner printed)";
  if (!sameSecret(token, m_token)) return "forbidden: wrong session token";
  return std::string();
}

std::string ViewerAccess::requestToken(const std::string& parameter, const std::string& header,
                                       const std::string& cookies) const {
  // The first non-empty source wins, with no fallback if its token is wrong.
  if (!parameter.empty()) return parameter;
  if (!header.empty()) return header;
  return cookieToken(cookies, cookieName());
}

}  // namespace host
}  // namespace vrx
