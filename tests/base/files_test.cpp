/*
 * Checks the file helpers on real files in a temporary folder, mostly for what they must leave
 * untouched. Paths holding a NUL are refused, a move never replaces a file, and sizes are given
 * for regular files only. The AtomicFileWriter tests follow one order of calls, open, append,
 * commit, and read the target and the folder listing around it: until commit the old text stays,
 * and neither a commit, a dropped writer nor a failed write leaves a temporary file.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include <string>
#include <vector>

#include "support/file_size_limit.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

using namespace std::string_literals;

// With "thesis.docx" present, a path cut at its NUL would name the user's file.
TEST(Files, EveryHelperRefusesAPathWithANul) {
  test::TempDir dir;
  const std::string user = dir.file("thesis.docx");
  test::writeWholeFile(user, "the user's work");
  // The s suffix makes a std::string that keeps the NUL and what follows; as a plain literal the
  // text would end at the NUL and the path would simply be the user's file.
  const std::string hostile = user + "\0.iso"s;

  EXPECT_FALSE(writeFile(hostile, "x"));
  EXPECT_FALSE(writeFileAtomic(hostile, "x", kPrivateFileMode));
  EXPECT_FALSE(readFile(hostile));
  // Cut at its NUL this would create the folder "sub", which the last check of the test looks for.
  EXPECT_FALSE(makeFolders(dir.file("sub\0dir"s)));
  EXPECT_FALSE(pathExists(hostile));
  EXPECT_FALSE(isFolder(dir.path() + "\0"s));
  EXPECT_FALSE(regularFileSize(hostile));
  // Both this path and the one given to isFolder would name the existing folder if cut, so a
  // success here would show the cut.
  EXPECT_FALSE(freeBytesAt(dir.path() + "\0/x"s));
  // This helper's result is not looked at; the proof is that the user's file can still be read
  // below.
  removeFileQuietly(hostile);
  auto moved = moveWithoutReplacing(hostile, dir.file("elsewhere"));
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("NUL"), std::string::npos) << moved.error().message();
  EXPECT_FALSE(moveWithoutReplacing(dir.file("a"), hostile));

  EXPECT_EQ(test::readWholeFile(user), "the user's work");
  EXPECT_FALSE(pathExists(dir.file("elsewhere")));
  EXPECT_FALSE(pathExists(dir.file("sub")));
}

TEST(Files, MoveWithoutReplacingNeverTouchesAnExistingTarget) {
  test::TempDir dir;
  const std::string from = dir.file("a.part");
  const std::string to = dir.file("a.bin");
  test::writeWholeFile(from, "download");
  test::writeWholeFile(to, "user file");

  // A taken target is a normal outcome, not an error: the result holds a value, and the caller
  // tells the two cases apart by MoveOutcome.
  auto taken = moveWithoutReplacing(from, to);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, MoveOutcome::TargetTaken);
  EXPECT_EQ(test::readWholeFile(to), "user file");
  EXPECT_EQ(test::readWholeFile(from), "download");

  removeFileQuietly(to);
  auto moved = moveWithoutReplacing(from, to);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, MoveOutcome::Moved);
  EXPECT_EQ(test::readWholeFile(to), "download");
  EXPECT_FALSE(pathExists(from));

  // Nothing to move is an error, not a move.
  EXPECT_FALSE(moveWithoutReplacing(from, dir.file("b.bin")));
}

TEST(Files, RegularFileSizeAndFreeBytes) {
  test::TempDir dir;
  test::writeWholeFile(dir.file("f"), "12345");
  EXPECT_EQ(regularFileSize(dir.file("f")), 5);
  EXPECT_EQ(regularFileSize(dir.path()), std::nullopt);
  EXPECT_EQ(regularFileSize(dir.file("missing")), std::nullopt);
  // The link points to a regular file of 5 bytes, yet no size is expected: the link itself is
  // judged, not what it leads to.
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(regularFileSize(dir.file("link")), std::nullopt);

  auto free = freeBytesAt(dir.path());
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);
  EXPECT_FALSE(freeBytesAt(dir.file("missing")));
}

// Keeps just the nine permission bits, so the result compares directly with a mode such as
// kPrivateFileMode. A failed stat gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(AtomicFileWriter, PiecesBecomeTheFileOnlyAtCommit) {
  test::TempDir dir;
  const std::string path = dir.file("state.json");
  test::writeWholeFile(path, "old");
  auto writer = AtomicFileWriter::open(path, kPrivateFileMode);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append("new "));
  // An empty piece succeeds and adds nothing: "new ", "" and "text" become "new text".
  ASSERT_TRUE(writer->append(""));
  ASSERT_TRUE(writer->append("text"));
  EXPECT_EQ(test::readWholeFile(path), "old");
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(test::readWholeFile(path), "new text");
  EXPECT_EQ(modeOf(path), kPrivateFileMode);
  EXPECT_EQ(test::entriesOf(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_FALSE(writer->append("more"));  // a committed writer takes nothing more
  EXPECT_EQ(test::readWholeFile(path), "new text");
}

TEST(AtomicFileWriter, AWriterDroppedBeforeCommitLeavesTheOldFileAndNoTemporaryFile) {
  test::TempDir dir;
  const std::string path = dir.file("state.json");
  test::writeWholeFile(path, "old");
  {
    auto writer = AtomicFileWriter::open(path, kPrivateFileMode);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append("half of the new"));
    AtomicFileWriter moved = std::move(*writer);  // the moved-from writer owns nothing
    // The two entries are state.json and the temporary file. At the end of the block both writers
    // are destroyed, and the one now owning the temporary file has to remove it.
    EXPECT_EQ(test::entriesOf(dir.path()).size(), 2u);
  }
  EXPECT_EQ(test::readWholeFile(path), "old");
  EXPECT_EQ(test::entriesOf(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicFileWriter, AFullDiskInTheMiddleFailsEveryLaterStepWithTheSameError) {
  test::TempDir dir;
  const std::string path = dir.file("state.json");
  test::writeWholeFile(path, "old");
  auto writer = AtomicFileWriter::open(path, kPrivateFileMode);
  ASSERT_TRUE(writer);
  // One piece of 48 KiB fits under the 64 KiB limit, two make 96 KiB, so the second append is the
  // one that fails part way.
  const std::string piece(48 * 1024, 'x');
  Status first, later, committed;
  {
    // The limit has its own block so that it covers the writer's steps alone and not the checks
    // after it; the three results are declared outside for that reason.
    test::FileSizeLimit limit(64 * 1024);
    first = writer->append(piece);
    later = writer->append(piece);
    committed = writer->commit();
  }
  EXPECT_TRUE(first);
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().message().find("write"), std::string::npos) << later.error().message();
  ASSERT_FALSE(committed);
  // Commit must repeat the first failure rather than put the incomplete text in place or report
  // some later error.
  EXPECT_EQ(committed.error().message(), later.error().message());
  EXPECT_EQ(test::readWholeFile(path), "old");
  EXPECT_EQ(test::entriesOf(dir.path()), std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace zephyn
