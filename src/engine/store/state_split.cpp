#include "engine/store/state_split.h"

#include <cstring>

#include "base/parallel.h"

namespace zephyn {
namespace {

bool isStructural(char c) {
  return c == '"' || c == '{' || c == '}' || c == '[' || c == ']';
}

class Scanner {
 public:
  explicit Scanner(std::string_view text, std::size_t at = 0) : text_(text), pos_(at) {}
  std::size_t at() const { return pos_; }
  void moveTo(std::size_t at) { pos_ = at; }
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

// The list's entries from `from` (just after the '['): their texts and where the list ends
// (just after the ']'); null when it is not a list of values.
struct ListSplit {
  std::vector<std::string_view> entries;
  std::size_t end = 0;
};

// One stretch of a list: the values from `begin` on, until the value that would begin at `next`
// (not read), or to the list's end.
struct Stretch {
  bool ok = false;
  bool endsList = false;
  std::size_t end = 0;
  std::vector<std::string_view> entries;
};
Stretch scanStretch(std::string_view text, std::size_t begin, std::size_t next) {
  Stretch st;
  Scanner s(text, begin);
  for (;;) {
    s.skipSpace();
    const std::size_t at = s.at();
    if (at == next) break;
    if (at > next || !s.skipValue()) return st;
    st.entries.push_back(text.substr(at, s.at() - at));
    if (s.take(',')) continue;
    if (!s.take(']')) return st;
    st.endsList = true;
    break;
  }
  st.ok = true;
  st.end = s.at();
  return st;
}

std::optional<ListSplit> splitList(std::string_view text, std::size_t from, std::size_t apartFrom) {
  Scanner s(text, from);
  s.skipSpace();
  if (s.take(']')) return ListSplit{{}, s.at()};
  // A long list is cut where the engine's own layout starts an entry (a line feed and four
  // spaces before a brace; no string holds a line feed) and the stretches are scanned on several
  // threads. A cut is taken only if the stretch before it ends with a comma exactly there: the
  // first stretch begins at the list's first value, so each cut is then proven to begin a value
  // of the list itself. Anything else is scanned in one go.
  constexpr std::string_view kEntryStart = "\n    {";
  constexpr std::size_t kStretches = 8;
  std::vector<std::size_t> starts{s.at()};
  if (text.size() - s.at() >= apartFrom) {
    for (std::size_t k = 1; k < kStretches; ++k) {
      const std::size_t found =
          text.find(kEntryStart, s.at() + (text.size() - s.at()) * k / kStretches);
      if (found == std::string_view::npos) break;
      const std::size_t start = found + kEntryStart.size() - 1;
      if (start > starts.back()) starts.push_back(start);
    }
  }
  std::vector<Stretch> stretches(starts.size());
  // One stretch of the text per thread.
  forEachStretch(starts.size(), starts.size(), [&](std::size_t k, std::size_t, std::size_t) {
    const std::size_t next = k + 1 < starts.size() ? starts[k + 1] : std::string_view::npos;
    stretches[k] = scanStretch(text, starts[k], next);
  });
  ListSplit list;
  for (Stretch& st : stretches) {
    if (!st.ok) break;
    list.entries.insert(list.entries.end(), st.entries.begin(), st.entries.end());
    if (st.endsList) {
      list.end = st.end;
      return list;
    }
  }
  if (starts.size() == 1) return std::nullopt;
  // A cut that was not an entry of the list: the list in one go.
  Stretch whole = scanStretch(text, starts[0], std::string_view::npos);
  if (!whole.ok) return std::nullopt;
  return ListSplit{std::move(whole.entries), whole.end};
}

}  // namespace

std::optional<SplitState> splitStateText(std::string_view text, std::size_t apartFrom) {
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
      auto list = splitList(text, s.at(), apartFrom);
      if (!list) return std::nullopt;
      split.tasks = std::move(list->entries);
      listEnd = list->end;
      s.moveTo(listEnd);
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
