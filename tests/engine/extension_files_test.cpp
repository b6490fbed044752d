/*
 * Checks that the extension files carried in the program reach disk whole: the Chromium form at
 * the top of a folder and the Gecko form in its firefox subfolder. Expected contents come from the
 * embedded bytes, through carried() and geckoManifest(), so the tests hold no second copy of the
 * files. They go from the embedded data, through writing one folder and listing the candidate
 * folders, to choosing among these and adding engine.json with the port. Folders that cannot be
 * created are imitated by regular files in their place.
 */
#include "engine/extension_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "base/files.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

using test::readWholeFile;
using test::TempDir;
using test::writeWholeFile;

// In the order of the embedded table, because CarriesExactlyTheShippedFiles compares vectors, not
// sets. A file added to the extension has to be added here in its place.
const std::vector<std::string> kCarriedNames = {"background.js", "content.js", "manifest.json",
                                                "popup.html", "popup.js"};

// A name that is not embedded gives an empty string, just like an empty file. For the names in
// kCarriedNames the first test rules out both, so comparisons with them are against real content.
std::string carried(const std::string& name) {
  const EmbeddedFile* file = findEmbedded(embedded::extensionFiles(), name);
  return file ? std::string(file->data) : std::string();
}

mode_t modeOf(const std::string& path) {
  // When stat fails the result is 0, which equals none of the modes expected below, so a missing
  // file fails the mode check by itself.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular file
  // with st_mode 0100644 gives 0644.
  return st.st_mode & 07777;
}

// The iterator promises no order, hence the sorted set. It does not descend, so a subfolder counts
// as one name.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A regular file where a folder should go keeps that folder from being created, whoever runs
// the test (permission bits do not stop root).
void blockWithFile(const std::string& path) {
  writeWholeFile(path, "not a folder");
}

TEST(ExtensionFilesTest, CarriesExactlyTheShippedFiles) {
  std::vector<std::string> names;
  for (const EmbeddedFile& file : embedded::extensionFiles()) {
    names.emplace_back(file.path);
    EXPECT_FALSE(file.data.empty()) << file.path;
  }
  EXPECT_EQ(names, kCarriedNames);
}

TEST(ExtensionFilesTest, GeckoManifestIsTheChromiumFormWithGeckoDifferences) {
  std::string_view gecko = geckoManifest();
  // Pins the exact length: an edit that makes the Gecko manifest longer or shorter must change
  // this number too.
  EXPECT_EQ(gecko.size(), 944u);
  // Has to stop the test here, since back() on an empty view is undefined.
  ASSERT_FALSE(gecko.empty());
  EXPECT_EQ(gecko.back(), '\n');

  // ordered_json keeps keys in the order of the text. The plain json type would sort them and hide
  // a changed order from the comparisons below.
  auto chromium = nlohmann::ordered_json::parse(carried("manifest.json"));
  auto firefox = nlohmann::ordered_json::parse(gecko);

  const auto& settings = firefox.at("browser_specific_settings").at("gecko");
  EXPECT_EQ(settings.at("strict_min_version"), "109.0");
  std::string id = settings.at("id");
  EXPECT_NE(id.find('@'), std::string::npos) << id;
  EXPECT_EQ(firefox.at("background"),
            nlohmann::ordered_json::parse(R"({"scripts":["background.js"]})"));
  EXPECT_EQ(chromium.at("background"),
            nlohmann::ordered_json::parse(R"({"service_worker":"background.js"})"));
  EXPECT_NE(firefox.at("description"), chromium.at("description"));

  // Apart from those, the same keys, values and order: an edit to one form shows up here.
  std::vector<std::string> geckoKeys;
  for (const auto& [key, value] : firefox.items()) {
    // The Chromium form lacks this key, so at(key) would throw for it and the two key lists could
    // not be equal.
    if (key == "browser_specific_settings") continue;
    geckoKeys.push_back(key);
    // The values of these two were compared above. Their keys are already in the list, so their
    // places in the order still count.
    if (key != "description" && key != "background") {
      EXPECT_EQ(value, chromium.at(key)) << key;
    }
  }
  std::vector<std::string> chromiumKeys;
  for (const auto& [key, value] : chromium.items()) chromiumKeys.push_back(key);
  EXPECT_EQ(geckoKeys, chromiumKeys);
  // The index of a key in file order; a key that is absent gives the number of keys.
  auto position = [&](const char* key) {
    auto items = firefox.items();
    return std::distance(items.begin(), std::find_if(items.begin(), items.end(),
                                                     [&](auto& kv) { return kv.key() == key; }));
  };
  // The loop skipped this key, so its place is checked on its own.
  EXPECT_EQ(position("browser_specific_settings"), position("description") + 1);
}

