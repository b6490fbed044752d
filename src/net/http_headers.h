#pragma once
// The header map of HTTP requests and replies, shared by the client and the local API server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zephyn {

// Header fields in order; names compare without regard to letter case.
class HttpHeaders {
 public:
  // Replaces every earlier field of the same name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  // The first value of `name`, or nullopt.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The body length a reply's "Content-Length" fields declare: nullopt when there is none, or
// when "Transfer-Encoding" frames the body instead. Every value must be plain decimal digits,
// and several values (repeated fields or a comma-separated list) must agree; otherwise the
// error says which value makes the reply unusable.
Result<std::optional<std::int64_t>> declaredContentLength(const HttpHeaders& headers);

}  // namespace zephyn
