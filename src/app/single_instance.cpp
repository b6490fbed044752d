#include "app/single_instance.h"
#include "base/messages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace zephyn {

bool isEngineRunning(HttpClient& client, const std::string& baseUrl) {
  HttpRequest req;
  req.url = baseUrl + "/api/state";
  req.totalTimeout = std::chrono::milliseconds(600);
  auto reply = client.send(req, std::stop_token());
  return reply && (*reply)->status == 200;
}

Status forwardURLToRunningInstance(HttpClient& client, const std::string& baseUrl,
                                   const std::string& address) {
  Json body = Json::object();
  body["url"] = address;
  body["source"] = std::string(text(Msg::SourceProtocol));
  HttpRequest req;
  req.method = "POST";
  req.url = baseUrl + "/api/browser/intercept";
  req.headers.set("Content-Type", "application/json");
  req.body = encodeCompact(body);
  req.totalTimeout = std::chrono::seconds(3);
  auto reply = client.send(req, std::stop_token());
  if (!reply) return failure(reply.error());
  return {};
}

InstanceLock::InstanceLock(std::string path, State state, int fd, Error error)
    : path_(std::move(path)), state_(state), fd_(fd), error_(std::move(error)) {}

// The source gives up its descriptor, so its destructor cannot close the file and drop the lock
// that the new object now holds.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)),
      state_(other.state_),
      fd_(std::exchange(other.fd_, -1)),
      error_(std::move(other.error_)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock InstanceLock::acquire(const std::string& configDir) {
  std::string path = joinPath(configDir, kInstanceLockFileName);
  (void)makeFolders(configDir);
  // Close-on-exec: a browser window or tool started later must not keep the lock alive.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    // The message needs path, so it is built before path is moved into the result.
    Error e("open " + path + ": " + std::strerror(errno));
    return InstanceLock(std::move(path), State::Unavailable, -1, std::move(e));
  }
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return InstanceLock(std::move(path), State::Held, fd, Error());
  // Saved before close, which may overwrite errno; the choice between HeldElsewhere and
  // Unavailable depends on it.
  const int cause = errno;
  ::close(fd);
  if (cause == EWOULDBLOCK) return InstanceLock(std::move(path), State::HeldElsewhere, -1, Error());
  Error e("lock " + path + ": " + std::strerror(cause));
  return InstanceLock(std::move(path), State::Unavailable, -1, std::move(e));
}

void InstanceLock::recordAddress(const std::string& baseUrl) {
  if (fd_ < 0) return;
  const std::string line = baseUrl + "\n";
  // The file is rewritten in place because the lock belongs to this open file; a replacement
  // renamed over it would not be locked. Emptying it first keeps the tail of a longer old address
  // from surviving behind a shorter new one.
  if (::ftruncate(fd_, 0) != 0) return;
  (void)!::pwrite(fd_, line.data(), line.size(), 0);
}

std::string recordedEngineAddress(const std::string& configDir) {
  auto text = readFile(joinPath(configDir, kInstanceLockFileName));
  if (!text) return {};
  std::string address = trim(*text);
  if (!address.starts_with("http://127.0.0.1:") ||
      address.find_first_of("/?#@ ", std::string_view("http://").size()) != std::string::npos) {
    return {};
  }
  return address;
}

std::optional<std::string> findLockHolder(HttpClient& client, const std::string& configDir,
                                          const std::string& configuredBase, HolderWait wait) {
  const Clock& clock = *wait.clock;
  const auto deadline = clock.now() + wait.total;
  for (;;) {
    // Read again in each round, since the holder may take the lock well before it records its
    // address.
    const std::string recorded = recordedEngineAddress(configDir);
    if (!recorded.empty() && isEngineRunning(client, recorded)) return recorded;
    if (recorded != configuredBase && isEngineRunning(client, configuredBase)) {
      return configuredBase;
    }
    // Tested after the probes, so even a zero wait asks once; a probe under way can run past the
    // deadline.
    if (clock.now() >= deadline) return std::nullopt;
    (void)clock.sleepFor(std::stop_token(), wait.pause);
  }
}

}  // namespace zephyn
