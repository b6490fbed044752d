#include "net/curl_exchange.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace zephyn::curl {
namespace {

// curl's receive size. While few exchanges run, one receive fills a reader's whole 128 KiB
// buffer, at a quarter of the system calls and wake-ups per byte of 32 KiB receives. Beyond
// that many, readers soon get 64 KiB buffers, and small receives keep what hundreds of
// connections hold small. Either way a buffer takes whole receives without splitting one.
constexpr long kRoomyReceive = 128 * 1024;
constexpr long kCrowdedReceive = 32 * 1024;
constexpr std::size_t kRoomyExchanges = 32;
// A large socket buffer lets a reader that is busy elsewhere find many receives' worth at once,
// which costs far fewer wake-ups and packets per byte than the small window the system would
// start with on a short path.
constexpr int kSocketReceiveBuffer = 4 * 1024 * 1024;
constexpr long kKeepAliveSeconds = 30;
constexpr long kExpectContinueMs = 1000;
constexpr long kMaxIdleAgeSeconds = 90;
constexpr std::chrono::milliseconds kMaxPoll{1000};
// A reply that trickles in (a capped server, a long lossy path) would wake its reader for every
// few kilobytes. The reader sleeps instead until this much has gathered on the socket, or for
// the batch wait at most, so no byte waits longer than that for what may never come.
constexpr int kWakeBatch = 64 * 1024;
constexpr std::chrono::milliseconds kBatchWait{100};
// What a closing reply may still read so that its connection stays usable, and how long it
// waits for a short rest of its body (the one byte of a probe often follows the headers).
constexpr std::size_t kDrainOnClose = 64 * 1024;
constexpr std::chrono::milliseconds kShortRestWait{100};

int onSocketOptions(void* slot, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // Refusals only cost speed.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer,
                       sizeof kSocketReceiveBuffer);
    static_cast<Slot*>(slot)->socket = fd;
    static_cast<Slot*>(slot)->lowWater = 1;
  }
  return CURL_SOCKOPT_OK;
}

int onCloseSocket(void* slot, curl_socket_t fd) {
  auto* s = static_cast<Slot*>(slot);
  if (s->socket == fd) s->socket = CURL_SOCKET_BAD;
  return ::close(fd);
}

curl_slist* buildHeaderList(const HopRequest& request) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& [name, value] : request.headers.fields()) {
    // curl drops "Name:" with a blank value; "Name;" sends it empty, which is what a blank
    // value means on the wire (surrounding white space is not part of a field value).
    append(isBlank(value) ? name + ";" : name + ": " + value);
  }
  // Keep curl's own defaults out: the caller's headers are the whole request.
  if (!request.headers.has("Accept")) append("Accept:");
  if (!request.body.empty() && !request.headers.has("Content-Type")) append("Content-Type:");
  return list;
}

}  // namespace

Exchange::Exchange(std::shared_ptr<SlotPool> pool, std::string origin)
    : pool_(std::move(pool)), slot_(pool_->acquire(origin)) {
  slot_->origin = std::move(origin);
  slot_->overflow.clear();
  slot_->error[0] = '\0';
}

Exchange::~Exchange() {
  waker_.reset();
  if (added_) {
    // A long rest is not worth reading: the connection closes, and the server stops sending.
    if (!ended_ && headersDone_) {
      std::int64_t length = contentLength();
      if (length >= 0 &&
          length - static_cast<std::int64_t>(moved_) <= static_cast<std::int64_t>(kDrainOnClose)) {
        discardBody(kDrainOnClose, kShortRestWait);
      }
    }
    curl_multi_remove_handle(slot_->multi, slot_->easy);
  }
  curl_slist_free_all(headerList_);
  slot_->overflow.clear();
  pool_->release(std::move(slot_));
}

void Exchange::begin(const ExchangeSetup& setup, std::stop_token stop) {
  const HopRequest& request = *setup.request;
  CURL* e = slot_->easy;
  curl_easy_reset(e);
  headerList_ = buildHeaderList(request);
  headerTimeout_ = setup.headerTimeout;
  refusedLocalPort_ = setup.refusedLocalPort;

  curl_easy_setopt(e, CURLOPT_URL, request.url.text.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed a level up
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, pool_->share());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot_->error);

  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST") {
      body_ = request.body;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    }
  }

  curl_easy_setopt(e, CURLOPT_PROXY, setup.proxy.c_str());  // "" means direct
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");                 // the choice is made above
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(e, CURLOPT_IPRESOLVE,
                   setup.ipv4Only ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_WHATEVER);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSocketOptions);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, slot_.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, slot_.get());
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kMaxIdleAgeSeconds);

  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  curl_easy_setopt(e, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (setup.trust != nullptr) {
    if (!setup.trust->caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, setup.trust->caFile.c_str());
    }
    if (!setup.trust->caDir.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, setup.trust->caDir.c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // bodies as sent
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  receiveSize_ = pool_->busy() <= kRoomyExchanges ? kRoomyReceive : kCrowdedReceive;
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveSize_);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::onPrerequest);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

  curl_multi_add_handle(slot_->multi, e);
  added_ = true;
  stop_ = std::move(stop);
  waker_.emplace(stop_, Waker{slot_->multi});
}

