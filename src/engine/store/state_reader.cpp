/*
 * Turns the text of one stored task into a record in a single forward pass, without building a
 * JSON tree. One cursor over the text is handed down through the object, array and value readers,
 * and each field is written as soon as its value is read. A refusal at any depth comes back as
 * false through every caller and ends the read, so no reader has to restore the cursor. The status
 * word and the headers are set aside during the pass and put into the record at its end, whatever
 * order the members came in.
 */
#include "engine/store/state_reader.h"

#include <cstdint>
#include <cstring>

#include "base/strings.h"
#include "engine/store/state_form.h"
#include "engine/task/task_log.h"

namespace zephyn::stateForm {
namespace {

// Well-formed UTF-8 as the general decoder accepts it: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool wellFormedUtf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = utf8SequenceLength(p, end);
    // A length of 0 marks a sequence that is not well formed; it must end the loop, since the
    // pointer would not move.
    if (length == 0) return false;
    p += length;
  }
  return true;
}

// Whole numbers of up to 18 digits always fit; longer ones are left to the general decoder.
constexpr int kPlainDigits = 18;
// Room made at once for a task's segments (more simply grow the list).
constexpr std::size_t kUsualSegments = 16;

// The cursor only moves forward and does not own the text, which must outlive this object and each
// view taken from it.
class Plain {
 public:
  explicit Plain(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool atEnd() {
    space();
    return p_ == end_;
  }
  bool take(char c) {
    space();
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }
  bool peekIs(char c) {
    space();
    return p_ != end_ && *p_ == static_cast<unsigned char>(c);
  }
  // A string without escapes or control characters.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const unsigned char* begin = p_;
    bool wide = false;
    for (; p_ != end_; ++p_) {
      const unsigned char c = *p_;
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      wide |= c >= 0x80;
    }
    if (p_ == end_) return false;
    // Only text with a byte of 0x80 or above needs the slower check; plain ASCII is well formed
    // already.
    if (wide && !wellFormedUtf8(begin, p_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(begin),
                           static_cast<std::size_t>(p_ - begin));
    ++p_;
    return true;
  }
  bool string(std::string& out) {
    std::string_view v;
    if (!string(v)) return false;
    out.assign(v);
    return true;
  }
  // Accepts an optional minus and 1 to 18 digits without a leading zero: "0" and "-25" pass, while
  // "-", "007" and a 19-digit number do not.
  bool number(std::int64_t& out) {
    space();
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    const unsigned char* begin = p_;
    std::int64_t value = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') value = value * 10 + (*p_++ - '0');
    const auto digits = p_ - begin;
    if (digits == 0 || digits > kPlainDigits || (digits > 1 && *begin == '0')) return false;
    // Without this, "12.5" would be taken as 12 and the cursor left on the point.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = negative ? -value : value;
    return true;
  }
  bool boolean(bool& out) {
    if (word("true")) {
      out = true;
      return true;
    }
    if (word("false")) {
      out = false;
      return true;
    }
    return false;
  }
  bool null() { return word("null"); }

  // The members of an object, each name once: `member(name)` reads the value after the colon
  // and gives the name's place among those it knows (at most 64), or -1.
  template <class Member>
  bool object(Member member) {
    // A comma must be followed by another name, so a trailing comma as in {"id":"a",} is refused
    // when the name is read.
    if (!take('{')) return false;
    if (take('}')) return true;
    std::uint64_t seen = 0;
    do {
      std::string_view name;
      if (!string(name) || !take(':')) return false;
      const int index = member(name);
      // Bit n of `seen` stands for the name at place n. The value of a repeated name has already
      // overwritten the first one by now, so the whole object has to be refused.
      if (index < 0 || (seen >> index & 1U) != 0) return false;
      seen |= std::uint64_t{1} << index;
    } while (take(','));
    return take('}');
  }
  template <class Item>
  bool array(Item item) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      if (!item()) return false;
    } while (take(','));
    return take(']');
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Moves past the word only on a full match, so another word or an opening brace can be tried
  // next. What follows is not looked at here: after "truex" the caller finds an x where it needs a
  // comma or a closing brace, and refuses.
  bool word(const char* w) {
    space();
    const std::size_t n = std::strlen(w);
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// Reads one member's value; gives its place in `names` or -1 (unknown or refused).
template <std::size_t N, class Read>
int memberOf(std::string_view name, const std::string_view (&names)[N], Read read) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return read(i) ? static_cast<int>(i) : -1;
  }
  return -1;
}

// Places here match the cases in `segment`: "end" is at 3, so case 3 fills `end`.
constexpr std::string_view kSegmentNames[] = {"id",       "start",  "current", "end",
                                              "speedBps", "status", "retries", "generation"};

bool segment(Plain& in, SegmentSnapshot& s) {
  std::string_view status;
  const bool read = in.object([&](std::string_view name) {
    return memberOf(name, kSegmentNames, [&](std::size_t i) {
      switch (i) {
        case 0:
          return in.number(s.id);
        case 1:
          return in.number(s.start);
        case 2:
          return in.number(s.current);
        case 3:
          return in.number(s.end);
        case 4:
          return in.number(s.speedBps);
        case 5:
          return in.string(status);
        case 6:
          return in.number(s.retries);
        default:
          return in.number(s.generation);
      }
    });
  });
  // A missing or unknown status word becomes Streaming instead of refusing the segment. `status`
  // is still a view into the text here.
  s.status = parseSegmentStatus(status).value_or(SegmentStatus::Streaming);
  return read;
}

