// The desktop services as the running engine uses them: a real engine process in a sandboxed
// home with fake desktop tools on PATH, driven over its loopback API.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "fake_tools.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

using Call = test::FakeTools::Call;

// The status stays 0 when the transfer itself fails, so a comparison with any real HTTP status
// fails as well.
struct HttpReply {
  long status = 0;
  std::string body;
};

// libcurl may call this several times for one body, so it appends. Returning a number other than
// the bytes handed in would make libcurl abort the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Sends a GET, or a JSON POST when a body is given. libcurl does not copy the POST data or the
// header list, so both have to stay alive until the transfer is over.
HttpReply request(const std::string& url, const std::string* postBody = nullptr) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Switches off any proxy set in the environment, so that calls to loopback go straight to the
  // engine.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  struct curl_slist* headers = nullptr;
  if (postBody) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// The engine executable started headless in its own home, with `tools` as its whole PATH.
class EngineInSandbox {
 public:
  EngineInSandbox(const std::string& home, const test::FakeTools& tools, const std::string& tmp) {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the engine. The copy that dup2 makes
    // as its standard output does not carry the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {ZEPHYN_BINARY, "--headless", "--port", "0"};
    // This is the complete environment: nothing is inherited from the test, so a lookup on PATH
    // finds only the fake tools.
    std::vector<std::string> env = {"HOME=" + home, "PATH=" + tools.bin(), "TMPDIR=" + tmp,
                                    "LANG=C.UTF-8"};
    // These arrays point into the strings of `args` and `env`, which must stay unchanged until the
    // spawn. Each list ends with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, ZEPHYN_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) {
      // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling some
      // other process.
      pid_ = -1;
    }
    // The parent also gives up its write end of the pipe. Otherwise baseUrl would see no end of
    // file when the engine exits early, and would wait out its full deadline.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
  }

  // Asks the engine to stop, polls for its exit, and kills it if that takes too long. Either way
  // the process is reaped. The pipe is closed last, so output during shutdown still has a reader.
  ~EngineInSandbox() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      if (!test::waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The base URL from the startup line, which names the port the engine bound.
  std::optional<std::string> baseUrl() {
    // Takes the line out of the pipe, so it can be called only once for each engine.
    const std::string prefix = "Zephyn Engine running at ";
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      // The short timeout brings the loop back to its deadline check while the engine is silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      // End of file means that the engine has closed its output, so there is no point in waiting
      // any longer.
      if (n <= 0) return std::nullopt;
      line.append(buf, static_cast<size_t>(n));
    }
    // The loop can also end at the deadline with half a line, which might hold a cut-off port
    // number.
    if (!line.starts_with(prefix) || line.find('\n') == std::string::npos) return std::nullopt;
    return line.substr(prefix.size(), line.find('\n') - prefix.size());
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

// Gives each test its own home, fake tools and running engine. Tests steer the tools through
// files: what they write to `chooserAnswer` or `clipboard` is what the next zenity or xclip call
// prints.
class DesktopThroughTheEngine : public testing::Test {
 protected:
  // The tools are installed before the engine starts, because it may call them at once. zenity
  // exits with 1, as for a cancelled dialog, until its answer file exists. The scripts name
  // /bin/cat in full because PATH holds only the fake tools.
  void SetUp() override {
    ASSERT_TRUE(makeFolders(home).has_value());
    ASSERT_TRUE(makeFolders(tmp).has_value());
    tools.add("xdg-open");
    tools.addScript("zenity", "[ -f '" + chooserAnswer + "' ] || exit 1\nexec /bin/cat '" +
                                  chooserAnswer + "'\n");
    tools.addScript("xclip", "exec /bin/cat '" + clipboard + "'\n");
    engine.emplace(home, tools, tmp);
    auto url = engine->baseUrl();
    ASSERT_TRUE(url.has_value()) << "the engine did not start";
    base = *url;
  }

  // A wrong status is recorded but does not stop the test. A body that cannot be decoded becomes a
  // null value, which then fails the caller's comparison.
  Json postJson(const std::string& path, const Json& body) {
    std::string text = encodeCompact(body);
    HttpReply reply = request(base + path, &text);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return decodeFirstValue(reply.body).value_or(Json());
  }
  Json getJson(const std::string& path) {
    HttpReply reply = request(base + path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return decodeFirstValue(reply.body).value_or(Json());
  }

  // `root` comes first because the paths below are built from it. `engine` comes after the folder
  // and the tools, so it is destroyed before them and the process has ended when they are removed.
  test::TempDir root;
  std::string home = root.file("home");
  std::string tmp = root.file("tmp");
  std::string chooserAnswer = root.file("chooser-answer");
  std::string clipboard = root.file("clipboard");
  test::FakeTools tools;
  std::optional<EngineInSandbox> engine;
  std::string base;
};

TEST_F(DesktopThroughTheEngine, OpenFolderCreatesAndOpensIt) {
  // Neither this folder nor its parent exists yet, and the space in the name shows that the path
  // reaches the opener as one argument.
  const std::string folder = home + "/Incoming/new one";
  Json reply = postJson("/api/folder/open", {{"path", folder}});
  EXPECT_EQ(reply, (Json{{"ok", true}, {"path", folder}}));
  EXPECT_TRUE(isFolder(folder));
  ASSERT_TRUE(tools.waitForCalls("xdg-open"));
  EXPECT_EQ(tools.calls("xdg-open")[0], (Call{folder}));
}

TEST_F(DesktopThroughTheEngine, FolderChooserAnswersAndCanSetTheDefaultFolder) {
  const std::string start = home + "/start here";
  // There is no answer file yet, so the chooser counts as cancelled and the path is empty. The
  // slash added to the start folder makes the dialog open inside it.
  EXPECT_EQ(postJson("/api/dialog/folder", {{"initialDir", start}}), (Json{{"path", ""}}));
  ASSERT_EQ(tools.calls("zenity").size(), 1u);
  EXPECT_EQ(tools.calls("zenity")[0].back(), "--filename=" + start + "/");

  const std::string chosen = home + "/Chosen Folder";
  test::writeWholeFile(chooserAnswer, chosen + "\n");
  // Read before the next call, which replaces it. That call names no start folder, so the dialog
  // has to open in the old default.
  const std::string defaultDir = getJson("/api/settings")["defaultSaveDir"];
  EXPECT_EQ(postJson("/api/dialog/folder", {{"saveAsDefault", true}}), (Json{{"path", chosen}}));
  EXPECT_EQ(tools.calls("zenity")[1].back(), "--filename=" + defaultDir + "/");
  EXPECT_TRUE(isFolder(chosen));
  EXPECT_EQ(getJson("/api/settings")["defaultSaveDir"], chosen);
}

TEST_F(DesktopThroughTheEngine, RunOnStartupWritesAndRemovesTheAutostartEntry) {
  const std::string entry = home + "/.config/autostart/zephyn.desktop";
  char exe[PATH_MAX];
  // The autostart entry is expected to hold the resolved path, which can differ from the way the
  // build wrote ZEPHYN_BINARY.
  ASSERT_NE(::realpath(ZEPHYN_BINARY, exe), nullptr);

  // The settings are read, changed in one field and posted back whole.
  Json settings = getJson("/api/settings");
  EXPECT_EQ(settings["runOnStartup"], false);
  settings["runOnStartup"] = true;
  EXPECT_EQ(postJson("/api/settings", settings)["runOnStartup"], true);
  ASSERT_TRUE(pathExists(entry));
  // The line breaks in the search text tie the match to one complete line, so extra arguments or a
  // longer path would not pass.
  EXPECT_NE(test::readWholeFile(entry).find("\nExec=" + std::string(exe) + " --headless\n"),
            std::string::npos);

  settings["runOnStartup"] = false;
  EXPECT_EQ(postJson("/api/settings", settings)["runOnStartup"], false);
  EXPECT_FALSE(pathExists(entry));
}

TEST_F(DesktopThroughTheEngine, ClipboardAddressIsOffered) {
  const std::string address = "https://files.example/releases/archive-1.2.zip";
  EXPECT_FALSE(getJson("/api/state").contains("detectedClipboard"));
  // What the clipboard holds at start is never offered: copy only once the watch has begun.
  ASSERT_TRUE(tools.waitForCalls("xclip", 2));
  test::writeWholeFile(clipboard, address + "\n");
  // The address appears only after a later look at the clipboard, so the state is polled. The key
  // is absent until then and is tested for before it is read.
  EXPECT_TRUE(test::waitFor([&] {
    Json state = getJson("/api/state");
    return state.contains("detectedClipboard") && state["detectedClipboard"] == address;
  }));
}

TEST_F(DesktopThroughTheEngine, AHandOverThatFindsNoWindowBecomesATask) {
  // Replaces the fake opener while the engine is already running, so its next call gets the new
  // behaviour.
  tools.add("xdg-open", "", 3);  // no browser, and the opener finds no way to show the page
  const std::string body = encodeCompact(
      Json{{"url", "http://127.0.0.1:9/setup.zip"}, {"fileName", "setup.zip"}, {"source", "t"}});
  // Uses request directly because the expected status is 201, while postJson insists on 200.
  HttpReply reply = request(base + "/api/browser/intercept", &body);
  EXPECT_EQ(reply.status, 201) << reply.body;
  ASSERT_TRUE(tools.waitForCalls("xdg-open"));
  Json tasks = getJson("/api/state")["tasks"];
  // Fatal, because the next line reads the first task.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["fileName"], "setup.zip");
}

}  // namespace
}  // namespace zephyn
