#include "local_guard.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <charconv>

#include "text_codec.h"
#include "websocket.h"

namespace ombrix::devservice {

namespace {

struct HostPort {
  std::string name;  // without the brackets of an IPv6 address
  int port = 0;
};

// "127.0.0.1:8080", "localhost", "[::1]:8080" as a name and a port; a missing port is the
// scheme's own. None when the text is no host and port.
std::optional<HostPort> splitHost(std::string_view text, int defaultPort) {
  HostPort out;
  std::string_view portText;
  bool hasPort = false;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.name = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      hasPort = true;
      portText = rest.substr(1);
    }
  } else {
    const size_t colon = text.find(':');
    out.name = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = text.substr(colon + 1);
    }
  }
  if (out.name.empty()) return std::nullopt;
  out.port = defaultPort;
  if (hasPort) {
    const char* end = portText.data() + portText.size();
    const auto [ptr, ec] = std::from_chars(portText.data(), end, out.port);
    if (portText.empty() || ec != std::errc() || ptr != end || out.port <= 0 || out.port > 65535) {
      return std::nullopt;
    }
  }
  return out;
}

// A browser names the page's origin as "scheme://host[:port]"; it must be this service as the
// request's Host names it.
bool isOwnOrigin(std::string_view origin, const std::string& scheme, const HostPort& host,
                 int defaultPort) {
  const std::string prefix = scheme + "://";
  if (!origin.starts_with(prefix)) return false;
  const std::string_view rest = origin.substr(prefix.size());
  if (rest.find('/') != std::string_view::npos) return false;
  const auto named = splitHost(rest, defaultPort);
  return named && named->port == host.port && SameName(named->name, host.name);
}

bool changesState(const std::string& method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The media type without its parameters ("application/json; charset=utf-8").
bool isJson(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return SameName(media, "application/json");
}

bool carriesKey(const Incoming& request, const std::string& key) {
  const auto given = request.Header("Authorization");
  static constexpr std::string_view kScheme = "Bearer ";
  if (!given || given->size() != kScheme.size() + key.size() ||
      !SameName(std::string_view(*given).substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  return CRYPTO_memcmp(given->data() + kScheme.size(), key.data(), key.size()) == 0;
}

}  // namespace

bool IsLoopbackName(std::string_view name) {
  if (SameName(name, "localhost")) return true;
  const std::string text(name);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::optional<Answer> RefuseForeign(const Incoming& request, const LocalSite& site) {
  const int defaultPort = site.scheme == "https" ? 443 : 80;
  const auto hostHeader = request.Header("Host");
  const auto host = hostHeader ? splitHost(*hostHeader, defaultPort) : std::nullopt;
  if (!host || !IsLoopbackName(host->name) || host->port != site.port) {
    return ErrorAnswer(403, "only a loopback Host with this service's port is served here");
  }
  const bool webSocket = AsksForWebSocket(request);
  if (!changesState(request.method) && !webSocket) return std::nullopt;

  // A page of any site may open a WebSocket to a loopback port; the browser names that page in
  // the Origin, which it always sends along.
  const auto origin = request.Header("Origin");
  if (origin && !isOwnOrigin(*origin, site.scheme, *host, defaultPort)) {
    return ErrorAnswer(403, "changes come only from this service's own pages");
  }
  // No body and no key: a browser's WebSocket can carry neither. What it opens is named by an
  // unguessable id that only a keyed start handed out.
  if (webSocket) return std::nullopt;
  const bool hasBody = !request.body.empty() || request.multipart;
  const bool needsJson = hasBody || request.method != "DELETE";
  if (needsJson && !isJson(request.Header("Content-Type").value_or(""))) {
    return ErrorAnswer(415, "changes are sent as application/json");
  }
  if (!site.key.empty() && !carriesKey(request, site.key)) {
    Answer answer = ErrorAnswer(401, "changes need the service's key (Authorization: Bearer)");
    answer.headers.emplace_back("WWW-Authenticate", "Bearer");
    return answer;
  }
  return std::nullopt;
}

}  // namespace ombrix::devservice
