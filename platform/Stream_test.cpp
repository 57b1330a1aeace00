/*
 * Tests the streams. A memory stream is read, written past its end, sought and shrunk. A file
 * stream is written, read, truncated and copied into memory. A pipe reports an unknown size but
 * can still be read. SaveToFile must replace a file whole, keep its permission bits and leave no
 * temporary file.
 */
#include "Stream.h"

#include "TestSupport_testutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(TStream, MemoryReadWriteSeek) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("hello", 5), 5);
  EXPECT_EQ(m.Position(), 5);
  EXPECT_EQ(m.Size(), 5);
  m.SetPosition(1);
  char buf[8] = {};
  EXPECT_EQ(m.Read(buf, 8), 4);  // a short read reports what came
  EXPECT_STREQ(buf, "ello");
  EXPECT_EQ(m.Read(buf, 8), 0);
  EXPECT_EQ(m.Remaining(), 0);
  // Two before the end of 5 bytes is 3, which leaves 2 remaining.
  EXPECT_EQ(m.Seek(-2, TSeekOrigin::soEnd), 3);
  EXPECT_EQ(m.Remaining(), 2);
  // Writing past the end fills the gap with zeros.
  m.SetPosition(7);
  m.Write("!", 1);
  EXPECT_EQ(m.Bytes(), std::string("hello\0\0!", 8));
  EXPECT_THROW(m.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
  m.SetSize(2);
  // Shrinking from 8 bytes pulls position 8 back to 2.
  EXPECT_EQ(m.Position(), 2);
  EXPECT_EQ(m.Bytes(), "he");
  m.SetPosition(0);
  // Only 2 bytes exist, so asking ReadBuffer for 3 throws.
  EXPECT_THROW(m.ReadBuffer(buf, 3), EReadError);
}

TEST(TStream, FileStreamAndCopy) {
  TTempDir dir;
  const std::string path = dir.File("a.bin");
  {
    TFileStream f(path, TFileMode::fmCreate);
    f.WriteBuffer("abcdef", 6);
    EXPECT_EQ(f.Size(), 6);
    EXPECT_EQ(f.Seek(2, TSeekOrigin::soBeginning), 2);
    char b[3] = {};
    EXPECT_EQ(f.Read(b, 2), 2);
    EXPECT_EQ(std::string(b, 2), "cd");
    EXPECT_EQ(f.Remaining(), 2);
    f.SetSize(3);
    // Position 4 after reading "cd" is pulled back to the new size 3.
    EXPECT_EQ(f.Position(), 3);
  }
  EXPECT_EQ(ReadFileText(path), "abc");
  TFileStream in(path, TFileMode::fmOpenRead);
  TMemoryStream m;
  // Count 0 copies the whole file from its start: 3 bytes.
  EXPECT_EQ(m.CopyFrom(in, 0), 3);
  EXPECT_EQ(m.Bytes(), "abc");
  EXPECT_THROW(TFileStream(dir.File("missing"), TFileMode::fmOpenRead), EFOpenError);
  // The file is open read-only, so the write fails.
  EXPECT_THROW(in.WriteBuffer("x", 1), EWriteError);
}

TEST(TStream, PipeHasNoSize) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TFileStream r(fds[0], true), w(fds[1], true);
  w.WriteBuffer("xyz", 3);
  // Size, Remaining and Seek all report -1 on a pipe, yet reading still works.
  EXPECT_EQ(r.Size(), -1);
  EXPECT_EQ(r.Remaining(), -1);
  EXPECT_EQ(r.Seek(0, TSeekOrigin::soCurrent), -1);
  char b[3];
  EXPECT_EQ(r.Read(b, 3), 3);
}

TEST(TStream, SaveToFileReplacesWhole) {
  TTempDir dir;
  const std::string path = dir.File("settings.ini");
  {
    std::ofstream(path) << "old content that is longer";
  }
  chmod(path.c_str(), 0640);
  TMemoryStream m(std::string_view("new"));
  m.SaveToFile(path);
  EXPECT_EQ(ReadFileText(path), "new");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The replacement must keep the old file's mode of 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
  TMemoryStream back;
  back.LoadFromFile(path);
  EXPECT_EQ(back.Bytes(), "new");
  // A path under missing folders cannot be created, so EFOpenError is raised.
  EXPECT_THROW(m.SaveToFile(dir.File("no/such/dir/x")), EFOpenError);
}

}  // namespace
