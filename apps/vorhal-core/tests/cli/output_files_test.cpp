/*
 * Checks the two functions that put JSON into a file, write_record_file() for a type with its own
 * write_record() and write_json_file() for a generic value, against real temporary directories.
 * Both report failure with a fixed text that tells which step went wrong: making the directory,
 * encoding or writing. The tests compare file contents byte for byte, and also look at permissions
 * and at what a failed call leaves behind.
 */
#include "cli/output_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cmath>
#include <filesystem>

#include "test_support.h"

namespace vorhal::cli {
namespace {

namespace fs = std::filesystem;
using vorhal::testing::read_file;
using vorhal::testing::TempDir;

struct Sample {
  std::string name;
};
// write_record_file() finds this overload through the type of its argument, so it has to stay in
// the same namespace as Sample. The empty object is there to pin its one-line form.
void write_record(json::Writer& writer, const Sample& sample) {
  writer.begin_object();
  writer.key("name");
  writer.string(sample.name);
  writer.key("empty");
  writer.begin_object();
  writer.end_object();
  writer.end_object();
}

// Restores the process umask when the test ends.
class Umask {
 public:
  // umask() returns the mask it replaces, so one call both sets the new one and saves the old.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permissions together with the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

TEST(OutputFiles, CreatesMissingParentsWithUmaskModesAndWritesWithoutFinalLineFeed) {
  TempDir dir;
  // Directories come out as 0777 & ~027 = 0750 and the file as 0666 & ~027 = 0640. The mask is set
  // after the temporary directory exists, so that one is not affected.
  Umask mask(027);
  const auto path = dir.path() / "out" / "nested" / "report.json";
  ASSERT_TRUE(write_record_file(path.string(), Sample{"x"}));
  EXPECT_EQ(read_file(path), "{\n  \"name\": \"x\",\n  \"empty\": {}\n}");
  EXPECT_EQ(mode_of(dir.path() / "out"), 0750u);
  EXPECT_EQ(mode_of(dir.path() / "out" / "nested"), 0750u);
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST(OutputFiles, OverwritesALongerFileCompletely) {
  TempDir dir;
  const auto path = dir.path() / "report.json";
  // Far longer than the new content: a write that did not truncate would leave a tail of z behind
  // it.
  vorhal::testing::write_file(path, std::string(10000, 'z'));
  ASSERT_TRUE(write_record_file(path.string(), Sample{"short"}));
  EXPECT_EQ(read_file(path), "{\n  \"name\": \"short\",\n  \"empty\": {}\n}");
}

TEST(OutputFiles, EachStepFailsWithItsOwnText) {
  TempDir dir;
  vorhal::testing::write_file(dir.path() / "plain", "x");
  fs::create_directory(dir.path() / "directory");
  // A regular file in the place of a parent stops the directory step. An existing directory as the
  // target passes that step, because its parent is there, and fails only when the file is to be
  // written; the empty last component adds a trailing slash to the same case.
  const std::pair<fs::path, std::string_view> cases[] = {
      {dir.path() / "plain" / "report.json", kOutputDirectoryFailure},
      {dir.path() / "plain" / "deeper" / "report.json", kOutputDirectoryFailure},
      {dir.path() / "directory", kOutputWriteFailure},
      {dir.path() / "directory" / "", kOutputWriteFailure},
  };
  for (const auto& [path, text] : cases) {
    const auto record = write_record_file(path.string(), Sample{"x"});
    ASSERT_FALSE(record) << path;
    EXPECT_EQ(record.error(), text) << path;
    const auto value = write_json_file(path.string(), json::Value(nullptr));
    ASSERT_FALSE(value) << path;
    EXPECT_EQ(value.error(), text) << path;
  }
  EXPECT_EQ(read_file(dir.path() / "plain"), "x");
}

TEST(OutputFiles, GenericValuesAreSortedAndNonFiniteNumbersCannotBeEncoded) {
  TempDir dir;
  const auto path = dir.path() / "submission.json";
  ASSERT_TRUE(
      write_json_file(path.string(), boost::json::parse(R"({"b":[1,{"d":0,"c":[]}],"a":"x"})")));
  EXPECT_EQ(read_file(path),
            "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {\n      \"c\": [],\n      \"d\": 0\n"
            "    }\n  ]\n}");

  boost::json::object nested;
  nested["ok"] = 1;
  // JSON has no notation for infinity, and one such number deep inside is enough to refuse the
  // whole value.
  nested["bad"] = boost::json::array{1.0, INFINITY};
  const auto failed = write_json_file((dir.path() / "new" / "x.json").string(), nested);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kOutputEncodeFailure);
  // The directory step came first and stays; no file was written.
  EXPECT_TRUE(fs::is_directory(dir.path() / "new"));
  EXPECT_FALSE(fs::exists(dir.path() / "new" / "x.json"));
}

}  // namespace
}  // namespace vorhal::cli
