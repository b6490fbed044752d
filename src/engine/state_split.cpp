#include "engine/state_split.h"

#include <cstring>

namespace zephyn {
namespace {

bool isStructural(char c) {
  return c == '"' || c == '{' || c == '}' || c == '[' || c == ']';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  std::size_t at() const { return pos_; }
  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  void skipSpace() {
    while (!done() && (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t')) {
      ++pos_;
    }
  }
  bool take(char c) {
    skipSpace();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // A string at the current place; its raw contents, and whether it held an escape.
  bool string(std::string_view* contents, bool* escaped) {
    if (peek() != '"') return false;
    const std::size_t begin = ++pos_;
    for (;;) {
      const void* found = std::memchr(text_.data() + pos_, '"', text_.size() - pos_);
      if (found == nullptr) {
        pos_ = text_.size();
        return false;
      }
      pos_ = static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
      // Escaped when an odd number of backslashes stands right before it.
      std::size_t slashes = 0;
      while (pos_ - slashes > begin && text_[pos_ - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
      ++pos_;
    }
    const std::string_view inside = text_.substr(begin, pos_ - begin);
    if (contents) *contents = inside;
    if (escaped) *escaped = inside.find('\\') != std::string_view::npos;
    ++pos_;
    return true;
  }
  // Passes over one value without judging it (the decoder does that later).
  bool skipValue() {
    skipSpace();
    const char c = peek();
    if (c == '"') return string(nullptr, nullptr);
    if (c == '{' || c == '[') {
      int depth = 0;
      for (;;) {
        while (pos_ < text_.size() && !isStructural(text_[pos_])) ++pos_;
        if (pos_ >= text_.size()) return false;
        const char d = text_[pos_];
        if (d == '"') {
          if (!string(nullptr, nullptr)) return false;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if (--depth == 0) {
          return true;
        }
      }
    }
    const std::size_t begin = pos_;
    while (!done() && peek() != ',' && peek() != '}' && peek() != ']' && peek() != ' ' &&
           peek() != '\n' && peek() != '\r' && peek() != '\t') {
      ++pos_;
    }
    return pos_ > begin;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<SplitState> splitStateText(std::string_view text) {
  Scanner s(text);
  if (!s.take('{')) return std::nullopt;
  SplitState split;
  std::size_t listBegin = 0, listEnd = 0;
  bool found = false;
  bool first = true;
  for (;;) {
    s.skipSpace();
    if (s.peek() == '}' && first) {
      s.take('}');
      break;
    }
    std::string_view key;
    bool escaped = false;
    if (!s.string(&key, &escaped) || escaped || !s.take(':')) return std::nullopt;
    s.skipSpace();
    if (key == "tasks") {
      if (found || s.peek() != '[') return std::nullopt;
      found = true;
      listBegin = s.at();
      s.take('[');
      s.skipSpace();
      if (s.peek() == ']') {
        s.take(']');
      } else {
        for (;;) {
          s.skipSpace();
          const std::size_t begin = s.at();
          if (!s.skipValue()) return std::nullopt;
          split.tasks.push_back(text.substr(begin, s.at() - begin));
          if (s.take(',')) continue;
          if (s.take(']')) break;
          return std::nullopt;
        }
      }
      listEnd = s.at();
    } else if (!s.skipValue()) {
      return std::nullopt;
    }
    first = false;
    if (s.take(',')) continue;
    if (s.take('}')) break;
    return std::nullopt;
  }
  if (!found) return std::nullopt;
  split.rest.reserve(s.at() - (listEnd - listBegin) + 2);
  split.rest.append(text.substr(0, listBegin));
  split.rest.append("[]");
  split.rest.append(text.substr(listEnd, s.at() - listEnd));
  return split;
}

}  // namespace zephyn