constexpr std::string_view kLogNames[] = {"time", "level", "message"};

bool logEntry(Plain& in, LogEntry& e) {
  return in.object([&](std::string_view name) {
    return memberOf(name, kLogNames, [&](std::size_t i) {
      return in.string(i == 0 ? e.time : i == 1 ? e.level : e.message);
    });
  });
}

constexpr std::string_view kChecksumNames[] = {"sha256", "md5", "sha1", "verified"};

bool checksum(Plain& in, std::optional<ChecksumResult>& out) {
  // Null counts as read and leaves `out` as it was, which is empty for a fresh record.
  if (in.null()) return true;
  ChecksumResult c;
  const bool read = in.object([&](std::string_view name) {
    return memberOf(name, kChecksumNames, [&](std::size_t i) {
      if (i == 3) {
        bool v = false;
        if (!in.boolean(v)) return false;
        c.verified = v;
        return true;
      }
      return in.string(i == 0 ? c.sha256 : i == 1 ? c.md5 : c.sha1);
    });
  });
  // Set only after the whole object was read, so a refused one leaves no half-filled result.
  if (read) out = std::move(c);
  return read;
}

// Header names are free text with no table of places, so `object` cannot be used and the map
// itself detects a repeated name. Null gives no map, while {} gives an empty one.
bool headers(Plain& in, std::optional<StringMap>& out) {
  if (in.null()) {
    out.reset();
    return true;
  }
  StringMap map;
  if (!in.take('{')) return false;
  if (!in.take('}')) {
    do {
      std::string name, value;
      if (!in.string(name) || !in.take(':') || !in.string(value)) return false;
      if (!map.emplace(std::move(name), std::move(value)).second) return false;  // repeated
    } while (in.take(','));
    if (!in.take('}')) return false;
  }
  out = std::move(map);
  return true;
}

// The order is that of the cases in `taskMember`: "checksum" is at 14 and read by case 14, and
// "logs", the last at 26, falls to the default. `object` has room for places 0 to 63.
constexpr std::string_view kTaskNames[] = {
    "id",           "url",          "finalUrl",     "fileName",    "saveDir",      "targetPath",
    "partPath",     "category",     "totalSize",    "downloaded",  "acceptRanges", "maxConnections",
    "headers",      "expectedHash", "checksum",     "contentType", "server",       "etag",
    "lastModified", "status",       "errorMessage", "createdAt",   "completedAt",  "dynamicSplits",
    "peakSpeedBps", "segments",     "logs"};

bool taskMember(Plain& in, std::size_t i, PersistedTaskMeta& m, std::string_view& status,
                std::optional<StringMap>& headerMap) {
  switch (i) {
    case 0:
      return in.string(m.id);
    case 1:
      return in.string(m.url);
    case 2:
      return in.string(m.finalUrl);
    case 3:
      return in.string(m.fileName);
    case 4:
      return in.string(m.saveDir);
    case 5:
      return in.string(m.targetPath);
    case 6:
      return in.string(m.partPath);
    case 7:
      return in.string(m.category);
    case 8:
      return in.number(m.totalSize);
    case 9:
      return in.number(m.downloaded);
    case 10:
      return in.boolean(m.acceptRanges);
    case 11:
      return in.number(m.maxConnections);
    case 12:
      return headers(in, headerMap);
    case 13:
      return in.string(m.expectedHash);
    case 14:
      return checksum(in, m.checksum);
    case 15:
      return in.string(m.contentType);
    case 16:
      return in.string(m.server);
    case 17:
      return in.string(m.etag);
    case 18:
      return in.string(m.lastModified);
    case 19:
      return in.string(status);
    case 20:
      return in.string(m.errorMessage);
    case 21:
      return in.number(m.createdAt);
    case 22:
      return in.number(m.completedAt);
    case 23:
      return in.number(m.dynamicSplits);
    case 24:
      return in.number(m.peakSpeedBps);
    case 25:
      // Each element is added empty and then filled in place, which saves moving a finished one
      // into the list.
      m.segments.reserve(kUsualSegments);
      return in.array([&] {
        m.segments.emplace_back();
        return segment(in, m.segments.back());
      });
    default:
      m.logs.reserve(kMaxLogEntries);  // what the engine keeps of a log
      return in.array([&] {
        m.logs.emplace_back();
        return logEntry(in, m.logs.back());
      });
  }
}

}  // namespace

bool readPlainTask(std::string_view text, PersistedTaskMeta& out) {
  // Everything is read into a local record, so a refusal halfway through does not leave `out`
  // partly filled.
  Plain in(text);
  PersistedTaskMeta m;
  std::string_view status;
  std::optional<StringMap> headerMap;
  const bool read = in.object([&](std::string_view name) {
    return memberOf(name, kTaskNames,
                    [&](std::size_t i) { return taskMember(in, i, m, status, headerMap); });
  });
  // Whitespace may follow the closing brace; any other text there refuses the entry.
  if (!read || !in.atEnd()) return false;
  // Must run while `text` is alive, because `status` points into it.
  finishRead(m, status, std::move(headerMap));
  out = std::move(m);
  return true;
}

}  // namespace zephyn::stateForm
