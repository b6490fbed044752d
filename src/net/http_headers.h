#pragma once
// The header map of HTTP requests and replies, shared by the client and the local API server.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace zephyn
