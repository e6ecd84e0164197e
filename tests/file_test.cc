// Tests for the atomic file write: the mode it promises, a link left where
// the temporary file goes, and a failed rename.
#include "base/file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/testutil.h"

namespace ferrylink {
namespace {

using testing::readFile;

// Names the step and the reason, as callers' texts do.
Error failure(WriteStep step, int err) {
  return Error(std::string(writeStepName(step)) + ": " + errnoText(err), err);
}

class WriteFileAtomically : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(mkdtemp(dir_), nullptr); }
  void TearDown() override {
    for (const char* name : {"/f", "/f.tmp", "/victim", "/d/x", "/d", "/d.tmp"})
      ::remove((dir_ + std::string(name)).c_str());
    ::rmdir(dir_);
  }
  std::string at(const char* name) const { return dir_ + std::string(name); }

  char dir_[32] = "/tmp/file-test-XXXXXX";
};

TEST_F(WriteFileAtomically, GivesTheModeWhateverTheUmask) {
  for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    SCOPED_TRACE(mode);
    mode_t old = umask(077);
    Result<void> r = writeFileAtomically(at("/f"), "text", mode, true, failure);
    umask(old);
    ASSERT_TRUE(r.ok()) << r.error().text();
    struct stat st;
    ASSERT_EQ(stat(at("/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(readFile(at("/f")), "text");
  }
}

TEST_F(WriteFileAtomically, NeverWritesThroughALinkLeftAsTheTemporaryFile) {
  { std::ofstream(at("/victim")) << "keep"; }
  ASSERT_EQ(symlink(at("/victim").c_str(), at("/f.tmp").c_str()), 0);
  Result<void> r = writeFileAtomically(at("/f"), "new", 0600, false, failure);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(readFile(at("/victim")), "keep");
  EXPECT_EQ(readFile(at("/f")), "new");
}

// A FIFO at either name is replaced, never opened: opening it would wait
// for a reader. The alarm fails the test if a write waits.
TEST_F(WriteFileAtomically, AFifoAtEitherNameNeverBlocks) {
  for (const char* name : {"/f.tmp", "/f"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(mkfifo(at(name).c_str(), 0600), 0);
    alarm(10);
    Result<void> r = writeFileAtomically(at("/f"), "new", 0600, false, failure);
    alarm(0);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(readFile(at("/f")), "new");
    ::remove(at("/f").c_str());
  }
}

TEST_F(WriteFileAtomically, AFailedRenameLeavesNoTemporaryFile) {
  // A directory that is not empty cannot be replaced by a file.
  ASSERT_EQ(mkdir(at("/d").c_str(), 0700), 0);
  { std::ofstream(at("/d/x")) << "x"; }
  Result<void> r = writeFileAtomically(at("/d"), "new", 0600, false, failure);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "rename: " + errnoText(EISDIR));
  EXPECT_EQ(r.error().code(), EISDIR);
  EXPECT_NE(access(at("/d.tmp").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace ferrylink
