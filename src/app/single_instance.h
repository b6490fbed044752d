#pragma once
// One engine per configuration folder. The folder's lock file decides it: the engine that holds
// the exclusive lock is the only one that uses the folder, for the life of its process (the
// system drops the lock when the process ends, even by a kill). The answer on the configured
// port is only the fast way to find that engine; the file also records the address the holder
// answers at, so that a launch with another port, or an engine on a fallback port, is found.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/messages.h"
#include "net/http_client.h"

namespace zephyn {

inline constexpr const char* kInstanceLockFileName = "zephyn.lock";

// GET <base>/api/state within 600 ms answered with 200.
bool isEngineRunning(HttpClient& client, const std::string& baseUrl);
// POSTs {"url", "source"} to <base>/api/browser/intercept within 3 s; the reply is not examined.
Status forwardURLToRunningInstance(HttpClient& client, const std::string& baseUrl,
                                   const std::string& address);

class InstanceLock {
 public:
  enum class State { Held, HeldElsewhere, Unavailable };

  // Creates the folder and the lock file (0600) when missing and takes the lock without waiting.
  static InstanceLock acquire(const std::string& configDir);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();  // releases a held lock

  State state() const { return state_; }
  const std::string& path() const { return path_; }
  // Why the lock could not be tried (Unavailable).
  const Error& error() const { return error_; }
  // Held: records the base URL this engine answers at; a failure only costs the finding.
  void recordAddress(const std::string& baseUrl);

 private:
  InstanceLock(std::string path, State state, int fd, Error error);
  std::string path_;
  State state_;
  int fd_;
  Error error_;
};

// The base URL that the lock's holder recorded, when it is a loopback HTTP address; else empty.
std::string recordedEngineAddress(const std::string& configDir);

struct HolderWait {
  // Long enough for a holder that is still loading its state file to begin answering.
  std::chrono::milliseconds total{3000};
  std::chrono::milliseconds pause{200};
  std::shared_ptr<const Clock> clock;
};
// For a launch that found the lock held: asks the holder, at its recorded address and at the
// configured one, until one answers or `wait` has passed; the base URL that answered.
std::optional<std::string> findLockHolder(HttpClient& client, const std::string& configDir,
                                          const std::string& configuredBase, HolderWait wait);

}  // namespace zephyn
