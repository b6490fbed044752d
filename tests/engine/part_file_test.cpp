// The part file on its own: made only where nothing is, never through a link, and noticing when
// another program cuts, deletes or replaces it.
#include "engine/transfer/part_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "base/files.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

using namespace std::string_literals;

// createNew answers on two levels: the outer result fails on an error, and the inner value is
// empty when something already has the name. The message tells these apart, and the open file is
// moved out to the caller.
PartFile created(const std::string& path) {
  auto file = PartFile::createNew(path);
  EXPECT_TRUE(file && *file) << (file ? "taken" : file.error().message());
  return std::move(**file);
}

Status write(const PartFile& file, std::string_view bytes, std::int64_t offset) {
  return file.writeAt(std::span<const char>(bytes.data(), bytes.size()), offset);
}

TEST(PartFile, IsMadeOnlyWhereNothingIsAndNeverThroughALink) {
  test::TempDir dir;
  const std::string user = dir.file("user.bin");
  test::writeWholeFile(user, "the user's");

  auto taken = PartFile::createNew(user);
  ASSERT_TRUE(taken);
  // A taken name is a normal answer with nothing inside, not an error, so a caller can go on to
  // another name.
  EXPECT_FALSE(*taken);
  ASSERT_EQ(::symlink(user.c_str(), dir.file("link.part").c_str()), 0);
  auto throughLink = PartFile::createNew(dir.file("link.part"));
  ASSERT_TRUE(throughLink);
  EXPECT_FALSE(*throughLink);
  // Opening through a link is an error, unlike the missing file below, which gives a successful
  // but empty answer.
  EXPECT_FALSE(PartFile::openExisting(dir.file("link.part")));
  // The s suffix keeps the zero byte inside the path. A system call would stop reading there and
  // make a.part instead of the name asked for.
  EXPECT_FALSE(PartFile::createNew(dir.file("a.part\0"s + "x")));
  EXPECT_EQ(test::readWholeFile(user), "the user's");

  auto missing = PartFile::openExisting(dir.file("missing.part"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(PartFile, WritesStayWithinTheLimitAndKeepOneByteBeyond) {
  test::TempDir dir;
  PartFile file = created(dir.file("f.part"));
  // A limit of 10 allows offsets 0 to 9. One byte at 10 is refused, and so is "xy" at 9, which
  // would cover 9 and 10.
  file.setWriteLimit(10);
  ASSERT_TRUE(write(file, "0123456789", 0));
  EXPECT_FALSE(write(file, "x", 10));
  EXPECT_FALSE(write(file, "xy", 9));
  // Byte 9 is still '9', so the refused write was not done in part. The file is 11 bytes long: the
  // ten of the limit and one zero byte beyond.
  EXPECT_EQ(test::readWholeFile(dir.file("f.part")), "0123456789"s + '\0');
  EXPECT_EQ(file.inspectAt(dir.file("f.part"), 10), PartFileDamage::None);
}

#if defined(__linux__)
// A file system in memory has no blocks to hold back, and clearing every page of a large file
// before its first byte only delays the download: the length alone is set there.
TEST(PartFile, ReservingInMemorySetsTheLengthOnly) {
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    GTEST_SKIP() << "no file system in memory at /dev/shm";
  }
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char folder[] = "/dev/shm/zephyn-part-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/f.part";
  {
    PartFile file = created(path);
    ASSERT_TRUE(file.reserve(8 << 20));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The length is 8 << 20 = 8388608 bytes while no block is in use: pages are taken only when
    // something is written.
    EXPECT_EQ(st.st_size, 8 << 20);
    EXPECT_EQ(st.st_blocks, 0);
    ASSERT_TRUE(write(file, "tail", (8 << 20) - 4));
    EXPECT_EQ(file.inspectAt(path, 8 << 20), PartFileDamage::None);
  }
  // The folder can be removed only once it is empty, so the part file goes first.
  removeFileQuietly(path);
  ::rmdir(folder);
}
#endif

TEST(PartFile, ShorteningIsNoticedAndOnlyIntactBytesAreKept) {
  test::TempDir dir;
  const std::string path = dir.file("f.part");
  PartFile file = created(path);
  // The layout is 400 bytes of 'a' from 0, a gap, then 100 of 'b' from 800. Cutting at 300 loses
  // the end of the first run and all of the second.
  ASSERT_TRUE(file.setLength(1000));
  ASSERT_TRUE(write(file, std::string(400, 'a'), 0));
  ASSERT_TRUE(write(file, std::string(100, 'b'), 800));
  ASSERT_EQ(::truncate(path.c_str(), 300), 0);

  // The next write, even one that would fill the file up again, is refused.
  EXPECT_FALSE(write(file, std::string(100, 'c'), 900));
  EXPECT_EQ(file.damage(), PartFileDamage::Shortened);
  // Offset 0 lies within what is left, yet the write is refused: once damage is recorded, nothing
  // is written until dropLostBytes has settled it.
  EXPECT_FALSE(write(file, "d", 0));
  auto intact = file.dropLostBytes();
  ASSERT_TRUE(intact);
  EXPECT_EQ(*intact, 300);
  EXPECT_EQ(test::readWholeFile(path), std::string(300, 'a'));
  EXPECT_EQ(file.damage(), PartFileDamage::None);
  // With the damage cleared, writing goes on from the first lost byte, 300.
  EXPECT_TRUE(write(file, std::string(100, 'a'), 300));
}

TEST(PartFile, ShorteningAfterTheLastWriteShowsBeforeTheMove) {
  test::TempDir dir;
  const std::string path = dir.file("f.part");
  PartFile file = created(path);
  ASSERT_TRUE(write(file, std::string(500, 'a'), 0));
  // One byte is cut and no write follows, so only inspectAt, told to expect 500 bytes, can notice.
  ASSERT_EQ(::truncate(path.c_str(), 499), 0);
  EXPECT_EQ(file.inspectAt(path, 500), PartFileDamage::Shortened);
  EXPECT_EQ(file.dropLostBytes().value_or(-1), 499);
}

TEST(PartFile, ANameThatNoLongerLeadsToTheFileIsNoticed) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& dir)> act;
    bool writesNotice;  // an unlinked file is noticed by the next write already
  };
  // Deleting the file, or renaming another over it, leaves the open one without a name, which a
  // write notices. A file moved away still has a name, so writes succeed and only a look at the
  // old path shows the loss.
  const std::vector<Case> cases = {
      {"deleted", [](const std::string& p, const std::string&) { removeFileQuietly(p); }, true},
      {"replaced",
       [](const std::string& p, const std::string& d) {
         test::writeWholeFile(d + "/other", "someone else's");
         ASSERT_EQ(::rename((d + "/other").c_str(), p.c_str()), 0);
       },
       true},
      {"moved away",
       [](const std::string& p, const std::string& d) {
         ASSERT_EQ(::rename(p.c_str(), (d + "/elsewhere").c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("f.part");
    PartFile file = created(path);
    ASSERT_TRUE(write(file, "abc", 0));
    c.act(path, dir.path());
    EXPECT_EQ(!write(file, "def", 3), c.writesNotice);
    EXPECT_EQ(file.inspectAt(path, 3), PartFileDamage::Gone);
  }
}

}  // namespace
}  // namespace zephyn
