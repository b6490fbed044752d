#pragma once
// The "Content-Disposition" header: a disposition type and its parameters, with RFC 2231 /
// RFC 5987 extended values ("filename*=UTF-8''na%C3%AFve.txt") and continuations decoded.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zephyn {

struct ContentDisposition {
  std::string type;                           // lower case: "attachment", "inline", ...
  std::map<std::string, std::string> params;  // names in lower case, values decoded
};

// nullopt when the header does not follow the parameter syntax. A decodable extended value
// replaces the plain value of the same name; one that cannot be decoded leaves the plain value.
std::optional<ContentDisposition> parseContentDisposition(std::string_view header);

}  // namespace zephyn