TEST(ExtensionFilesTest, WritesBothLayoutsWithParentsAndModes) {
  TempDir dir;
  const std::string folder = dir.file("a/b/browser-extension");
  // Neither a nor a/b was made beforehand, so the call has to create the parents as well.
  ASSERT_TRUE(EnsureBrowserExtensionFiles(folder));

  // Comparing whole sets also shows that no temporary file is left over and that this call alone
  // writes no engine.json.
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"background.js", "content.js", "firefox",
                                                    "manifest.json", "popup.html", "popup.js"}));
  EXPECT_EQ(namesIn(folder + "/firefox"),
            (std::set<std::string>{"background.js", "content.js", "manifest.json", "popup.html",
                                   "popup.js"}));
  for (const std::string& name : kCarriedNames) {
    EXPECT_EQ(readWholeFile(folder + "/" + name), carried(name)) << name;
    EXPECT_EQ(modeOf(folder + "/" + name), 0644u) << name;
    const std::string geckoCopy = folder + "/firefox/" + name;
    EXPECT_EQ(readWholeFile(geckoCopy),
              name == "manifest.json" ? std::string(geckoManifest()) : carried(name))
        << name;
    EXPECT_EQ(modeOf(geckoCopy), 0644u) << name;
  }
  // Were the two manifests equal, the loop above could not tell whether the right one went into
  // each layout.
  EXPECT_NE(readWholeFile(folder + "/firefox/manifest.json"), carried("manifest.json"));
  for (const std::string& sub : {dir.file("a"), dir.file("a/b"), folder, folder + "/firefox"}) {
    EXPECT_EQ(modeOf(sub), 0755u) << sub;
  }
}

TEST(ExtensionFilesTest, ReplacesEditedFilesWhole) {
  TempDir dir;
  const std::string folder = dir.file("browser-extension");
  ASSERT_TRUE(makeFolders(folder + "/firefox"));
  const std::string edited = folder + "/popup.js";
  // Twice the real length, so that writing over the old file without cutting it would leave a tail
  // of x.
  writeWholeFile(edited, std::string(carried("popup.js").size() * 2, 'x'));
  ::chmod(edited.c_str(), 0600);
  // A well-formed manifest, but the Chromium one: being valid does not save a file from being
  // replaced.
  writeWholeFile(folder + "/firefox/manifest.json", carried("manifest.json"));

  ASSERT_TRUE(EnsureBrowserExtensionFiles(folder));
  EXPECT_EQ(readWholeFile(edited), carried("popup.js"));
  // The replacement also undoes the 0600 set above.
  EXPECT_EQ(modeOf(edited), 0644u);
  EXPECT_EQ(readWholeFile(folder + "/firefox/manifest.json"), geckoManifest());
}

TEST(ExtensionFilesTest, FailsOnlyWhenTheFolderCannotBeCreated) {
  // An empty folder name counts as success, not as a folder that could not be created.
  EXPECT_TRUE(EnsureBrowserExtensionFiles(""));

  TempDir dir;
  blockWithFile(dir.file("blocked"));
  // First the folder itself is a regular file, then its parent is.
  EXPECT_FALSE(EnsureBrowserExtensionFiles(dir.file("blocked")));
  EXPECT_FALSE(EnsureBrowserExtensionFiles(dir.file("blocked/browser-extension")));

  // A "firefox" subfolder that cannot be made costs only the Gecko files.
  const std::string folder = dir.file("browser-extension");
  ASSERT_TRUE(makeFolders(folder));
  blockWithFile(folder + "/firefox");
  EXPECT_TRUE(EnsureBrowserExtensionFiles(folder));
  EXPECT_EQ(readWholeFile(folder + "/background.js"), carried("background.js"));
}

TEST(ExtensionFilesTest, CandidatesInOrderCleanedAndWithoutRepeats) {
  TempDir dir;
  const std::string root = dir.path();
  // The install folder counts once local/Programs/Zephyn exists, the working folder only if it
  // already holds browser-extension, as work does and bare-work does not. The program's and the
  // configuration folder are listed without existing: bin and config are never made here.
  ASSERT_TRUE(makeFolders(root + "/local/Programs/Zephyn"));
  ASSERT_TRUE(makeFolders(root + "/work/browser-extension"));
  ASSERT_TRUE(makeFolders(root + "/bare-work"));

  // The inputs are the program path, the working folder, the folder above Programs and the
  // configuration folder; nullopt or an empty string means unknown. Paths are cleaned as text:
  // bin/../tools/zephyn against bare-work gives bare-work/tools/browser-extension, though neither
  // bin nor tools exists.
  struct Case {
    const char* name;
    ExtensionDirInputs inputs;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"all four, in order",
       {root + "/bin/zephyn", root + "/work", root + "/local", root + "/config"},
       {root + "/bin/browser-extension", root + "/local/Programs/Zephyn/browser-extension",
        root + "/work/browser-extension", root + "/config/browser-extension"}},
      {"relative program path against the working folder",
       {"bin/../tools/zephyn", root + "/bare-work", "", ""},
       {root + "/bare-work/tools/browser-extension"}},
      {"missing install and working folders are passed over",
       {std::nullopt, root + "/bare-work", root + "/no-such", root + "/config"},
       {root + "/config/browser-extension"}},
      {"redundant elements name the same folder once",
       {root + "//config/./zephyn", root + "/bare-work", "", root + "/config/sub/.."},
       {root + "/config/browser-extension"}},
      {"working folder beside the program",
       {root + "/work/zephyn", root + "/work", "", ""},
       {root + "/work/browser-extension"}},
      {"nothing known", {std::nullopt, root + "/bare-work", "", ""}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extensionDirCandidates(c.inputs), c.expected) << c.name;
  }
}

