#pragma once
// The server's own view of one HTTP exchange, free of the HTTP library underneath: the request
// as read, a reply to send whole, and the channel through which a handler streams a reply.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_headers.h"
#include "net/url.h"

namespace zephyn {

struct Request {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // decoded, before cleaning
  std::string rawQuery;
  QueryValues query;
  HttpHeaders headers;
  std::string body;
  // Fires when the server stops, and for the routes that watch their client, when the client
  // goes away.
  std::stop_token cancelled;
  // The browser sent it from a page that is not the engine's own (nor an extension).
  bool crossSite = false;
};

struct Reply {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // The length a HEAD reply declares for the body it does not send.
  std::optional<std::int64_t> contentLength;
};

// Where a reply goes. A handler either sends one whole reply, or begins one and writes its body
// piece by piece: with a "Content-Length" header in the head the body is that long, otherwise
// it is sent in chunks that leave at once.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // False when the client is gone.
  virtual bool send(Reply reply) = 0;
  virtual bool begin(const Reply& head) = 0;
  // False when the client is gone, or when it asked for the headers only.
  virtual bool write(std::string_view bytes) = 0;
  // A signal that fires when the client goes away (or the server stops) while the reply is
  // being made.
  virtual std::stop_token watchDisconnect() = 0;
};

}  // namespace zephyn
