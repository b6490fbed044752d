/*
 * Turns JSON values into text, text into JSON values, and the members of a JSON object into typed
 * fields. Both encoders dump the value through the library and then run one escaping pass over the
 * result; the string writer skips both when the text needs no escape. On the reading side, a
 * decoded value is handed to a reader that keeps only a pointer to it, so the value must outlive
 * the reader. Reads chain, and a mismatch clears a flag that no later read sets again, so one
 * check of ok() after the last read covers them together.
 */
#include "base/json.h"

#include <sstream>

#include "base/strings.h"

namespace zephyn {
namespace {

// Escapes that keep JSON safe inside HTML and JavaScript sources. These characters can only
// occur inside strings of the encoded text, so a pass over the whole text is exact.
std::string escapeForHtml(std::string text) {
  // 0xE2 is the first UTF-8 byte of U+2028 (E2 80 A8) and U+2029 (E2 80 A9).
  constexpr std::string_view kSpecial = "<>&\xE2";
  size_t pos = text.find_first_of(kSpecial);
  if (pos == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 64);
  size_t copied = 0;
  for (; pos != std::string::npos; pos = text.find_first_of(kSpecial, pos + 1)) {
    const char c = text[pos];
    const char* escape = nullptr;
    size_t length = 1;
    if (c == '<') {
      escape = "\\u003c";
    } else if (c == '>') {
      escape = "\\u003e";
    } else if (c == '&') {
      escape = "\\u0026";
    } else if (pos + 2 < text.size() && text[pos + 1] == '\x80' &&
               (text[pos + 2] == '\xA8' || text[pos + 2] == '\xA9')) {
      escape = text[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      length = 3;
    }
    // The euro sign (E2 82 AC) lands here; `copied` stays put, so its bytes go out with the next
    // stretch.
    if (escape == nullptr) continue;  // another character that starts with the same byte
    // For "a<b" this appends "a", then the escape, and sets `copied` to 2; the final append adds
    // "b".
    out.append(text, copied, pos - copied);
    out.append(escape);
    copied = pos + length;
    // Moves to the last byte replaced, since the loop resumes its search at pos + 1.
    pos += length - 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF) in which no byte
// needs an escape; U+2028 and U+2029, which do, start with 0xE2, and any 0xE2 is left to the
// general encoder.
bool copiesAsItIs(std::string_view s) {
  // Unsigned bytes are needed: where char is signed, 0xE2 would be negative and pass for ASCII.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        return false;
      }
      ++p;
      continue;
    }
    if (c == 0xE2) return false;
    const std::size_t length = utf8SequenceLength(p, end);
    // Ill-formed bytes go to the general encoder, which replaces them with U+FFFD.
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  if (!copiesAsItIs(text)) {
    out += encodeCompact(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string encodeCompact(const Json& value) {
  // -1 keeps everything on one line, false leaves non-ASCII text as UTF-8, and `replace` stops
  // invalid UTF-8 from raising an exception.
  return escapeForHtml(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string encodeIndented(const Json& value) {
  return escapeForHtml(value.dump(2, ' ', false, Json::error_handler_t::replace));
}

Result<Json> decodeFirstValue(std::string_view text) {
  // Blank text gets this fixed message instead of the parser's own.
  if (isBlank(text)) return failure("EOF");
  try {
    // Stream extraction parses non-strictly: it stops after the first complete value.
    std::istringstream in{std::string(text)};
    Json value;
    in >> value;
    return value;
  } catch (const Json::exception& e) {
    return failure(e.what());
  }
}

// After null or a wrong type `object_` stays null, so each find misses and the fields keep their
// values; only the wrong type clears ok_.
JsonReader::JsonReader(const Json& value) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    ok_ = false;
  }
}

const Json* JsonReader::find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  auto exact = object_->find(key);
  if (exact != object_->end()) return &*exact;
  // The ordered object is walked in insertion order, so of "URL" and "Url" the earlier one answers
  // for "url".
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (equalsIgnoreCase(it.key(), key)) return &it.value();
  }
  return nullptr;
}

JsonReader& JsonReader::read(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    ok_ = false;
  } else {
    out = v->get<std::string>();
  }
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, std::int64_t& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  // Holds for signed and unsigned integers; 5.0 is stored as a floating-point number and fails.
  if (v->is_number_integer()) {
    // Assigned before the range check, so the field counts only while ok() holds:
    // 9223372036854775808 fails the reader yet has already changed the field.
    out = v->get<std::int64_t>();
    // An unsigned value beyond the signed range does not fit.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX) ok_ = false;
  } else {
    ok_ = false;
  }
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    ok_ = false;
  } else {
    out = v->get<bool>();
  }
  return *this;
}

// An absent or null member leaves the optional as it was, so a caller starting from nullopt can
// tell "not given" from an explicit false.
JsonReader& JsonReader::read(std::string_view key, std::optional<bool>& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    ok_ = false;
  } else {
    out = v->get<bool>();
  }
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, std::vector<std::string>& out) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_array()) {
    ok_ = false;
    return *this;
  }
  // Collected aside, so a bad item leaves `out` untouched.
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (item.is_null()) {
      // A null item becomes an empty string and keeps its place: ["a", null] gives two items.
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      ok_ = false;
      return *this;
    }
  }
  out = std::move(items);
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, std::optional<StringMap>& out) {
  const Json* v = find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  if (!v->is_object()) {
    ok_ = false;
    return *this;
  }
  // Starts from the entries already present, so the member is merged in: {"a":"1"} followed by
  // {"b":"2"} holds both, and a repeated key takes the newer value.
  StringMap map = out.value_or(StringMap{});
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      map[it.key()] = "";
    } else if (it.value().is_string()) {
      map[it.key()] = it.value().get<std::string>();
    } else {
      // The entries merged so far are dropped with the local copy.
      ok_ = false;
      return *this;
    }
  }
  out = std::move(map);
  return *this;
}

}  // namespace zephyn
