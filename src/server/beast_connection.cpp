// The adapter between sockets and the API core: Beast reads each request (with limits on its
// header and body) and writes each reply, whole or streamed.
#include "server/beast_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "server/api_core.h"
#include "server/beast_includes.h"
#include "server/disconnect_watcher.h"
#include "server/socket_stream.h"

namespace zephyn {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using boost::system::error_code;

constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr std::uint64_t kMaxBodyBytes = 4 * 1024 * 1024;
// After refusing a request whose body was not read, the rest is drained for a moment so that
// the client reads the refusal rather than a reset connection.
constexpr auto kDrainTimeLimit = std::chrono::milliseconds(500);

std::string_view view(beast::string_view text) {
  return {text.data(), text.size()};
}

// A header value as it may stand on the wire: line breaks would start a header of their own.
std::string wireValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool statusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

class SocketChannel : public ReplyChannel {
 public:
  // `phase` is null for the refusals that end a connection.
  SocketChannel(SocketStream& stream, int fd, int wakeFd, unsigned version, bool keepAlive,
                bool headOnly, std::stop_token serverStop, ConnectionPhase* phase = nullptr)
      : stream_(stream),
        fd_(fd),
        wakeFd_(wakeFd),
        version_(version),
        keepAlive_(keepAlive),
        headOnly_(headOnly),
        phase_(phase),
        onServerStop_(serverStop, [this] { requestStop_.request_stop(); }) {}
  ~SocketChannel() override { endStream(); }

  std::stop_token requestToken() const { return requestStop_.get_token(); }

  bool send(Reply reply) override {
    if (state_ != State::Fresh) return false;
    state_ = State::Whole;
    http::response<http::string_body> res;
    fillHead(res, reply);
    const bool noBody = statusHasNoBody(reply.status);
    // A declared length stands for a body that is not sent (the headers of a HEAD reply).
    const std::size_t length = headOnly_ && reply.contentLength
                                   ? static_cast<std::size_t>(*reply.contentLength)
                                   : reply.body.size();
    if (!noBody) res.content_length(length);
    error_code ec;
    if (headOnly_ || noBody) {
      http::response_serializer<http::string_body> serializer(res);
      http::write_header(stream_, serializer, ec);
    } else {
      res.body() = std::move(reply.body);
      http::write(stream_, res, ec);
    }
    failed_ = failed_ || ec.failed();
    return !failed_;
  }

  bool begin(const Reply& head) override {
    if (state_ != State::Fresh) return false;
    if (!headOnly_ && phase_ != nullptr) {
      if (!phase_->beginStream()) {
        keepAlive_ = false;
        send(ApiCore::unreadableRequest(503));
        return false;
      }
      streaming_ = true;
    }
    http::response<http::empty_body> res;
    fillHead(res, head);
    const auto declared = head.headers.get("Content-Length");
    if (headOnly_) {
      state_ = State::HeadOnly;
      if (declared) res.set(http::field::content_length, *declared);
    } else if (auto length = declared ? parseInt64(*declared) : std::nullopt;
               length && *length >= 0) {
      state_ = State::Length;
      remaining_ = *length;
      res.content_length(static_cast<std::uint64_t>(*length));
    } else if (version_ >= 11) {
      state_ = State::Chunked;
      res.chunked(true);
    } else {
      state_ = State::UntilClose;
      keepAlive_ = false;
      res.set(http::field::connection, "close");
    }
    error_code ec;
    http::response_serializer<http::empty_body> serializer(res);
    http::write_header(stream_, serializer, ec);
    failed_ = failed_ || ec.failed();
    return !failed_;
  }

  bool write(std::string_view bytes) override {
    if (failed_ || state_ == State::HeadOnly || state_ == State::Fresh || state_ == State::Whole) {
      return false;
    }
    if (bytes.empty()) return true;
    error_code ec;
    const net::const_buffer buffer(bytes.data(), bytes.size());
    if (state_ == State::Chunked) {
      net::write(stream_, http::make_chunk(buffer), ec);
    } else {
      net::write(stream_, buffer, ec);
      if (state_ == State::Length) remaining_ -= static_cast<std::int64_t>(bytes.size());
    }
    failed_ = ec.failed();
    return !failed_;
  }

  std::stop_token watchDisconnect() override {
    if (!watcher_) watcher_ = std::make_unique<DisconnectWatcher>(fd_, wakeFd_, requestStop_);
    return requestStop_.get_token();
  }

  // Ends the reply after its handler returned; true when the connection may carry another
  // request.
  bool finish() {
    watcher_.reset();
    endStream();
    if (state_ == State::Fresh) return false;
    if (state_ == State::Chunked && !failed_) {
      error_code ec;
      net::write(stream_, http::make_chunk_last(), ec);
      failed_ = ec.failed();
    }
    const bool bodyComplete =
        state_ != State::UntilClose && (state_ != State::Length || remaining_ == 0);
    return keepAlive_ && !failed_ && bodyComplete && !requestStop_.stop_requested();
  }

