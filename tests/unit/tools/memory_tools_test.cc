// korvane_forget and korvane_list through the one tool-call path: a forgotten memory leaves
// no row, link, index entry, key or pool copy behind and no readable byte in any file under
// the home; the list pages newest first and shows credentials masked, as recall and inspect
// do unless asked to reveal them.
#include "tools/memory_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "base/text.h"
#include "crypto/encryption_engine.h"
#include "foundation/database.h"
#include "maintenance/audit_export.h"
#include "support/fake_clock.h"
#include "support/fake_http_client.h"
#include "support/run_sync.h"
#include "support/secret_samples.h"
#include "support/temp_home.h"
#include "support/tool_test.h"
#include "tools/tool_runner.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::run_sync;
using testing::TestEngine;

// Fixture giving each test its own engine under a temporary home, driven by a fake clock, with the
// project's encryption keys ready before any tool is called. clock_ is declared before te_ on
// purpose: members are built in declaration order, and te_ receives &clock_.
class MemoryToolsTest : public ::testing::Test {
 protected:
  // project_ is bound only after te_ exists, because it refers to the engine's default project.
  MemoryToolsTest() : te_(testing::test_settings(), &clock_), project_(te_.default_project()) {
    // Swaps in the fake HTTP client, so any request a tool makes goes to the fake and not to the
    // network.
    te_.engine->set_service<HttpClient>(std::make_unique<testing::FakeHttpClient>());
    // Creates the global database. Global-scope stores pin rows there, and forget reports and
    // removes them.
    init_global_database(*te_.engine);
    // Readies the encryption engine synchronously, so the first stored episodic memory already has
    // a key to reference.
    get_encryption_engine(project_).ensure_ready_blocking();
  }

  // Sends every call through ToolRunner, the same path a real tool call takes, and waits for it on
  // te_.io. The answer is returned even on failure, so tests can compare error JSON. `failed` is
  // only written when it is given.
  Json call(const std::string& tool, const Json& arguments, bool* failed = nullptr) {
    ToolResult r = run_sync(te_.io, te_.engine->ext<ToolRunner>().call(project_, tool, arguments));
    if (failed) *failed = tool_result_failed(r);
    return testing::tool_answer(r);
  }
  // Stores an episodic memory (a second later than the one before) and returns its id.
  std::string remember(const std::string& content, Json extra = Json::object()) {
    // Each store moves the fake clock one second forward. Five stores therefore get five distinct
    // created_at values, which makes newest-first order fully determined.
    clock_.advance(1.0);
    // `extra` is taken by value, so setting content here never changes the caller's object.
    extra["content"] = content;
    Json r = call("korvane_remember", extra);
    // EXPECT rather than ASSERT because this helper returns a value. A failed store yields an
    // empty id, which callers then check.
    EXPECT_EQ(r.value("status", ""), "stored") << r.dump();
    return r.value("memory_id", "");
  }
  // Binds `id` to the query's single parameter. A query that yields no integer gives -1, which can
  // never pass a comparison with 0 or 1.
  int64_t count(const std::string& sql, const std::string& id) {
    return project_.db().query_int(sql, id).value_or(-1);
  }
  // The files under the home that hold `needle`, byte for byte.
  std::vector<std::string> files_holding(const std::string& needle) {
    std::vector<std::string> hits;
    // Walks every file under the home, including database, WAL and log files.
    for (const auto& entry : fs::recursive_directory_iterator(te_.engine->home())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // Reads the whole file as raw bytes, so the search also finds text in binary pages.
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(needle) != std::string::npos) hits.push_back(entry.path().string());
    }
    return hits;
  }

  // Must stay declared above te_, which keeps a pointer to it.
  FakeClock clock_;
  TestEngine te_;
  Project& project_;
};

