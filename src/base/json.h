#pragma once
// JSON as the system writes and reads it (nlohmann::ordered_json underneath).
// Writing: records keep their keys in field order; strings escape '<', '>', '&', U+2028 and
// U+2029; bytes that are not valid UTF-8 become U+FFFD. Reading: only the first JSON value of a
// text is read; members match their names without regard to letter case; unknown members are
// ignored; a member of the wrong type is a decoding failure.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zephyn {

using Json = nlohmann::ordered_json;
using StringMap = std::map<std::string, std::string>;

// Compact form, without a trailing line feed.
std::string encodeCompact(const Json& value);
// Indented by two spaces per level, without a trailing line feed (the form of files).
std::string encodeIndented(const Json& value);
// A JSON string as both forms write it, appended to `out`. Text that needs no escape is copied
// as it is, without building a JSON value (encoders of large texts write their strings here).
void appendJsonString(std::string& out, std::string_view text);

// The first JSON value of `text`; anything after it is not read. Empty or non-JSON text fails.
Result<Json> decodeFirstValue(std::string_view text);

// Reads the members of one JSON object into a record's fields:
//   JsonReader r(json);
//   r.read("url", req.url).read("headers", req.headers);
//   if (!r.ok()) ...
// A JSON null leaves the field unchanged; a value that is not an object fails the reader
// (null counts as an empty object).
class JsonReader {
 public:
  explicit JsonReader(const Json& value);

  bool ok() const { return ok_; }
  // The member named `key`: the exact name first, otherwise the first that matches without
  // regard to letter case; nullptr when absent.
  const Json* find(std::string_view key) const;

  JsonReader& read(std::string_view key, std::string& out);
  JsonReader& read(std::string_view key, std::int64_t& out);
  JsonReader& read(std::string_view key, bool& out);
  JsonReader& read(std::string_view key, std::optional<bool>& out);
  JsonReader& read(std::string_view key, std::vector<std::string>& out);
  // A JSON null resets the map to absent.
  JsonReader& read(std::string_view key, std::optional<StringMap>& out);

  // For nested records: calls `fn(const Json&)` with the member when present and not null;
  // `fn` returns false to fail the reader.
  template <class Fn>
  JsonReader& readWith(std::string_view key, Fn&& fn) {
    const Json* v = find(key);
    if (v != nullptr && !v->is_null() && !fn(*v)) ok_ = false;
    return *this;
  }

  void fail() { ok_ = false; }

 private:
  const Json* object_ = nullptr;
  bool ok_ = true;
};

}  // namespace zephyn
