// Where a download goes, by the one set of rules that creation and a run's probe share.
#include "engine/placement.h"

#include <gtest/gtest.h>

#include "engine/transfer/connection_count.h"

namespace zephyn {
namespace {

// Fills in only the two fields these cases need; the rest of the result keeps its defaults.
ProbeResult probed(std::string name, std::string category) {
  ProbeResult r;
  r.fileName = std::move(name);
  r.category = std::move(category);
  return r;
}

TEST(Placement, BeforeAProbeTheCreatorsChoicesWinElseTheAddressSuggests) {
  const FolderRule rule{"/dl", true};
  // The name stays empty for the probe to fill, but the .zip in the address already settles the
  // category and its folder.
  Placement p = initialPlacement("http://h.test/a.zip", "", "", "", rule);
  EXPECT_EQ(p.fileName, "");
  EXPECT_EQ(p.category, "compressed");
  EXPECT_EQ(p.saveDir, "/dl/Compressed");

  // The colon becomes an underscore, and the .txt of the chosen name outweighs the .zip of the
  // address.
  p = initialPlacement("http://h.test/a.zip", "notes:1.txt", "", "", rule);
  EXPECT_EQ(p.fileName, "notes_1.txt");
  EXPECT_EQ(p.category, "documents");

  // A chosen folder is used as it stands: the category adds no Videos folder below /mine.
  p = initialPlacement("http://h.test/a.zip", "", "videos", "/mine", rule);
  EXPECT_EQ(p.category, "videos");
  EXPECT_EQ(p.saveDir, "/mine");

  // An address without an extension stays in the base folder, and with the rule's flag off even a
  // .zip does.
  EXPECT_EQ(initialPlacement("http://h.test/page", "", "", "", rule).saveDir, "/dl");
  EXPECT_EQ(initialPlacement("http://h.test/a.zip", "", "", "", {"/dl", false}).saveDir, "/dl");
}

TEST(Placement, AProbeNamesWhatWasUnnamedAndFilesWhatWasGeneral) {
  const FolderRule rule{"/dl", true};
  struct Case {
    const char* name;
    Placement before;
    const FolderRule* rule;
    Placement want;
  };
  // A null rule means the folder is already settled, so only name and category may change: "/dl"
  // then stays "/dl" although the file turns out to be a video.
  const Case cases[] = {
      {"unnamed, general, default folder",
       {"", "general", "/dl"},
       &rule,
       {"movie.mp4", "videos", "/dl/Videos"}},
      {"a made-up name is replaced",
       {placeholderName("0123456789abcdef"), "general", "/dl"},
       nullptr,
       {"movie.mp4", "videos", "/dl"}},
      {"a chosen name and category stay",
       {"mine.bin", "programs", "/dl/Programs"},
       &rule,
       {"mine.bin", "programs", "/dl/Programs"}},
      {"the run keeps its folder",
       {"", "", "/chosen"},
       nullptr,
       {"movie.mp4", "videos", "/chosen"}},
  };
  for (const Case& c : cases) {
    Placement got = placeAfterProbe(c.before, probed("movie.mp4", "videos"), c.rule);
    EXPECT_EQ(got.fileName, c.want.fileName) << c.name;
    EXPECT_EQ(got.category, c.want.category) << c.name;
    EXPECT_EQ(got.saveDir, c.want.saveDir) << c.name;
  }
  // The made-up name takes the first six characters of the identifier.
  EXPECT_EQ(placeholderName("0123456789abcdef"), "download_012345");
}

TEST(Placement, FilesSitBesideTheTarget) {
  const TaskFiles f = filesBeside("/dl/a.zip");
  EXPECT_EQ(f.partPath, "/dl/a.zip.korvan.part");
  EXPECT_EQ(f.metaPath, "/dl/a.zip.korvan.meta");
}

TEST(ConnectionCount, TheCreatorsCountElseTheMachinesOrTheSetting) {
  const HardwareProfile hardware = profileFromFacts({8, 16ULL << 30, "CPU"});  // 12 per file
  struct Case {
    ConnectionRequest request;
    std::int64_t want;
  };
  // Each request holds the asked count, the known size and the machineCount flag. 50 is capped at
  // 32, and zero or less counts as no choice. The setting's 6 then applies, unless a positive size
  // or the flag brings in the machine's 12.
  const Case cases[] = {
      {{3, 0, false}, 3},        {{50, 0, false}, 32}, {{0, 0, false}, 6},
      {{0, 1 << 20, false}, 12}, {{0, 0, true}, 12},   {{-1, -1, false}, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionsForNewTask(c.request, hardware, 6), c.want)
        << c.request.requested << " " << c.request.knownSize << " " << c.request.machineCount;
  }
  // A count of 0 is planned as 8, while a positive one passes through.
  EXPECT_EQ(connectionsToPlan(0), 8);
  EXPECT_EQ(connectionsToPlan(5), 5);
}

}  // namespace
}  // namespace zephyn
