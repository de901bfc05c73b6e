/*
 * Tests the tasks.dat store inside a sandboxed XDG_CONFIG_HOME: a 4-byte little-endian record
 * count followed by fixed 535-byte records. The fixture points the environment at the sandbox
 * before each test, and the tests check the byte layout, reuse of ids for identical records,
 * one-byte status updates, cut values, rejection of bad files and recovery from a torn append.
 */
#include <gtest/gtest.h>

#include "config/task_store.hpp"
#include "support/sandbox.hpp"

namespace fluxa::config {
namespace {

class TaskStore : public ::testing::Test {
 protected:
  // tasks_file expects the store under sb_.xdg()/fluxa, which holds only once the environment
  // points at the sandbox.
  void SetUp() override { sb_.use_in_process(); }
  std::filesystem::path tasks_file() const { return sb_.xdg() / "fluxa" / "tasks.dat"; }
  std::string bytes() const { return test::read_file(tasks_file()); }

  static FileMd5 md5_of(std::uint8_t seed) {
    FileMd5 m{};
    // Seed 1 gives bytes 1, 2, 3 and so on, so different seeds give different MD5 fields.
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(seed + i);
    return m;
  }

  test::Sandbox sb_;
};

TEST_F(TaskStore, FirstRecordLayout) {
  EXPECT_FALSE(read_file_metadata().ok());  // no file yet
  auto id = add_task("/d/a.mp4", "http://h/a.mp4", md5_of(1), 0x0102030405060708ull, TaskStatus::Downloading);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 0u);
  std::string b = bytes();
  // 539 is the 4-byte count plus one 535-byte record, whose layout the checks below trace: 8-byte
  // little-endian size at offset 4, MD5 at 12, status byte at 28, 255-byte name at 29 and 255-byte
  // URL at 284, so 8 + 16 + 1 + 255 + 255 = 535.
  ASSERT_EQ(b.size(), 539u);
  EXPECT_EQ(b.substr(0, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(b.substr(4, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(static_cast<std::uint8_t>(b[12]), 1);
  EXPECT_EQ(static_cast<std::uint8_t>(b[4 + 24]), 1);  // Downloading
  EXPECT_EQ(b.substr(4 + 25, 8), "/d/a.mp4");
  EXPECT_EQ(b[4 + 25 + 8], '\0');
  EXPECT_EQ(b.substr(4 + 280, 14), "http://h/a.mp4");
  EXPECT_EQ(b.find_first_not_of('\0', 4 + 280 + 14), std::string::npos);

  auto all = read_file_metadata();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].file_md5, md5_of(1));
}

TEST_F(TaskStore, DuplicateReturnsExistingIdWithoutAppending) {
  ASSERT_EQ(*add_task("a", "u", md5_of(1), 10, TaskStatus::Downloading), 0u);
  ASSERT_EQ(*add_task("b", "u", md5_of(1), 10, TaskStatus::Downloading), 1u);
  ASSERT_TRUE(set_file_metadata_status(0, TaskStatus::Removed).ok());
  // Identical record (status aside): the old id, still Removed.
  EXPECT_EQ(*add_task("a", "u", md5_of(1), 10, TaskStatus::Downloading), 0u);
  // 4 + 2 * 535 = 1074 bytes: the repeated add appended nothing.
  EXPECT_EQ(bytes().size(), 4 + 2 * TaskMetadata::kSize);
  EXPECT_EQ((*read_file_metadata())[0].task_status, TaskStatus::Removed);
  // Differences in size or URL make a new record; a Removed record is never searched for.
  EXPECT_EQ(*add_task("a", "u", md5_of(1), 11, TaskStatus::Downloading), 2u);
  EXPECT_EQ(*add_task("a", "u", md5_of(1), 10, TaskStatus::Removed), 3u);
}

TEST_F(TaskStore, StatusChangeTouchesOneByte) {
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(add_task("f", "u", md5_of(i), 1, TaskStatus::Downloading).ok());
  std::string before = bytes();
  ASSERT_TRUE(set_file_metadata_status(2, TaskStatus::Finished).ok());
  std::string after = bytes();
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i)
    if (i != 4 + 2 * 535 + 24) EXPECT_EQ(before[i], after[i]) << "byte " << i;
  EXPECT_EQ(after[4 + 2 * 535 + 24], '\0');
}

TEST_F(TaskStore, IndexOutOfRange) {
  EXPECT_FALSE(set_file_metadata_status(0, TaskStatus::Removed).ok());  // no file
  ASSERT_TRUE(add_task("f", "u", md5_of(0), 1, TaskStatus::Downloading).ok());
  std::string before = bytes();
  auto st = set_file_metadata_status(1, TaskStatus::Removed);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Index out of range");
  EXPECT_EQ(bytes(), before);
}

TEST_F(TaskStore, LongValuesAreCutAt255Bytes) {
  std::string url(300, 'x');
  ASSERT_TRUE(add_task("f", url, md5_of(0), 1, TaskStatus::Downloading).ok());
  auto rec = (*read_file_metadata())[0];
  // A 300-byte URL fills its whole 255-byte field with 'x', and the file stays at 539 bytes.
  EXPECT_TRUE(std::all_of(rec.file_url.begin(), rec.file_url.end(), [](auto c) { return c == 'x'; }));
  EXPECT_EQ(bytes().size(), 539u);
}

TEST_F(TaskStore, InvalidStatusOrShortFileFailsWholeRead) {
  for (std::uint8_t i = 0; i < 2; ++i) ASSERT_TRUE(add_task("f", "u", md5_of(i), 1, TaskStatus::Downloading).ok());
  std::string good = bytes();
  std::string bad = good;
  // 4 + 535 + 24 is the second record's status byte; with 7 there, the whole read fails, not only
  // that record.
  bad[4 + 535 + 24] = 7;
  test::write_file(tasks_file(), bad);
  EXPECT_FALSE(read_file_metadata().ok());
  std::string promising_more = good;
  // A count of 3 with only two records stored makes the file too short.
  promising_more[0] = 3;
  test::write_file(tasks_file(), promising_more);
  EXPECT_FALSE(read_file_metadata().ok());
}

TEST_F(TaskStore, AppendInterruptedBeforeCountReadsBackWhole) {
  ASSERT_TRUE(add_task("a", "u", md5_of(1), 1, TaskStatus::Downloading).ok());
  // What an append leaves when it dies between the record and the count: a record beyond
  // the count.
  std::string torn = bytes() + std::string(300, '\x5a');
  test::write_file(tasks_file(), torn);
  auto all = read_file_metadata();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 1u);
  // The next append goes where the count says, over the torn bytes.
  EXPECT_EQ(*add_task("b", "u", md5_of(2), 2, TaskStatus::Downloading), 1u);
  all = read_file_metadata();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].file_md5, md5_of(2));
  // The torn file was 539 + 300 = 839 bytes; the new record at offset 539 covers it up to 1073, so
  // no torn byte survives in the 1074-byte file.
  EXPECT_EQ(bytes().size(), 4 + 2 * 535u);
}

TEST_F(TaskStore, RecordRoundTripAndDebugForm) {
  TaskMetadata m;
  m.file_size = 5;
  m.task_status = TaskStatus::Paused;
  m.file_name[0] = 'n';
  ByteWriter w;
  m.write_to_writer(w);
  ASSERT_EQ(w.data().size(), TaskMetadata::kSize);
  ByteReader r(w.data());
  auto back = TaskMetadata::from_reader(r);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(debug_form(m).starts_with("TaskMetadata { file_size: 5, file_md5: [0, 0,"));
  EXPECT_NE(debug_form(m).find("task_status: Paused"), std::string::npos);
  // 534 bytes is one short of kSize, so the read must fail.
  ByteReader short_reader(ByteSpan(w.data()).first(534));
  EXPECT_FALSE(TaskMetadata::from_reader(short_reader).ok());
}

TEST_F(TaskStore, FileExists) {
  EXPECT_TRUE(file_exists(sb_.root()));
  EXPECT_FALSE(file_exists(sb_.root() / "nothing"));
}

}  // namespace
}  // namespace fluxa::config
