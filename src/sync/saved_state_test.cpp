#include "sync/saved_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "tests/support/temp_home.h"

namespace {

using cloud::Record;

auto fields(const Record& r) { return std::tie(r.rel_path, r.base_sha, r.remote_sha, r.local_sha); }

class SavedStateTest : public testing::Test {
 protected:
  SavedStateTest() {
    db = std::move(*cloud::open_db());
    other = std::move(*cloud::open_db());
  }

  // The record row of a key as another connection sees it: only what was committed.
  std::optional<Record> committed(const std::string& key) {
    auto rows = cloud::load_records(other.get());
    EXPECT_TRUE(rows.has_value());
    auto it = rows->find(key);
    if (it == rows->end()) return std::nullopt;
    return it->second;
  }

  // Every entry equals its row, and no row lacks an entry.
  void expect_rows_match(const cloud::SavedState& saved) {
    auto rows = cloud::load_records(db.get());
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), saved.records().size());
    for (const auto& [key, record] : saved.records()) {
      ASSERT_TRUE(rows->contains(key)) << key;
      EXPECT_EQ(fields(rows->at(key)), fields(record)) << key;
    }
  }

  testing_support::TempHome home;
  cloud::Db db;
  cloud::Db other;
};

// Memory keeps an agreement's usual hash once, as its bytes: every form of text a record can hold
// reads back exactly, and a record written again as it is writes nothing, whatever its form.
TEST_F(SavedStateTest, EveryFormOfRecordTextReadsBackExactly) {
  const std::string hex(64, 'a'), upper(64, 'A');
  const Record records[] = {
      Record::agreed("a.txt", hex),
      Record::frozen("b.txt", hex, std::string(63, 'b') + "c"),
      Record::agreed("c.txt", hex).sending(hex),
      Record::agreed("d.txt", hex).changed(upper),
      Record{"e.txt", "", "", ""},
      Record{"f.txt", upper, hex + "0", "h1"},
      Record::agreed("g.txt", upper),
      Record::agreed("h.txt", "h1"),
  };
  cloud::SavedState saved(db.get());
  ASSERT_TRUE(saved.load());
  for (size_t i = 0; i < std::size(records); ++i)
    ASSERT_TRUE(saved.put_record("k" + std::to_string(i), records[i]));
  const int writes = sqlite3_total_changes(db.get());
  cloud::SavedState again(db.get());
  ASSERT_TRUE(again.load());
  for (size_t i = 0; i < std::size(records); ++i) {
    const std::string key = "k" + std::to_string(i);
    SCOPED_TRACE(key);
    ASSERT_TRUE(saved.record(key));
    EXPECT_EQ(fields(*saved.record(key)), fields(records[i]));
    ASSERT_TRUE(again.record(key));
    EXPECT_EQ(fields(*again.record(key)), fields(records[i]));
    ASSERT_TRUE(again.put_record(key, records[i]));
    EXPECT_EQ(again.agreed_at(key, records[i].rel_path), !records[i].is_frozen());
  }
  EXPECT_EQ(sqlite3_total_changes(db.get()), writes) << "an unchanged row was written";
  expect_rows_match(again);
}

TEST_F(SavedStateTest, RowAndEntryAreWrittenTogetherAndUnchangedOnesNotAtAll) {
  cloud::SavedState saved(db.get());
  ASSERT_TRUE(saved.load());
  const Record a = Record::agreed("a.txt", "h1");
  ASSERT_TRUE(saved.put_record("a", a));
  ASSERT_TRUE(saved.put_seen("a", "a.txt", "file"));
  expect_rows_match(saved);

  const int writes = sqlite3_total_changes(db.get());
  ASSERT_TRUE(saved.put_record("a", a));
  ASSERT_TRUE(saved.put_seen("a", "a.txt", "file"));
  EXPECT_EQ(sqlite3_total_changes(db.get()), writes) << "an unchanged row was written";

  ASSERT_TRUE(saved.put_record("a", a.sending("h2")));
  EXPECT_EQ(sqlite3_total_changes(db.get()), writes + 1);
  expect_rows_match(saved);

  // A fresh load sees exactly what the entries held.
  cloud::SavedState again(db.get());
  ASSERT_TRUE(again.load());
  EXPECT_EQ(fields(again.records().at("a")), fields(saved.records().at("a")));
  EXPECT_EQ(again.seen().at("a").rel_path, "a.txt");

  ASSERT_TRUE(saved.forget("a"));
  EXPECT_FALSE(saved.record("a"));
  EXPECT_TRUE(saved.forgotten("a"));
  expect_rows_match(saved);
}

// A step's writes become lasting together at its end; a note lasts at once, with everything
// written before it; a step that never ends (the process gone) leaves the notes alone.
TEST_F(SavedStateTest, StepWritesLastAtTheEndAndNotesAtOnce) {
  {
    cloud::SavedState saved(db.get());
    saved.begin_step();
    ASSERT_TRUE(saved.put_record("a", Record::agreed("a.txt", "h1")));
    EXPECT_FALSE(committed("a")) << "visible before the step ended";
    ASSERT_TRUE(saved.end_step());
    ASSERT_TRUE(committed("a"));

    saved.begin_step();
    ASSERT_TRUE(saved.put_record("b", Record::agreed("b.txt", "h1")));
    ASSERT_TRUE(saved.note("a", saved.record("a")->sending("h2")));
    ASSERT_TRUE(committed("b"));
    ASSERT_TRUE(committed("a"));
    EXPECT_EQ(committed("a")->sending_sha(), "h2");

    ASSERT_TRUE(saved.put_record("c", Record::agreed("c.txt", "h1")));
    ASSERT_TRUE(saved.settle());  // before an upload that writes through its own connection
    ASSERT_TRUE(committed("c"));
    ASSERT_TRUE(cloud::save_part(other.get(), "key", "upload", 0)) << "the store stayed locked";

    ASSERT_TRUE(saved.put_record("d", Record::agreed("d.txt", "h1")));
  }  // the step never ends
  EXPECT_FALSE(committed("d"));
  EXPECT_TRUE(committed("a") && committed("b") && committed("c"));
  EXPECT_NE(sqlite3_get_autocommit(db.get()), 0) << "a transaction was left open";
}

TEST_F(SavedStateTest, AFailedPathRewriteChangesNeitherRowsNorEntries) {
  cloud::SavedState saved(db.get());
  ASSERT_TRUE(saved.put_record("a", Record::agreed("Work/a.txt", "h")));
  ASSERT_TRUE(saved.put_seen("a", "Work/a.txt", "file"));
  ASSERT_TRUE(saved.put_seen("w", "Work", "folder"));
  // Another connection holds the write lock past the busy timeout's first tries: the rewrite
  // cannot begin.
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db.get(), 1);
  EXPECT_FALSE(saved.move_paths("Work", "Jobs"));
  ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(saved.record("a")->rel_path, "Work/a.txt");
  EXPECT_EQ(saved.seen_of("w")->rel_path, "Work");
  expect_rows_match(saved);

  ASSERT_TRUE(saved.move_paths("Work", "Jobs"));
  EXPECT_EQ(saved.record("a")->rel_path, "Jobs/a.txt");
  EXPECT_EQ(saved.seen_of("a")->rel_path, "Jobs/a.txt");
  EXPECT_EQ(saved.seen_of("w")->rel_path, "Jobs");
  expect_rows_match(saved);
}

}  // namespace
