#include "engine/store/packed_log.h"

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

std::uint32_t lengthAt(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, in.data() + at, sizeof v);
  return v;
}

constexpr std::size_t kHead = 12;

std::size_t entrySizeAt(const std::string& in, std::size_t at) {
  return kHead + lengthAt(in, at) + lengthAt(in, at + 4) + lengthAt(in, at + 8);
}

}  // namespace

PackedLog::PackedLog(const std::vector<LogEntry>& entries) {
  for (const LogEntry& e : entries) append(e);
}

void PackedLog::append(const LogEntry& e) {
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
  for (; count_ > count; --count_) at += entrySizeAt(bytes_, at);
  bytes_.erase(0, at);
}

std::vector<LogEntry> PackedLog::entries() const {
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

namespace {

// Raw deflate (the buffers never leave the process, so no header or checksum), with one stream
// of each kind per thread, reset between logs: a long history seals and opens ten thousand logs
// at a time, and setting a stream up costs more than a small log's deflating.
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;

class Streams {
 public:
  ~Streams() {
    if (deflating_) deflateEnd(&deflate_);
    if (inflating_) inflateEnd(&inflate_);
  }
  z_stream* deflater() {
    if (!deflating_) {
      deflating_ = deflateInit2(&deflate_, Z_BEST_SPEED, Z_DEFLATED, kRawWindowBits, kMemLevel,
                                Z_DEFAULT_STRATEGY) == Z_OK;
      return deflating_ ? &deflate_ : nullptr;
    }
    return deflateReset(&deflate_) == Z_OK ? &deflate_ : nullptr;
  }
  z_stream* inflater() {
    if (!inflating_) {
      inflating_ = inflateInit2(&inflate_, kRawWindowBits) == Z_OK;
      return inflating_ ? &inflate_ : nullptr;
    }
    return inflateReset(&inflate_) == Z_OK ? &inflate_ : nullptr;
  }

 private:
  z_stream deflate_{};
  z_stream inflate_{};
  bool deflating_ = false;
  bool inflating_ = false;
};

Streams& streams() {
  thread_local Streams kept;
  return kept;
}

}  // namespace

void PackedLog::seal() {
  if (sealed_ || bytes_.size() < kSealFrom) return;
  z_stream* z = streams().deflater();
  if (z == nullptr) return;  // kept as it is
  std::string deflated(deflateBound(z, static_cast<uLong>(bytes_.size())), '\0');
  z->next_in = reinterpret_cast<Bytef*>(bytes_.data());
  z->avail_in = static_cast<uInt>(bytes_.size());
  z->next_out = reinterpret_cast<Bytef*>(deflated.data());
  z->avail_out = static_cast<uInt>(deflated.size());
  if (deflate(z, Z_FINISH) != Z_STREAM_END) return;
  deflated.resize(deflated.size() - z->avail_out);
  deflated.shrink_to_fit();
  plainSize_ = bytes_.size();
  bytes_ = std::move(deflated);
  sealed_ = true;
}

std::string PackedLog::plain() const {
  std::string out(plainSize_, '\0');
  z_stream* z = streams().inflater();
  if (z == nullptr) return {};
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes_.data()));
  z->avail_in = static_cast<uInt>(bytes_.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  if (inflate(z, Z_FINISH) != Z_STREAM_END || z->avail_out != 0) {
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