TEST_F(MemoryToolsTest, ForgetLeavesNoTraceInTheDatabaseTheLogOrThePool) {
  const std::string text =
      "The quarterly zanzibar reconciler matches supplier invoices against the ledger export.";
  // Global scope also pins a copy into the global pool, and the tag adds a topic row, so forget
  // has each kind of trace to remove.
  const std::string id = remember(text, {{"topic_tags", {"zanzibar-ledger"}}, {"scope", "global"}});
  // Superseding the first memory creates a relationship edge that touches it.
  const std::string later = remember(
      "Invoice matching moved to the hourly export after the March outage of the batch runner.",
      {{"supersedes", id}});
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(later.empty());

  // What must be gone afterwards: the pooled plaintext, the topic name, the wrapped key.
  std::string key_ref, wrapped_key;
  {
    // The key reference and wrapped key bytes are read before forgetting, because afterwards their
    // rows are gone.
    auto st = project_.db().prepare(
        "SELECT k.key_ref, k.encrypted_key FROM episodic_memories e JOIN encryption_keys k ON "
        "k.key_ref = e.encryption_key_ref WHERE e.id = ?");
    st.bind_all(id);
    ASSERT_TRUE(st.step());
    key_ref = st.text(0);
    wrapped_key = st.blob(1);
  }
  // These preconditions prove the needles are really on disk now. Without them, the empty searches
  // after the forget would pass for any needle.
  EXPECT_FALSE(files_holding(text).empty()) << "the pool holds the pinned text in the clear";
  EXPECT_FALSE(files_holding(wrapped_key).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM keyword_docs WHERE memory_id = ?", id), 1);

  // Starts as true, so the ASSERT below only passes if call() actually wrote false.
  bool failed = true;
  Json forgotten = call("korvane_forget", {{"memory_id", id}}, &failed);
  ASSERT_FALSE(failed) << forgotten.dump();
  EXPECT_EQ(forgotten["status"], "forgotten");
  EXPECT_EQ(forgotten["tier"], "episodic");
  EXPECT_EQ(forgotten["key_destroyed"], true);
  EXPECT_GE(forgotten["relationships_removed"].get<int64_t>(), 1);  // the SUPERSEDED_BY edge
  EXPECT_EQ(forgotten["topics_removed"], 3);  // its tag, "scope:global", "user-identity"
  EXPECT_EQ(forgotten["global_pool_rows_removed"], 1);

  // Every query binds the id once as ?1. The topics query uses it only in `?1 IS NOT NULL`, so it
  // checks that the tag's topic row itself was deleted.
  for (const char* sql : {
           "SELECT COUNT(*) FROM episodic_memories WHERE id = ?1",
           "SELECT COUNT(*) FROM memory_topics WHERE memory_id = ?1",
           "SELECT COUNT(*) FROM memory_relationships WHERE source_id = ?1 OR target_id = ?1",
           "SELECT COUNT(*) FROM keyword_docs WHERE memory_id = ?1",
           "SELECT COUNT(*) FROM topics WHERE name = 'zanzibar-ledger' AND ?1 IS NOT NULL",
       }) {
    EXPECT_EQ(count(sql, id), 0) << sql;
  }
  // The key must be gone both from the table and from the encryption engine, or the wrapped bytes
  // could still be found there.
  EXPECT_EQ(count("SELECT COUNT(*) FROM encryption_keys WHERE key_ref = ?", key_ref), 0);
  EXPECT_FALSE(get_encryption_engine(project_).key_exists(key_ref));
  // The pooled copy lives in the separate global database and is matched by its source memory id.
  EXPECT_EQ(te_.engine->get_global_db()
                .query_int("SELECT COUNT(*) FROM global_semantic_memories WHERE "
                           "source_memory_id = ?",
                           id)
                .value_or(-1),
            0);
  // The memory that superseded it stays, no longer marked as a correction of anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM episodic_memories WHERE id = ?", later), 1);

  // Not a byte of it in the database files, their logs, or anywhere else under the home.
  EXPECT_EQ(files_holding(text), std::vector<std::string>{});
  EXPECT_EQ(files_holding("zanzibar-ledger"), std::vector<std::string>{});
  EXPECT_EQ(files_holding(wrapped_key), std::vector<std::string>{});
  std::error_code ec;
  // With the error_code overload, a missing file reports the maximum uintmax_t value. So this
  // passes only if the WAL exists and was truncated to zero bytes.
  EXPECT_EQ(fs::file_size(project_.db_path().string() + "-wal", ec), 0u) << ec.message();

  // The receipt names the id and holds nothing of the content.
  Json receipt = call("korvane_receipt", {{"receipt_id", forgotten["receipt_id"]}});
  EXPECT_EQ(receipt["receipt"]["type"], "forget");
  EXPECT_EQ(receipt["receipt"]["metadata"]["memory_id"], id);
  // Searches the whole serialized receipt for a word that appears only in the forgotten content.
  EXPECT_EQ(receipt.dump().find("zanzibar"), std::string::npos);

  // Gone for every reader, and a second forget says so.
  Json inspect = call("korvane_inspect", {{"memory_id", id}}, &failed);
  // Inspecting the forgotten id must end as a failed tool result.
  EXPECT_TRUE(failed);
  Json recall = call("korvane_recall", {{"query", "zanzibar reconciler supplier invoices"}});
  // The recall query reuses the forgotten text's words, yet the id must appear nowhere in the
  // answer.
  EXPECT_EQ(recall.dump().find(id), std::string::npos) << recall.dump();
  Json again = call("korvane_forget", {{"memory_id", id}}, &failed);
  EXPECT_TRUE(failed);
  // A repeat forget is an error whose exact text names the id.
  EXPECT_EQ(again, (Json{{"error", "Memory '" + id + "' not found."}}));
}

TEST_F(MemoryToolsTest, ForgetRemovesAWorkingMemory) {
  Json w = call("korvane_remember",
                {{"content", "Currently bisecting the flaky upload test on branch fix-upload."},
                 {"tier", "working"}});
  const std::string id = w.value("memory_id", "");
  ASSERT_FALSE(id.empty()) << w.dump();
  // Forget reports the tier the memory was found in, here working.
  Json forgotten = call("korvane_forget", {{"memory_id", id}});
  EXPECT_EQ(forgotten["tier"], "working") << forgotten.dump();
  // Listing only the working tier shows nothing is left.
  EXPECT_EQ(call("korvane_list", {{"tier", "working"}})["count"], 0);
}

TEST_F(MemoryToolsTest, ListPagesNewestFirstWithFiltersAndFlags) {
  std::vector<std::string> ids;
  const std::vector<std::string> contents = {
      "Deployments to the staging cluster go through the ArgoCD application named web-stage.",
      "The billing service retries failed card charges three times with exponential backoff.",
      "Feature flags are evaluated server side with the Unleash client and cached for a minute.",
      "Image thumbnails are generated lazily by a Lambda function behind the CDN origin.",
      "Release checklist: bump the version in package.json, regenerate the changelog from the "
      "conventional commits, tag the release on main, wait for the signed build artifacts, "
      "publish the container image to the registry, update the Helm chart values, and "
      "announce the release in the engineering channel with the highlights.",
  };
  for (size_t i = 0; i < contents.size(); ++i) {
    // Odd indices 1 and 3 get "Billing", and even indices get "infra".
    Json extra = {{"topic_tags", {i % 2 ? "Billing" : "infra"}}};
    // The fourth memory supersedes the first, which gives the list a superseded_by link to show.
    if (i == 3) extra["supersedes"] = ids[0];
    ids.push_back(remember(contents[i], extra));
  }
  // The working memory is stored one second after the last episodic one, so it is newest overall
  // but excluded when paging the episodic tier.
  clock_.advance(1.0);
  call("korvane_remember",
       {{"content", "Reviewing the thumbnail pipeline right now."}, {"tier", "working"}});

  // Pages of two, newest first, each memory once, the last page without a cursor.
  std::vector<std::string> seen;
  Json cursor = nullptr;
  int pages = 0;
  // The ten-page cap stops the loop if a cursor never ends.
  do {
    Json args{{"tier", "episodic"}, {"limit", 2}};
    if (!cursor.is_null()) args["cursor"] = cursor;
    Json page = call("korvane_list", args);
    ASSERT_TRUE(page.contains("memories")) << page.dump();
    for (const auto& m : page["memories"]) seen.push_back(m["id"]);
    cursor = page["next_cursor"];
    ++pages;
  } while (!cursor.is_null() && pages < 10);
  // Five episodic memories at two per page: pages of 2, 2 and 1.
  EXPECT_EQ(pages, 3);
  // Newest first means the reverse of insertion order, with each id seen once.
  EXPECT_EQ(seen, std::vector<std::string>(ids.rbegin(), ids.rend()));

  // With no tier filter the list holds all six: five episodic and one working.
  Json all = call("korvane_list", Json::object());
  ASSERT_EQ(all["count"], 6);
  const Json& newest = all["memories"][0];
  EXPECT_EQ(newest["tier"], "working");
  EXPECT_TRUE(newest["importance"].is_number());
  // Only episodic entries carry a numeric relevance; the working entry's is null.
  EXPECT_TRUE(newest["relevance"].is_null());
  for (const auto& m : all["memories"]) {
    if (m["tier"] != "episodic") continue;
    const bool superseded = m["id"] == ids[0];
    EXPECT_EQ(m["superseded"], superseded) << m.dump();
    // The chain of corrections: the superseded memory names the one that corrects it.
    if (superseded) {
      EXPECT_EQ(m["superseded_by"], ids[3]) << m.dump();
    }
    EXPECT_TRUE(m["relevance"].is_number());
    EXPECT_LE(cp_len(m["content"].get<std::string>()), LIST_PREVIEW_CHARS);
    // id, tier, created_at, topics, importance, relevance, superseded, content
    EXPECT_EQ(m.size(), superseded ? 9u : 8u) << m.dump();
  }
  Json long_one = call("korvane_inspect", {{"memory_id", ids[4]}});
  const std::string full = long_one["memory"]["content"];
  ASSERT_GT(cp_len(full), LIST_PREVIEW_CHARS);
  // Index 1 is ids[4], the newest episodic memory. Its content is the full text cut to
  // LIST_PREVIEW_CHARS code points.
  EXPECT_EQ(all["memories"][1]["content"], cp_cut(full, LIST_PREVIEW_CHARS));

  // "billing" matches the tag stored as "Billing". The entries returned are ids[3], then ids[1],
  // and topics keep their stored case.
  Json billing = call("korvane_list", {{"topic", "billing"}});
  EXPECT_EQ(billing["count"], 2);
  EXPECT_EQ(billing["memories"][0]["id"], ids[3]);
  EXPECT_EQ(billing["memories"][0]["topics"], Json::array({"Billing"}));

  // Index 3 is ids[2]: order is working, ids[4], ids[3], ids[2].
  const std::string third = all["memories"][3]["created_at"];
  Json since = call("korvane_list", {{"tier", "episodic"}, {"since", third}});
  EXPECT_EQ(since["count"], 3);
  // `since` includes ids[2], giving ids[2] through ids[4] for 3. `until` gives ids[0] and ids[1]
  // for 2, so the bound itself is excluded there.
  Json until = call("korvane_list", {{"tier", "episodic"}, {"until", third}});
  EXPECT_EQ(until["count"], 2);

  bool failed = false;
  // A cursor that cannot be decoded fails, and the error echoes the text given.
  EXPECT_EQ(call("korvane_list", {{"cursor", "not a cursor"}}, &failed),
            (Json{{"error", "Invalid cursor: not a cursor"}}));
  EXPECT_TRUE(failed);
  call("korvane_list", {{"since", "yesterday"}}, &failed);
  EXPECT_TRUE(failed);
  // The round trip keeps a negative number and a "|" inside the string.
  EXPECT_EQ(decode_list_cursor(encode_list_cursor(-5, "a|b")),
            (std::make_pair(int64_t{-5}, std::string("a|b"))));
}

// Calls handle_list directly, skipping the schema. A tier text in the wrong case is still refused
// by the handler.
TEST_F(MemoryToolsTest, ListRefusesATierTextOfNoTier) {
  remember("The deploy job runs the staging migrations.");
  // The schema check's words, for a caller that bypasses it (the schema refuses it first).
  ToolResult r = run_sync(te_.io, handle_list(*te_.engine, project_, {{"tier", "Episodic"}}));
  // The result's first element holds the answer as JSON text.
  EXPECT_EQ(Json::parse(r.at(0)["text"].get<std::string>()),
            Json({{"error", "Argument 'tier' must be one of: working, episodic, semantic"}}));
}

TEST_F(MemoryToolsTest, ExportPagesHoldWholeContentsAndTheExportFields) {
  const auto& sample = testing::secret_samples()[0];
  const std::string long_text =
      "Release checklist: bump the version in package.json, regenerate the changelog from the "
      "conventional commits, tag the release on main, wait for the signed build artifacts, "
      "publish the container image to the registry, update the Helm chart values, and "
      "announce the release in the engineering channel with the highlights.";
  const std::string older = remember(long_text, {{"topic_tags", {"release"}}});
  const std::string secret = remember(sample.sentence);
  // Superseding `older` makes the export carry a superseded_by link for it.
  const std::string newer =
      remember("The release checklist now also signs the Helm chart.", {{"supersedes", older}});
  // An import keeps the creation time it names (outside the tool's schema).
  Json imported = call("korvane_remember", {{"content",
                                             "Imported from an earlier export of the "
                                             "billing project, about card retries."},
                                            {"created_at", "2025-03-01T10:00:00+02:00"}});
  // The created_at offset is applied: 10:00 at +02:00 is stored as 08:00 UTC, as checked below.
  ASSERT_EQ(imported["status"], "stored") << imported.dump();
  bool failed = false;
  // A created_at that cannot be parsed is refused.
  call("korvane_remember", {{"content", "Another memory"}, {"created_at", "last week"}}, &failed);
  EXPECT_TRUE(failed);

  std::vector<Json> rows;
  // Four memories at page_size 2 make two pages; the loop is capped at ten.
  Json args{{"export", true}, {"page_size", 2}};
  for (int pages = 0; pages < 10; ++pages) {
    Json page = call("korvane_list", args);
    ASSERT_TRUE(page.contains("memories")) << page.dump();
    EXPECT_LE(page["memories"].size(), 2u);
    for (const auto& m : page["memories"]) rows.push_back(m);
    if (page["next_cursor"].is_null()) break;
    args["cursor"] = page["next_cursor"];
  }
  // Order is newest first: newer, secret, older, and the imported memory last, since its creation
  // time is the earliest.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["id"], newer);
  EXPECT_EQ(rows[3]["id"], imported["memory_id"]);
  EXPECT_EQ(rows[3]["created_at"], "2025-03-01 08:00:00");
  EXPECT_EQ(rows[2]["content"], long_text);  // in full, past the preview's length
  EXPECT_EQ(rows[2]["superseded_by"], newer);
  // In export the superseded_by key is present even when null. The plain list at the end omits it.
  EXPECT_TRUE(rows[0]["superseded_by"].is_null());
  EXPECT_EQ(rows[2]["source_type"], "chat");
  EXPECT_TRUE(rows[2]["classification"].is_string());
  EXPECT_EQ(rows[1]["id"], secret);
  const std::string masked = rows[1]["content"];
  EXPECT_EQ(masked.find(sample.secret), std::string::npos);

  // reveal_secrets only takes effect together with export here, so index 1, the secret memory,
  // shows the credential.
  Json revealed =
      call("korvane_list", {{"export", true}, {"reveal_secrets", true}, {"page_size", 4}});
  EXPECT_NE(revealed["memories"][1]["content"].get<std::string>().find(sample.secret),
            std::string::npos);
  // Without the export flag the list stays as it was: previews, masked, its own page bound.
  Json plain = call("korvane_list", {{"reveal_secrets", true}, {"page_size", 1}});
  // All four entries come back even with page_size 1, so the plain list does not use page_size as
  // its bound.
  EXPECT_EQ(plain["count"], 4);
  EXPECT_EQ(plain.dump().find(sample.secret), std::string::npos);
  EXPECT_FALSE(plain["memories"][0].contains("superseded_by"));
}

TEST_F(MemoryToolsTest, CredentialsShowMaskedUnlessRevealed) {
  const auto& sample = testing::secret_samples()[0];
  const std::string id = remember(sample.sentence);
  // The expected mask keeps a leading part of the sample credential, followed by an ellipsis and
  // "[secret]".
  const std::string masked = "sk_test_51\u2026[secret]";

  Json recall = call("korvane_recall", {{"query", "staging payments checkout key"}});
  ASSERT_FALSE(recall["episodic"].empty()) << recall.dump();
  Json inspect = call("korvane_inspect", {{"memory_id", id}});
  Json list = call("korvane_list", Json::object());
  // Each whole answer is serialized, so the credential appearing in any field fails the check.
  for (const Json& answer : {recall, inspect, list}) {
    const std::string text = answer.dump();
    EXPECT_EQ(text.find(sample.secret), std::string::npos) << text;
    EXPECT_NE(text.find(masked), std::string::npos) << text;
  }
  EXPECT_EQ(inspect["security"]["pii_tags"], Json::array({"secret"}));

  Json revealed = call("korvane_inspect", {{"memory_id", id}, {"reveal_secrets", true}});
  EXPECT_NE(revealed["memory"]["content"].get<std::string>().find(sample.secret),
            std::string::npos);
  // The audit export and its report hold no content, a credential least of all.
  const auto now = std::chrono::system_clock::now();
  // The audit data covers the project database at `now`. The compliance report uses the "general"
  // profile over 30 days.
  Json audit = audit::get_audit_data(&project_.db(), project_.db_path(), now);
  Json compliance = audit::compliance_report(&project_.db(), "general", 30, now);
  EXPECT_EQ(audit.dump().find(sample.secret), std::string::npos);
  EXPECT_EQ(audit::render_html_report(audit, compliance, "general", 30, now).find(sample.secret),
            std::string::npos);

  // Recall reveals the credential only when asked to.
  Json recalled = call("korvane_recall",
                       {{"query", "staging payments checkout key"}, {"reveal_secrets", true}});
  EXPECT_NE(recalled.dump().find(sample.secret), std::string::npos);
}

}  // namespace
}  // namespace korvane
