#pragma once
// The libcurl edge of the HTTP client: a pool of handles, each keeping its own idle
// connection, and one request/reply exchange driven on the caller's thread. One exchange
// holds one handle, so parallel requests always travel over separate connections (never
// multiplexed onto one HTTP/2 connection).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "net/http_client.h"
#include "net/redirect_policy.h"

namespace zephyn::curl {

// libcurl waits in real time: these deadlines bound what a server may cost.
using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

struct PoolLimits {
  std::size_t idleTotal = 256;
  std::size_t idlePerOrigin = 64;
  std::chrono::seconds idleTimeout{90};
};

// An easy handle with a multi handle of its own; the multi handle's cache keeps the
// connection alive between exchanges.
struct Slot {
  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;  // where its kept connection leads
  SteadyClock::time_point idleSince;
  std::string overflow;  // body bytes that did not fit the reader's buffer (bounded); capacity kept
  char error[CURL_ERROR_SIZE] = {};
  curl_socket_t socket = CURL_SOCKET_BAD;  // of its connection while one is open
  int lowWater = 1;                        // the socket's SO_RCVLOWAT
};

class SlotPool {
 public:
  explicit SlotPool(PoolLimits limits);
  ~SlotPool();
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // An idle slot whose connection leads to `origin` when there is one, else a fresh slot.
  std::unique_ptr<Slot> acquire(const std::string& origin);
  void release(std::unique_ptr<Slot> slot);
  // Slots acquired and not yet released.
  std::size_t busy() const { return busy_.load(std::memory_order_relaxed); }
  // DNS answers and TLS sessions shared by every slot.
  CURLSH* share() const { return share_; }

 private:
  void lock(curl_lock_data data);
  void unlock(curl_lock_data data);
  std::vector<std::unique_ptr<Slot>> takeExpiredLocked(SteadyClock::time_point now);

  PoolLimits limits_;
  CURLSH* share_ = nullptr;
  std::mutex shareLocks_[CURL_LOCK_DATA_LAST];
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> idle_;  // oldest first
  std::atomic<std::size_t> busy_{0};
};

struct ExchangeSetup {
  const HopRequest* request = nullptr;
  std::string proxy;  // empty: direct
  bool ipv4Only = true;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds headerTimeout{15000};  // from the request's sending to its headers
  // A connection, new or reused, whose peer is a loopback or unspecified address on this port
  // is given up before the request is sent; 0: any peer.
  int refusedLocalPort = 0;
  const TlsTrust* trust = nullptr;  // null: the library's defaults
};

// What a wait for the transfer ended with.
enum class Outcome { Ready, Ended, Cancelled, TimedOut, HeaderTimeout };

class Exchange {
 public:
  Exchange(std::shared_ptr<SlotPool> pool, std::string origin);
  // Reads the short rest of an unfinished body so that the connection stays usable, then
  // gives the handle back to the pool.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void begin(const ExchangeSetup& setup, std::stop_token stop);
  // Drives the transfer until the reply's headers are complete (Ready) or it ends.
  Outcome awaitHeaders(Deadline deadline);
  // Fills the buffer that `buffer` gives, asked for once the first byte is at hand, as far as
  // the bytes at hand allow; waits only while it has none.
  Outcome read(const HttpResponse::BufferSource& buffer, Deadline deadline, std::size_t& bytes);
  // Reads and drops up to `limit` body bytes for at most `budget`, so that the connection can
  // be reused.
  void discardBody(std::size_t limit, std::chrono::milliseconds budget);

  int status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const HttpHeaders& headers() const { return headers_; }
  std::int64_t contentLength() const;
  // Bytes that have reached this machine and wait to be read: held here and in the socket
  // (for a plain connection; TLS records count as their size on the wire).
  std::int64_t buffered() const;
  bool requestSent() const { return requestSent_; }
  // After Ended: the transfer's result, and what it means in words.
  CURLcode result() const { return result_; }
  // After Ended: the peer's certificate was not accepted.
  bool certificateRejected() const;
  std::string failureText() const;
  // After Ended: what a failed body says about the reply's framing.
  ErrorKind bodyFailureKind() const;
  // After Ended before the reply's head: whether the connection broke on the way.
  ErrorKind headFailureKind() const;
  // After Ended: the peer ("127.0.0.1:17890") when the connection was given up for leading to
  // the refused local port.
  const std::optional<std::string>& refusedPeer() const { return refusedPeer_; }
  bool bodyComplete() const { return ended_ && result_ == CURLE_OK && overflowLeft() == 0; }

 private:
  struct Waker {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onPrerequest(void* self, char* peerIp, char*, int peerPort, int);
  void headerLine(std::string_view line);
  std::size_t body(const char* data, std::size_t n);  // bytes taken, or CURL_WRITEFUNC_PAUSE
  void resume();                                      // continues a transfer that body() paused

  template <class Ready>
  Outcome drive(Ready ready, Deadline deadline, int lowWater = 1);
  bool performOnce();  // true when it moved body bytes
  // How many bytes a wait for body bytes lets gather on the socket before it wakes.
  int bodyLowWater() const;
  void setLowWater(int bytes);
  std::size_t overflowLeft() const { return slot_->overflow.size() - overflowPos_; }
  std::size_t takeOverflow(std::span<char> buffer);
  void takeSink();

  std::shared_ptr<SlotPool> pool_;
  std::unique_ptr<Slot> slot_;
  curl_slist* headerList_ = nullptr;
  long receiveSize_ = 0;  // curl's receive buffer for this exchange
  std::string body_;      // the request body, alive while curl sends it
  bool added_ = false;
  std::stop_token stop_;
  std::optional<std::stop_callback<Waker>> waker_;

  std::chrono::milliseconds headerTimeout_{0};
  int refusedLocalPort_ = 0;
  std::optional<std::string> refusedPeer_;
  Deadline headerDeadline_;
  bool requestSent_ = false;
  bool headersDone_ = false;
  int status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> fields_;  // of the head being read
  HttpHeaders headers_;                                      // of the final head

  // Where body bytes go during the current read: the reader's buffer, taken from the source
  // when the first byte comes.
  const HttpResponse::BufferSource* source_ = nullptr;
  char* sink_ = nullptr;
  std::size_t sinkRoom_ = 0;
  std::size_t sinkFilled_ = 0;
  std::size_t overflowPos_ = 0;
  bool discarding_ = false;
  bool paused_ = false;    // body() refused bytes until the reader has taken the held ones
  std::size_t moved_ = 0;  // body bytes seen, in all

  bool ended_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace zephyn::curl