TEST(ExtensionFilesTest, ChoosesTheFirstWritableCandidateAndWritesThemAll) {
  TempDir dir;
  ExtensionDirInputs inputs{dir.file("bin/zephyn"), dir.file("work"), "", dir.file("config")};
  ASSERT_TRUE(makeFolders(dir.file("bin")));
  // It holds no browser-extension, so it is no candidate and the configuration folder comes
  // second.
  ASSERT_TRUE(makeFolders(dir.file("work")));

  EXPECT_EQ(resolveAndRepairExtensionDirs(inputs), dir.file("bin/browser-extension"));
  // The first candidate is the answer, yet the second is written too.
  for (const char* folder : {"bin/browser-extension", "config/browser-extension"}) {
    EXPECT_EQ(readWholeFile(dir.file(folder) + "/firefox/manifest.json"), geckoManifest())
        << folder;
  }
}

TEST(ExtensionFilesTest, FallsBackWhenTheProgramFolderCannotBeWritten) {
  TempDir dir;
  ASSERT_TRUE(makeFolders(dir.file("bin")));
  blockWithFile(dir.file("bin/browser-extension"));
  // The working folder is the program's own, so both lead to the same blocked candidate and only
  // the configuration folder is left.
  ExtensionDirInputs inputs{dir.file("bin/zephyn"), dir.file("bin"), "", dir.file("config")};

  EXPECT_EQ(resolveAndRepairExtensionDirs(inputs), dir.file("config/browser-extension"));
  EXPECT_EQ(readWholeFile(dir.file("config/browser-extension/manifest.json")),
            carried("manifest.json"));

  // Without a configuration folder nothing can be chosen.
  inputs.configFolder.clear();
  EXPECT_EQ(resolveAndRepairExtensionDirs(inputs), "");

  // An unwritable configuration folder is still named, so that a later request writes it again.
  blockWithFile(dir.file("blocked-config"));
  inputs.configFolder = dir.file("blocked-config");
  EXPECT_EQ(resolveAndRepairExtensionDirs(inputs), dir.file("blocked-config/browser-extension"));
}

TEST(ExtensionFilesTest, EveryFolderNamesTheEnginesPortForTheConnector) {
  TempDir dir;
  ASSERT_TRUE(makeFolders(dir.file("bin")));
  ExtensionDirInputs inputs{dir.file("bin/zephyn"), dir.file("bin"), "", dir.file("config")};
  const std::vector<std::string> folders = {
      dir.file("bin/browser-extension"), dir.file("bin/browser-extension/firefox"),
      dir.file("config/browser-extension"), dir.file("config/browser-extension/firefox")};

  (void)resolveAndRepairExtensionDirs(inputs);  // no port known: no address file
  for (const std::string& folder : folders) EXPECT_FALSE(pathExists(folder + "/engine.json"));

  for (int port : {41234, 17890}) {  // a later start on the usual port replaces a fallback's
    inputs.enginePort = port;
    (void)resolveAndRepairExtensionDirs(inputs);
    for (const std::string& folder : folders) {
      SCOPED_TRACE(folder);
      const std::string file = folder + "/engine.json";
      // The exact text, with no newline at the end.
      EXPECT_EQ(readWholeFile(file), "{\n  \"port\": " + std::to_string(port) + "\n}");
      EXPECT_EQ(modeOf(file), 0644u);
    }
  }
  // Writing the carried files again, as opening the folder does, keeps the address.
  ASSERT_TRUE(EnsureBrowserExtensionFiles(folders[0]));
  // The carried files do not include engine.json, and writing them leaves other names in the
  // folder alone.
  EXPECT_EQ(readWholeFile(folders[0] + "/engine.json"), engineAddressFile(17890));
}

}  // namespace
}  // namespace zephyn
