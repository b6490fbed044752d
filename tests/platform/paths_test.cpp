/*
 * Checks where downloads, settings and the home folder are looked for on Linux and macOS, and that
 * the running program can name its own path. The Linux download lookup depends on what the tool
 * xdg-user-dir answers, so a fake one with a chosen answer and exit status takes its place. The
 * config and home lookups depend on environment variables, which are overridden for one scope at a
 * time.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "fake_tools.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

TEST(DownloadsFolder, LinuxUsesTheDesktopsDownloadFolder) {
  test::TempDir home;
  test::FakeTools tools;
  tools.add("xdg-user-dir", home.path() + "/Téléchargements\n");
  // The newline that ends the tool's answer must be cut off before "/Zephyn" is appended. The
  // folder exists afterwards although the test never made it, so the lookup creates it.
  std::string dir = linuxDownloadsDir(home.path());
  EXPECT_EQ(dir, home.path() + "/Téléchargements/Zephyn");
  EXPECT_TRUE(isFolder(dir));
  EXPECT_EQ(tools.calls("xdg-user-dir"), (std::vector<test::FakeTools::Call>{{"DOWNLOAD"}}));
}

TEST(DownloadsFolder, LinuxFallsBackToHomeDownloads) {
  struct Case {
    const char* name;
    bool present;
    std::string answer;
    int status;
  };
  test::TempDir home;
  // An answer counts only if the tool exits with 0 and names an absolute folder other than home
  // itself, with or without a closing slash. Everything else leads to Downloads under home.
  const Case cases[] = {
      {"no tool", false, "", 0},
      {"tool fails", true, "/elsewhere\n", 1},
      {"no folder set: the tool answers home", true, home.path() + "/\n", 0},
      {"relative answer", true, "Downloads\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeTools tools;
    if (c.present) tools.add("xdg-user-dir", c.answer, c.status);
    std::string dir = linuxDownloadsDir(home.path());
    EXPECT_EQ(dir, home.path() + "/Downloads/Zephyn");
    EXPECT_TRUE(isFolder(dir));
  }
}

TEST(DownloadsFolder, MacUsesHomeDownloadsAndNoHomeGivesRelativeDownloads) {
  test::TempDir home;
  EXPECT_EQ(macDownloadsDir(home.path()), home.path() + "/Downloads/Zephyn");
  EXPECT_TRUE(isFolder(home.path() + "/Downloads/Zephyn"));
  // Without a home both lookups give a relative folder, and no "Zephyn" is appended.
  EXPECT_EQ(macDownloadsDir(std::nullopt), "Downloads");
  EXPECT_EQ(linuxDownloadsDir(std::nullopt), "Downloads");
}

TEST(ConfigFolder, LinuxHonoursAnAbsoluteXdgConfigHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  // An empty or relative XDG_CONFIG_HOME counts as unset. Only when home is missing as well is
  // there no answer.
  const Case cases[] = {
      {"/cfg", "/home/u", "/cfg"},
      {"/cfg", std::nullopt, "/cfg"},
      {"relative/cfg", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {std::nullopt, "/home/u", "/home/u/.config"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    test::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(linuxConfigFolder(c.home), c.expected);
  }
  EXPECT_EQ(macConfigFolder("/Users/u"), "/Users/u/Library/Application Support");
  EXPECT_EQ(macConfigFolder(std::nullopt), std::nullopt);
}

TEST(HomeFolder, HomeVariableFirstThenTheAccount) {
  {
    test::ScopedEnv home("HOME", "/somewhere/else");
    EXPECT_EQ(homeFolder(), "/somewhere/else");
  }
  // An empty HOME must not be returned as it is; the lookup has to go on to another source.
  test::ScopedEnv home("HOME", "");
  auto account = homeFolder();
  ASSERT_TRUE(account.has_value());
  EXPECT_FALSE(account->empty());
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->front(), '/');
  // Ties the test to the name of its binary: renaming platform_tests means changing this line too.
  EXPECT_TRUE(exe->ends_with("/platform_tests"));
}

}  // namespace
}  // namespace zephyn
