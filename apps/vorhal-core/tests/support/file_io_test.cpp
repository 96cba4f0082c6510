/*
 * Tests read_file on regular files, on paths that cannot be read as files and on pipes. The
 * fixture gives each test a directory of its own, and its write helper puts input there and
 * returns the path to read. Failures are compared by errno value, and pipes are reached through
 * their /proc/self/fd names.
 */
#include "support/file_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vorhal {
namespace {

class ReadFile : public ::testing::Test {
 protected:
  ReadFile() {
    // The process id and the test name keep parallel runs out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("file_io_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  ~ReadFile() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes have left its buffer
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ReadFile, ReadsEveryByte) {
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto read = read_file(write("large", bytes));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);
  auto empty = read_file(write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ReadFile, ReportsTheErrno) {
  auto missing = read_file((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto directory = read_file(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), EISDIR);
  auto under_file = read_file(write("plain", "x") + "/child");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), ENOTDIR);
}

TEST_F(ReadFile, ReadsFromAPipeUntilItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "piped", 5), 5);
  ::close(fds[1]);
  auto read = read_file("/proc/self/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "piped");

  // More than any first guess of a size it cannot know, written while it reads.
  ASSERT_EQ(::pipe(fds), 0);
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  // 300000 bytes exceed a Linux pipe's default 64 KiB capacity, so writing them before reading
  // would block for good. Closing the write end gives the reader its end of input.
  std::thread writer([&] {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n =
          ::write(fds[1], bytes.data() + done, std::min<std::size_t>(7000, bytes.size() - done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);
  });
  auto large = read_file("/proc/self/fd/" + std::to_string(fds[0]));
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(large);
  EXPECT_EQ(*large, bytes);
}

}  // namespace
}  // namespace vorhal