 private:
  enum class State { Fresh, Whole, HeadOnly, Length, Chunked, UntilClose };

  void endStream() {
    if (streaming_) phase_->endStream();
    streaming_ = false;
  }

  template <class Body>
  void fillHead(http::response<Body>& res, const Reply& reply) {
    res.version(version_);
    res.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers.fields()) {
      if (equalsIgnoreCase(name, "Content-Length")) continue;
      res.insert(name, wireValue(value));
    }
    if (!keepAlive_) {
      res.set(http::field::connection, "close");
    } else if (version_ < 11 && res.find(http::field::connection) == res.end()) {
      res.set(http::field::connection, "keep-alive");
    }
  }

  SocketStream& stream_;
  int fd_;
  int wakeFd_;
  unsigned version_;
  bool keepAlive_;
  bool headOnly_;
  ConnectionPhase* phase_;
  bool streaming_ = false;
  State state_ = State::Fresh;
  bool failed_ = false;
  std::int64_t remaining_ = 0;
  std::stop_source requestStop_;
  std::stop_callback<std::function<void()>> onServerStop_;
  std::unique_ptr<DisconnectWatcher> watcher_;
};

Request toRequest(http::request<http::string_body>&& message, std::stop_token cancelled) {
  Request request;
  request.method = std::string(view(message.method_string()));
  request.target = std::string(view(message.target()));
  for (const auto& field : message) {
    request.headers.add(view(field.name_string()), view(field.value()));
  }
  request.body = std::move(message.body());
  request.cancelled = std::move(cancelled);
  return request;
}

// Answers a request that cannot be read whole, then lets the client's remaining bytes drain.
void refuse(SocketStream& stream, int fd, int wakeFd, int status, std::stop_token stop) {
  SocketChannel channel(stream, fd, wakeFd, 11, false, false, stop);
  channel.send(ApiCore::unreadableRequest(status));
  ::shutdown(fd, SHUT_WR);
  stream.setDeadline(SocketClock::now() + kDrainTimeLimit);
  char scratch[16384];
  error_code ec;
  while (!ec) stream.read_some(net::buffer(scratch), ec);
}

bool expectsContinue(const http::request<http::string_body>& head) {
  auto it = head.find(http::field::expect);
  return it != head.end() && equalsIgnoreCase(trimView(view(it->value())), "100-continue");
}

}  // namespace

void serveConnection(int fd, int wakeFd, ApiCore& core, std::stop_token stop,
                     ConnectionPhase& phase, const ConnectionLimits& limits) {
  SocketStream stream(fd, wakeFd);
  beast::flat_buffer buffer;
  while (!stop.stop_requested()) {
    phase.awaitingRequest();
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    // One limit for the whole head, however slowly its bytes come, and for an idle wait.
    stream.setStallLimit(std::nullopt);
    stream.setDeadline(SocketClock::now() + limits.headerTime);
    error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec == http::error::header_limit || ec == http::error::body_limit) {
      // The parser checks a declared length against the body limit with the header.
      refuse(stream, fd, wakeFd, ec == http::error::header_limit ? 431 : 413, stop);
      break;
    }
    if (ec) {
      const bool quiet = ec == http::error::end_of_stream || ec == net::error::eof ||
                         ec == net::error::timed_out || ec == net::error::operation_aborted ||
                         ec == net::error::connection_reset;
      if (!quiet) refuse(stream, fd, wakeFd, 400, stop);
      break;
    }
    if (!phase.handlingRequest()) break;
    stream.setDeadline(std::nullopt);
    stream.setStallLimit(limits.stallTime);
    if (auto length = parser.content_length(); length && *length > kMaxBodyBytes) {
      refuse(stream, fd, wakeFd, 413, stop);
      break;
    }
    if (!parser.is_done()) {
      if (expectsContinue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::write(stream, net::buffer(kContinue.data(), kContinue.size()), ec);
        if (ec) break;
      }
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        refuse(stream, fd, wakeFd, 413, stop);
        break;
      }
      if (ec) break;
    }

    http::request<http::string_body> message = parser.release();
    const unsigned version = message.version();
    const bool keepAlive = message.keep_alive();
    const bool headOnly = message.method() == http::verb::head;
    SocketChannel channel(stream, fd, wakeFd, version, keepAlive, headOnly, stop, &phase);
    core.handle(toRequest(std::move(message), channel.requestToken()), channel);
    if (!channel.finish()) break;
  }
}

void refuseConnection(int fd, const Reply& reply) {
  SocketStream stream(fd, -1);
  stream.setDeadline(SocketClock::now());  // a new connection's buffer takes a short reply at once
  {
    SocketChannel channel(stream, fd, -1, 11, false, false, std::stop_token());
    channel.send(reply);
  }
  // Taking what the client already sent lets the close end in a FIN rather than a reset that
  // could discard the reply.
  char scratch[4096];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace zephyn
