/*
 * Tests for the snapshot and restore handlers, called directly so that arguments the call path
 * would refuse can reach them. snapshot_result keeps the raw ToolResult, snapshot and restore
 * parse its answer into JSON, and restore_text returns the raw text for checks against exact error
 * strings. The cases cover storing non-ASCII text with its receipt, refusing bad input without
 * storing, and restoring newest-first under a clamped limit or by a named id.
 */
#include "tools/snapshot.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/master_keys.h"
#include "ledger/ledger.h"
#include "memory/episodic_store.h"
#include "support/record_stamp.h"
#include "support/run_sync.h"
#include "support/tool_test.h"

namespace korvane {
namespace {

using testing::run_sync;
using testing::tool_answer;
using testing::tool_text;

// The handlers run directly: some cases give arguments the call path would refuse.
class SnapshotTest : public testing::ToolTest {
 protected:
  ToolResult snapshot_result(const Json& args) {
    return run_sync(te_.io, handle_snapshot(*te_.engine, *project_, args));
  }
  Json snapshot(const Json& args) { return tool_answer(snapshot_result(args)); }
  std::string restore_text(const Json& args) {
    return tool_text(run_sync(te_.io, handle_restore(*te_.engine, *project_, args)));
  }
  Json restore(const Json& args) {
    return tool_answer(run_sync(te_.io, handle_restore(*te_.engine, *project_, args)));
  }
};

TEST_F(SnapshotTest, StoresTurkishTextUnescapedWithItsReceipt) {
  // Turkish letters make the UTF-8 byte count larger than the code-point count, which the size
  // checks below rely on.
  std::string summary = "Şirket ağında ölçüm yaptık; çözüm: ığdır sunucusu";
  // The padded summary comes back trimmed in the restored payload.
  Json r = snapshot({{"session_summary", "  " + summary + "\n"},
                     {"decisions", {"use İstanbul region", "keep ğ"}},
                     {"artifacts", {{"file", "src/ölçüm.cc"}}},
                     {"topic_tags", {"auth"}}});
  ASSERT_EQ(r["status"], "snapshot_stored") << r.dump();
  EXPECT_EQ(r["encrypted"], true);

  auto stored = run_sync(te_.io, episodic::get(*project_, r["snapshot_id"].get<std::string>()));
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->content.find(summary), std::string::npos) << "kept unescaped";
  EXPECT_EQ(stored->content.find("\\u"), std::string::npos);
  EXPECT_EQ(stored->classification, "snapshot");
  EXPECT_EQ(stored->source_type, "snapshot");
  // The "snapshot" tag is placed ahead of the caller's tags.
  EXPECT_EQ(stored->topic_tags, (std::vector<std::string>{"snapshot", "auth"}));
  // Code points, not UTF-8 bytes.
  EXPECT_EQ(r["size_bytes"], static_cast<int64_t>(cp_len(stored->content)));
  // Worked check: size_bytes counts code points, so with multi-byte letters it is smaller than
  // content.size().
  EXPECT_LT(r["size_bytes"].get<int64_t>(), static_cast<int64_t>(stored->content.size()));

  auto receipt = get_receipt(*project_, r["receipt_id"].get<std::string>());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->receipt_type, "snapshot");
  EXPECT_EQ(receipt->metadata["tag"], SNAPSHOT_MARKER);
  EXPECT_EQ(receipt->metadata["decisions_count"], 2);
  EXPECT_EQ(receipt->metadata["code_changes_count"], 0);
  EXPECT_EQ(receipt->metadata["payload_size"], r["size_bytes"]);

  Json back = restore(Json::object());
  ASSERT_EQ(back["status"], "restored");
  ASSERT_EQ(back["count"], 1);
  const Json& entry = back["snapshots"][0];
  EXPECT_EQ(entry["structured"], true);
  EXPECT_EQ(entry["payload"]["session_summary"], summary);
  EXPECT_EQ(entry["payload"]["decisions"][0], "use İstanbul region");
  // Fields the snapshot did not give are restored with empty defaults.
  EXPECT_EQ(entry["payload"]["open_questions"], Json::array());
  EXPECT_EQ(entry["payload"]["user_intent"], "");
  EXPECT_EQ(entry["payload"]["tag"], SNAPSHOT_MARKER);
  // created_at uses no ISO 'T' separator.
  EXPECT_EQ(entry["created_at"].get<std::string>().find('T'), std::string::npos);
}

TEST_F(SnapshotTest, RefusesBadInputWithoutStoring) {
  // Cases: summary missing, summary only whitespace, decisions not a list, and artifacts whose
  // items are numbers.
  const Json cases[] = {
      Json::object(),
      {{"session_summary", "   \t "}},
      {{"session_summary", "ok"}, {"decisions", "not a list"}},
      {{"session_summary", "ok"}, {"artifacts", {1, 2}}},
  };
  for (const Json& args : cases) {
    EXPECT_TRUE(snapshot(args).contains("error")) << args.dump();
  }
  // The raw text shows the error JSON written with a space after the colon.
  EXPECT_EQ(tool_text(snapshot_result(Json::object())),
            R"({"error": "session_summary is required"})");
  EXPECT_EQ(*project_->db().query_int("SELECT COUNT(*) FROM episodic_memories"), 0);
}

TEST_F(SnapshotTest, RestoreNewestFirstWithLimitsAndIds) {
  EXPECT_EQ(restore(Json::object())["status"], "no_snapshots");
  std::vector<std::string> ids;
  // Twelve snapshots, more than the restore cap of 10 shown by the cases below.
  for (int i = 0; i < 12; ++i) {
    ids.push_back(snapshot({{"session_summary", "session " + std::to_string(i)}})["snapshot_id"]);
  }
  struct Case {
    Json limit;
    size_t count;
  } cases[] = {{Json(), 1}, {0, 1}, {50, 10}, {"3", 3}, {" 2 ", 2}, {2.9, 2}, {-4, 1}};
  for (const Case& c : cases) {
    Json args = c.limit.is_null() ? Json::object() : Json{{"limit", c.limit}};
    Json r = restore(args);
    ASSERT_EQ(r["count"], c.count) << args.dump();
    for (size_t i = 0; i < c.count; ++i) {
      // Snapshots come back newest first, so position i holds the (i+1)-th newest id.
      EXPECT_EQ(r["snapshots"][i]["snapshot_id"], ids[ids.size() - 1 - i]) << args.dump();
    }
  }
  // A limit that is not a whole number is not this tool's answer to give.
  EXPECT_THROW(restore_text({{"limit", "three"}}), Error);

  // A named memory, snapshot or not; plain content comes back as text.
  std::string plain = run_sync(
      te_.io, episodic::store(*project_, EpisodicMemory(testing::fresh_stamp(), "local", "local",
                                                        "plain words", "current")));
  // The id is trimmed, and a memory that is not a snapshot is still restored, as plain text marked
  // unstructured.
  Json named = restore({{"snapshot_id", "  " + plain + " "}});
  EXPECT_EQ(named["count"], 1);
  EXPECT_EQ(named["snapshots"][0]["payload"], "plain words");
  EXPECT_EQ(named["snapshots"][0]["structured"], false);
  EXPECT_EQ(restore_text({{"snapshot_id", "no-such-id"}}),
            R"({"error": "Snapshot 'no-such-id' not found."})");
}

}  // namespace
}  // namespace korvane