std::int64_t Exchange::contentLength() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(slot_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return -1;
  }
  return length < 0 ? -1 : static_cast<std::int64_t>(length);
}

std::int64_t Exchange::buffered() const {
  std::int64_t held = static_cast<std::int64_t>(overflowLeft());
  int queued = 0;
  if (!ended_ && slot_->socket != CURL_SOCKET_BAD &&
      ::ioctl(slot_->socket, FIONREAD, &queued) == 0 && queued > 0) {
    held += queued;
  }
  return held;
}

bool Exchange::certificateRejected() const {
  switch (result_) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

std::string Exchange::failureText() const {
  if (result_ == CURLE_PARTIAL_FILE) return "unexpected EOF";
  if (slot_->error[0] != '\0') return slot_->error;
  return curl_easy_strerror(result_);
}

ErrorKind Exchange::bodyFailureKind() const {
  if (result_ == CURLE_PARTIAL_FILE) return ErrorKind::ReplyCut;
  // curl names a broken chunk size line only in its words.
  if (result_ == CURLE_RECV_ERROR &&
      std::string_view(slot_->error).find("chunked-encoding") != std::string_view::npos) {
    return ErrorKind::MalformedReply;
  }
  return ErrorKind::Generic;
}

ErrorKind Exchange::headFailureKind() const {
  switch (result_) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return ErrorKind::ConnectionLost;
    default:
      return ErrorKind::Generic;
  }
}

// ---- callbacks ----

size_t Exchange::onHeader(char* data, size_t size, size_t count, void* self) {
  static_cast<Exchange*>(self)->headerLine(std::string_view(data, size * count));
  return size * count;
}

size_t Exchange::onBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<Exchange*>(self)->body(data, size * count);
}

int Exchange::onPrerequest(void* self, char* peerIp, char*, int peerPort, int) {
  auto* ex = static_cast<Exchange*>(self);
  // The address check before sending cannot see where a name resolves or a proxy leads; the
  // connection's own peer can.
  if (ex->refusedLocalPort_ != 0 && peerPort == ex->refusedLocalPort_ && peerIp != nullptr &&
      isLocalHost(peerIp)) {
    const std::string_view ip(peerIp);
    ex->refusedPeer_ = ip.find(':') == std::string_view::npos
                           ? fmt::format("{}:{}", ip, peerPort)
                           : fmt::format("[{}]:{}", ip, peerPort);
    return CURL_PREREQFUNC_ABORT;
  }
  ex->requestSent_ = true;
  ex->headerDeadline_ = SteadyClock::now() + ex->headerTimeout_;
  return CURL_PREREQFUNC_OK;
}

void Exchange::headerLine(std::string_view line) {
  if (headersDone_) return;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new reply head: an interim 1xx reply may come first.
    fields_.clear();
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    status_ = static_cast<int>(parseInt64(rest.substr(0, 3)).value_or(0));
    reason_ = rest.size() > 3 ? trim(rest.substr(3)) : "";
    return;
  }
  std::string_view content = trimView(line);
  if (content.empty()) {
    if (status_ >= 200) {
      headersDone_ = true;
      headerDeadline_.reset();
      for (auto& [k, v] : fields_) headers_.add(k, v);
      fields_.clear();
    }
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !fields_.empty()) {
    fields_.back().second += " " + std::string(content);  // obsolete line folding
    return;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return;
  fields_.emplace_back(canonicalHeaderKey(trimView(content.substr(0, colon))),
                       trim(content.substr(colon + 1)));
}

std::size_t Exchange::body(const char* data, std::size_t n) {
  if (discarding_) {
    moved_ += n;
    return n;
  }
  if (sink_ == nullptr && source_ != nullptr && overflowLeft() == 0) takeSink();
  const std::size_t room = (sink_ != nullptr && overflowLeft() == 0) ? sinkRoom_ - sinkFilled_ : 0;
  // One perform can bring megabytes on a fast connection: beyond one receive held for the
  // reader the transfer pauses, and curl hands the bytes over again once it is resumed. So a
  // reply holds little more than the reader asked for, and one whose reader stops early has
  // taken no more from its socket.
  if (n > room && overflowLeft() > 0) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  moved_ += n;
  const std::size_t take = std::min(n, room);
  if (take > 0) {
    std::memcpy(sink_ + sinkFilled_, data, take);
    sinkFilled_ += take;
  }
  if (take < n) slot_->overflow.append(data + take, n - take);
  return n;
}

void Exchange::resume() {
  if (!paused_) return;
  paused_ = false;
  curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
}

// ---- driving ----

