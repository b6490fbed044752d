#include "net/http_headers.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/strings.h"

namespace zephyn {

void HttpHeaders::set(std::string_view name, std::string_view value) {
  std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
  // The replacement goes to the end, wherever the old field stood.
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

Result<std::optional<std::int64_t>> declaredContentLength(const HttpHeaders& headers) {
  // Beyond 18 digits a length no longer fits, and no file is that large.
  constexpr std::size_t kMaxDigits = 18;
  if (headers.has("Transfer-Encoding")) return std::nullopt;
  std::optional<std::int64_t> length;
  for (const auto& [name, value] : headers.fields()) {
    if (!equalsIgnoreCase(name, "Content-Length")) continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = trimView(rest.substr(0, comma));
      const bool digits = !item.empty() && item.size() <= kMaxDigits &&
                          std::all_of(item.begin(), item.end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c));
                          });
      if (!digits) return failure(fmt::format("invalid Content-Length {}", quoted(value)));
      const std::int64_t n = *parseInt64(item);
      if (length && *length != n) {
        return failure(fmt::format("conflicting Content-Length values {} and {}", *length, n));
      }
      length = n;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return length;
}

}  // namespace zephyn
