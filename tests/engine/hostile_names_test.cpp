// Names a hostile server gives its files, through the whole road of a download: the probe, the
// Manager's naming, the run and its log, on loopback with the engine's own HTTP client.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "engine/names.h"
#include "manager_fixture.h"
#include "support/test_http_server.h"

namespace zephyn {
namespace {

using namespace std::chrono_literals;

// Shows as what it is: no control character, no direction override.
bool showsAsItIs(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return text.find("\u202E") == std::string_view::npos;
}

bool allCompleted(test::ManagerFixture& f, const std::vector<std::string>& ids) {
  return test::waitFor(
      [&] {
        for (const auto& id : ids) {
          if (f.manager->GetTask(id)->status != TaskStatus::Completed) return false;
        }
        return true;
      },
      20s);
}

TEST(HostileNames, NeverReachTheFileSystemTheLogOrAUsersFile) {
  test::TestHttpServer server;
  test::ManagerFixture f(NewOptimizedHTTPClient());
  const std::string folder = f.downloads();
  ASSERT_TRUE(makeFolders(folder));
  const std::string thesis = folder + "/thesis.docx";
  const std::string otherPart = folder + "/x.bin.korvan.part";
  test::writeWholeFile(thesis, "the user's thesis");
  test::writeWholeFile(otherPart, "another task's bytes");

  struct Case {
    std::string disposition;
    std::string name;  // on disk
  };
  const std::vector<Case> cases = {
      // Cut at the NUL, the part file would open the thesis, and the clean-up would unlink it.
      {"attachment; filename*=UTF-8''thesis.docx%00.iso", "thesis.docx_.iso"},
      {"attachment; filename*=UTF-8''a%0Ab%0Dc.txt", "a_b_c.txt"},
      {"attachment; filename*=UTF-8''%1B%5B2Jclear.txt", "_[2Jclear.txt"},
      {"attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe", "invoice_fdp.exe"},
      {"attachment; filename=\"x.bin.korvan.part\"", "x.bin.korvan_part"},
  };
  std::vector<std::string> ids;
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "/f" + std::to_string(i);
    contents.push_back(test::patternContent(300000 + i, static_cast<std::uint32_t>(i + 1)));
    server.serveFile(path, contents.back()).contentDisposition(cases[i].disposition);
    CreateTaskRequest req;
    req.url = server.url(path);
    req.saveDir = folder;
    req.maxConnections = 2;
    ids.push_back(f.manager->AddTask(req)->id);
  }
  ASSERT_TRUE(allCompleted(f, ids));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const TaskSnapshot t = *f.manager->GetTask(ids[i]);
    EXPECT_EQ(t.fileName, cases[i].name);
    EXPECT_EQ(t.targetPath, folder + "/" + cases[i].name);
    EXPECT_TRUE(test::readWholeFile(t.targetPath) == contents[i]);
    EXPECT_EQ(t.logs.back().message, "[완료] 다운로드 완료! 저장 위치: " + t.targetPath);
    for (const auto& entry : t.logs) EXPECT_TRUE(showsAsItIs(entry.message)) << entry.message;
  }
  EXPECT_EQ(test::readWholeFile(thesis), "the user's thesis");
  EXPECT_EQ(test::readWholeFile(otherPart), "another task's bytes");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_TRUE(showsAsItIs(entry.path().filename().string())) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, cases.size() + 2);  // nothing left beside the downloads
}

TEST(HostileNames, NamesTooLongForTheFolderAreShortenedNeverRefused) {
  test::TestHttpServer server;
  test::ManagerFixture f(NewOptimizedHTTPClient());
  const std::string folder = f.downloads();
  ASSERT_TRUE(makeFolders(folder));
  // The part file and the metadata file's temporary copy are longer than the name by this.
  const std::size_t room = fileNameLimitAt(folder) - std::string(".korvan.meta.tmp-XXXXXX").size();

  std::string korean;
  for (int i = 0; i < 133; ++i) korean += "\xED\x95\x9C";  // 399 bytes
  std::string escaped;
  for (unsigned char c : korean) escaped += fmt::format("%{:02X}", c);
  struct Case {
    std::string name;
    std::string disposition;  // empty: the name comes from the API
    std::string wanted;       // what the server or the caller names it
  };
  const std::string ascii = std::string(246, 'a') + ".bin";
  const std::vector<Case> cases = {
      {"250 bytes of ASCII", "attachment; filename=\"" + ascii + "\"", ascii},
      {"the same name again", "attachment; filename=\"" + ascii + "\"", ascii},
      {"400 bytes of UTF-8", "attachment; filename*=UTF-8''" + escaped + ".pdf", korean + ".pdf"},
      {"300 bytes from the API", "", std::string(296, 'b') + ".zip"},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "/long" + std::to_string(i);
    auto file = server.serveFile(path, test::patternContent(300000, static_cast<std::uint32_t>(i)));
    if (!cases[i].disposition.empty()) file.contentDisposition(cases[i].disposition);
    CreateTaskRequest req;
    req.url = server.url(path);
    req.saveDir = folder;
    if (cases[i].disposition.empty()) req.fileName = cases[i].wanted;
    ids.push_back(f.manager->AddTask(req)->id);
  }
  ASSERT_TRUE(allCompleted(f, ids));
  std::set<std::string> names;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const TaskSnapshot t = *f.manager->GetTask(ids[i]);
    names.insert(t.fileName);
    EXPECT_LE(t.fileName.size(), room);
    EXPECT_GE(t.fileName.size(), room - 8);  // as long as it may be, give or take " (1)"
    const std::string ext = fileExtension(cases[i].wanted);
    EXPECT_TRUE(t.fileName.ends_with(ext)) << t.fileName;
    // Whole characters of the name's start.
    const std::string base = t.fileName.substr(0, t.fileName.find(i == 1 ? " (1)" : ext));
    EXPECT_TRUE(cases[i].wanted.starts_with(base)) << t.fileName;
    EXPECT_EQ(SanitizeFileName(t.fileName), t.fileName);
    EXPECT_EQ(t.targetPath, folder + "/" + t.fileName);
  }
  EXPECT_EQ(names.size(), cases.size());
}

}  // namespace
}  // namespace zephyn
