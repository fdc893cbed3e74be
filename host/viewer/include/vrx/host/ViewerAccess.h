// Who may use the viewer. Every request must carry the session token (in the
// URL opened first, then the cookie that page sets, or an X-Vrx-Token
// header), and its Host, and Origin when present, must name the served
// address: another local user, a web page or a rebound DNS name cannot drive
// the model. The token is compared without stopping at the first difference.
//
// Threads: set up before serving, then read-only (any thread).
#ifndef VRX_HOST_VIEWERACCESS_H
#define VRX_HOST_VIEWERACCESS_H

#include <string>
#include <vector>

namespace vrx {
namespace host {

class ViewerAccess {
 public:
  // `token` empty: a fresh random one (256 bits from the system's source, in
  // hexadecimal).
  explicit ViewerAccess(std::string address, std::string token = std::string());

  void setPort(int port) { m_port = port; }
  // The names (without port) a Host header may carry, for a server other
  // machines reach; by default the served address, or the loopback names.
  void setHostNames(std::vector<std::string> names) { m_names = std::move(names); }
  const std::string& token() const { return m_token; }
  // The address to open, with the token.
  std::string url() const;

  // "" when a request with these headers may pass, else one line why.
  std::string refusal(const std::string& host, const std::string& origin, const std::string& token) const;
  // The cookie that carries the token: named after the port, because a
  // browser sends a host's cookies to every port of it, and another server
  // there must neither see this one's token nor replace it.
  std::string cookieName() const { return "vrx_token_" + std::to_string(m_port); }
  // The token a request carries: the ?token= parameter, else the X-Vrx-Token
  // header, else this server's cookie ("" when none).
  std::string requestToken(const std::string& parameter, const std::string& header, const std::string& cookies) const;

 private:
  std::string m_address;
  std::vector<std::string> m_names;
  std::string m_token;
  int m_port = 0;
};

}  // namespace host
}  // namespace vrx

#endif
