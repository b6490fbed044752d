#include "engine/packed_log.h"

#include <zlib.h>

#include <cstring>

namespace zephyn {
namespace {

// Too small to be worth deflating.
constexpr std::size_t kSealFrom = 256;

void putLength(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  char b[4];
  std::memcpy(b, &v, sizeof b);
  out.append(b, sizeof b);
}

// Copied out byte by byte because entries have arbitrary lengths, so `at` need not be aligned for
// a 32-bit read.
std::uint32_t lengthAt(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, in.data() + at, sizeof v);
  return v;
}

// Three lengths of four bytes each: an entry with texts of 8, 4 and 20 bytes takes 12 + 32 = 44.
constexpr std::size_t kHead = 12;

std::size_t entrySizeAt(const std::string& in, std::size_t at) {
  return kHead + lengthAt(in, at) + lengthAt(in, at + 4) + lengthAt(in, at + 8);
}

}  // namespace

PackedLog::PackedLog(const std::vector<LogEntry>& entries) {
  for (const LogEntry& e : entries) append(e);
}

void PackedLog::append(const LogEntry& e) {
  // Plain bytes added behind deflated ones would be unreadable, so the log is opened first.
  unseal();
  putLength(bytes_, e.time.size());
  putLength(bytes_, e.level.size());
  putLength(bytes_, e.message.size());
  bytes_ += e.time;
  bytes_ += e.level;
  bytes_ += e.message;
  ++count_;
}

void PackedLog::keepNewest(std::size_t count) {
  if (count_ <= count) return;
  unseal();
  std::size_t at = 0;
  // Walks over the oldest entries and erases them in one go: with 5 entries and a `count` of 3,
  // `at` ends behind the second.
  for (; count_ > count; --count_) at += entrySizeAt(bytes_, at);
  bytes_.erase(0, at);
}

std::vector<LogEntry> PackedLog::entries() const {
  // The log stays sealed; when it is not, `in` refers to the bytes directly and nothing is copied.
  const std::string packed = sealed_ ? plain() : std::string();
  const std::string& in = sealed_ ? packed : bytes_;
  std::vector<LogEntry> out;
  out.reserve(count_);
  for (std::size_t at = 0; at + kHead <= in.size();) {
    const std::size_t t = lengthAt(in, at), l = lengthAt(in, at + 4), m = lengthAt(in, at + 8);
    at += kHead;
    out.push_back(LogEntry{in.substr(at, t), in.substr(at + t, l), in.substr(at + t + l, m)});
    at += t + l + m;
  }
  return out;
}

void PackedLog::seal() {
  if (sealed_ || bytes_.size() < kSealFrom) return;
  uLongf size = compressBound(static_cast<uLong>(bytes_.size()));
  std::string deflated(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(deflated.data()), &size,
                reinterpret_cast<const Bytef*>(bytes_.data()), static_cast<uLong>(bytes_.size()),
                Z_BEST_SPEED) != Z_OK) {
    return;  // kept as it is
  }
  deflated.resize(size);
  deflated.shrink_to_fit();
  plainSize_ = bytes_.size();
  bytes_ = std::move(deflated);
  sealed_ = true;
}

std::string PackedLog::plain() const {
  std::string out(plainSize_, '\0');
  uLongf size = static_cast<uLongf>(plainSize_);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                 reinterpret_cast<const Bytef*>(bytes_.data()),
                 static_cast<uLong>(bytes_.size())) != Z_OK ||
      size != plainSize_) {
    return {};  // cannot happen with a buffer this class deflated
  }
  return out;
}

void PackedLog::unseal() {
  if (!sealed_) return;
  bytes_ = plain();
  sealed_ = false;
}

}  // namespace zephyn
