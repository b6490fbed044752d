/*
 * Keeps header fields in a vector in the order they were added; lookups scan it from the front, so
 * a repeated name yields its earliest value.
 */
#include "net/http_headers.h"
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

}  // namespace zephyn