bool Exchange::performOnce() {
  std::size_t before = moved_;
  int running = 0;
  curl_multi_perform(slot_->multi, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      ended_ = true;
      result_ = msg->data.result;
      headerDeadline_.reset();
    }
  }
  return moved_ != before;
}

int Exchange::bodyLowWater() const {
  // Only where the rest of the body bounds what must still come: HTTP/2's flow control could
  // make the server wait for the reader instead.
  long version = 0;
  if (!headersDone_ ||
      curl_easy_getinfo(slot_->easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1)) {
    return 1;
  }
  const std::int64_t left = contentLength() - static_cast<std::int64_t>(moved_);
  return static_cast<int>(std::clamp<std::int64_t>(left, 1, kWakeBatch));
}

void Exchange::setLowWater(int bytes) {
  if (slot_->socket == CURL_SOCKET_BAD || slot_->lowWater == bytes) return;
  // A refusal only costs wake-ups.
  if (::setsockopt(slot_->socket, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) {
    slot_->lowWater = bytes;
  }
}

template <class Ready>
Outcome Exchange::drive(Ready ready, Deadline deadline, int lowWater) {
  for (;;) {
    if (stop_.stop_requested()) return Outcome::Cancelled;
    performOnce();
    if (ready()) return Outcome::Ready;
    if (ended_) return Outcome::Ended;
    auto now = SteadyClock::now();
    if (deadline && now >= *deadline) return Outcome::TimedOut;
    if (headerDeadline_ && now >= *headerDeadline_) return Outcome::HeaderTimeout;
    auto wait = kMaxPoll;
    for (const auto& limit : {deadline, headerDeadline_}) {
      if (limit) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*limit - now));
      }
    }
    setLowWater(lowWater);
    if (slot_->lowWater > 1) wait = std::min(wait, kBatchWait);
    int woken = 0;
    curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(wait.count()), &woken);
    // curl looks at the socket itself before it reads, and a socket holding less than the mark
    // does not look readable: after a wait that ran out, whatever is there must be.
    if (woken == 0) setLowWater(1);
  }
}

Outcome Exchange::awaitHeaders(Deadline deadline) {
  setLowWater(1);  // a reused connection may still carry the mark of its last body
  return drive([this] { return headersDone_; }, deadline);
}

std::size_t Exchange::takeOverflow(std::span<char> buffer) {
  std::size_t n = std::min(buffer.size(), overflowLeft());
  std::memcpy(buffer.data(), slot_->overflow.data() + overflowPos_, n);
  overflowPos_ += n;
  if (overflowLeft() == 0) {
    slot_->overflow.clear();
    overflowPos_ = 0;
  }
  return n;
}

void Exchange::takeSink() {
  const std::span<char> buffer = (*source_)();
  sink_ = buffer.data();
  sinkRoom_ = buffer.size();
  sinkFilled_ = 0;
}

Outcome Exchange::read(const HttpResponse::BufferSource& buffer, Deadline deadline,
                       std::size_t& bytes) {
  source_ = &buffer;
  if (overflowLeft() > 0) {
    takeSink();
    sinkFilled_ = takeOverflow({sink_, sinkRoom_});
  }
  const auto finish = [&](Outcome outcome) {
    bytes = sinkFilled_;
    source_ = nullptr;
    sink_ = nullptr;
    sinkRoom_ = sinkFilled_ = 0;
    if (outcome == Outcome::Ready && ended_ && overflowLeft() == 0) return Outcome::Ended;
    return outcome;
  };
  if (sink_ != nullptr && (sinkFilled_ == sinkRoom_ || ended_)) return finish(Outcome::Ready);
  if (ended_) return finish(Outcome::Ended);
  if (stop_.stop_requested()) return finish(Outcome::Cancelled);
  resume();  // the held bytes now have room
  Outcome outcome = Outcome::Ready;
  if (sinkFilled_ == 0) {
    outcome = drive([this] { return sinkFilled_ > 0; }, deadline, bodyLowWater());
  }
  // Top up while a whole receive still fits and bytes keep coming without a wait.
  while (outcome == Outcome::Ready && !ended_ &&
         sinkRoom_ - sinkFilled_ >= static_cast<std::size_t>(receiveSize_) && performOnce()) {
  }
  return finish(outcome);
}

void Exchange::discardBody(std::size_t limit, std::chrono::milliseconds budget) {
  if (!added_ || ended_) return;
  discarding_ = true;
  setLowWater(1);
  resume();
  std::size_t start = moved_;
  auto until = SteadyClock::now() + budget;
  for (;;) {
    if (stop_.stop_requested()) break;
    bool progressed = performOnce();
    if (ended_ || moved_ - start > limit) break;
    auto now = SteadyClock::now();
    if (now >= until) {
      if (!progressed) break;
      continue;  // bytes at hand are taken without a wait
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    curl_multi_poll(slot_->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  discarding_ = false;
}

}  // namespace zephyn::curl
