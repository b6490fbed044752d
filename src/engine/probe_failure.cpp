#include "engine/probe_failure.h"

#include <charconv>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/messages.h"
#include "base/strings.h"

namespace zephyn {
namespace {

// Markers must be given in lower case, since only the text is lowered before the search.
bool mentions(std::string_view text, std::initializer_list<std::string_view> markers) {
  const std::string lower = toLower(text);
  for (std::string_view marker : markers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// "HTTP 404 (404 Not Found)", the probe's own text for an answer of 400 or more.
std::optional<std::string> answeredStatus(std::string_view text, int& code) {
  if (!text.starts_with("HTTP ")) return std::nullopt;
  const std::string_view rest = text.substr(5);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc() || code < 400) return std::nullopt;
  const std::size_t open = rest.find('(');
  // For "404 (404 Not Found)" the parenthesis is at 4 and the size is 19, so 13 characters from 5
  // on remain: "404 Not Found". Without a closing parenthesis at the end the bare number stands
  // in.
  if (open == std::string_view::npos || !rest.ends_with(')')) return std::to_string(code);
  return std::string(rest.substr(open + 1, rest.size() - open - 2));
}

std::string statusSentence(int code, const std::string& statusLine) {
  if (code == 404 || code == 410) return say(Msg::ProbeNotFound, {statusLine});
  if (code == 401 || code == 403) return say(Msg::ProbeForbidden, {statusLine});
  if (code >= 500) return say(Msg::ProbeServerError, {statusLine});
  return say(Msg::ProbeRefused, {statusLine});
}

}  // namespace

std::string readableProbeFailure(const Error& error) {
  const std::string& text = error.message();
  int code = 0;
  if (auto statusLine = answeredStatus(text, code)) return statusSentence(code, *statusLine);
  if (error.is(ErrorKind::DeadlineExceeded) ||
      mentions(text, {"time limit exceeded", "timeout", "timed out"})) {
    return say(Msg::ProbeNoAnswer);
  }
  if (mentions(text, {"this engine itself"})) return say(Msg::ProbeOwnAddress);
  if (error.is(ErrorKind::MalformedReply)) return say(Msg::ProbeUnreadable);
  if (error.is(ErrorKind::CertificateRejected)) {
    constexpr std::string_view kMarker = "certificate not trusted: ";
    const std::size_t at = text.find(kMarker);
    const std::string detail = at == std::string::npos ? text : text.substr(at + kMarker.size());
    return say(Msg::ProbeUntrustedCertificate, {detail});
  }
  if (mentions(text, {"stopped after"})) return say(Msg::ProbeTooManyRedirects);
  if (mentions(text, {"without a location", "cannot be followed"}))
    return say(Msg::ProbeBadRedirect);
  if (mentions(text, {"resolve"})) return say(Msg::ProbeUnknownHost);
  if (mentions(text, {"ssl", "tls", "certificate"})) return say(Msg::ProbeNoSecureConnection);
  if (mentions(text, {"malformed", "unexpected eof", "weird server reply", "received http/0.9",
                      "empty reply", "recv failure", "connection reset"})) {
    return say(Msg::ProbeUnreadable);
  }
  if (mentions(text, {"connect", "refused", "unreachable", "no route", "no connection"})) {
    return say(Msg::ProbeUnreachable);
  }
  return say(Msg::ProbeUnknown);
}

}  // namespace zephyn
