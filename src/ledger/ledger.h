// The decision ledger of one project: the append-only log of decision receipts in the
// project database's decision_receipts table, chained by SHA-256 hashes from a "GENESIS"
// marker. Every other component creates receipts through create_receipt; nothing builds
// or stores one directly. Engine-loop only; every operation is synchronous SQL.
//
// The chain head lives per project (project.ext<Ledger>()) and is resumed from storage on
// first use, so the stored chain continues across restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "foundation/engine.h"
#include "ledger/decision_receipt.h"

namespace korvane {

// The arguments of create_receipt. Only receipt_type is required; the rest are named with
// designated initializers, in this declaration order:
//   create_receipt(project, {.receipt_type = "store", .user_id = "local",
//                            .memories_created = {id}, .context_hash = digest});
struct ReceiptArgs {
  std::string receipt_type{};
  std::optional<std::string> user_id{};
  std::optional<std::string> org_id{};
  std::optional<std::string> session_id{};
  std::vector<std::string> memories_accessed{};
  std::vector<std::string> memories_created{};
  Json arbitration_result{};  // null: none; an empty object is stored as NULL
  std::optional<std::string> context_hash{};
  std::optional<std::string> response_hash{};
  Json metadata{};  // null becomes an empty object
  std::optional<std::string> source_agent_id{};
  std::optional<std::string> target_agent_id{};
  std::optional<std::string> cross_agent_ref{};
  std::optional<std::string> intent{};
  std::vector<std::string> data_lineage{};
  std::vector<std::string> pii_touched{};
  std::vector<std::string> compliance_tags{};
  std::optional<std::string> ide{};
  std::optional<std::string> project_hash{};  // defaults to the ledger's project
};

// Filters of get_receipts; an absent or empty text does not filter.
struct ReceiptQuery {
  std::optional<std::string> user_id{};
  std::optional<std::string> session_id{};
  std::optional<std::string> receipt_type{};
  int64_t limit = 100;  // zero or less returns nothing
};

// The hash input of a receipt, a stored format that must never change: the previous hash
// ("GENESIS" when `previous_hash` is null or empty), ":", then json.dumps of
// {created_at, id, memories_accessed, memories_created, receipt_type, user_id}.
std::string merkle_hash_input(const DecisionReceiptModel& receipt,
                              const std::optional<std::string>& previous_hash);
// Lower-case hex SHA-256 of merkle_hash_input.
std::string compute_merkle_hash(const DecisionReceiptModel& receipt,
                                const std::optional<std::string>& previous_hash);

class Ledger {
 public:
  explicit Ledger(Project& project);

  // Builds the receipt (a new id from the engine's Random, created_at from the engine clock
  // and never earlier than the head's, risk score, signed-in cloud account from
  // <home>/auth.json), chains it to the head, inserts and commits its row, then makes it
  // the head and publishes "receipt_created" on the metrics channel. Returns the receipt
  // as created (with its transient fields).
  // Failure: throws SqliteError when the insert or commit fails; the head is then left
  // unchanged. Precondition: no transaction is open on the project's connection (the
  // receipt must be committed before it can be chained); throws Error otherwise.
  DecisionReceiptModel create_receipt(ReceiptArgs args);

  // Walks the stored receipts in chain order and checks each link and each receipt's hash.
  // Answers {valid, chain_length, message} for an empty table; {valid: false, chain_length,
  // broken_at, receipt_id, message} at the first bad receipt; otherwise {valid: true,
  // chain_length, first_hash, last_hash, message}. Throws SqliteError on database failure.
  Json verify_chain();

  // Stored receipts, newest first, filtered and limited. Throws SqliteError, or Error when a
  // stored row is malformed.
  std::vector<DecisionReceiptModel> get_receipts(const ReceiptQuery& query = {});

  // The stored receipt with this id, or nullopt. Throws as get_receipts.
  std::optional<DecisionReceiptModel> get_receipt(const std::string& receipt_id);

  // Receipts in this process's chain of the project: 0 before the first create_receipt,
  // then the resumed head (if any was stored) plus the receipts created since.
  int64_t get_chain_length() const { return chain_length_; }

  // Rewrites every stored prev_merkle_hash that does not equal the merkle_hash of the
  // receipt before it (null for the first). Answers {repaired, chain_length}. The chain head
  // in memory is not touched. Throws SqliteError; same transaction precondition as
  // create_receipt.
  Json repair_chain();

 private:
  // What the next receipt needs from the chain head: its hash to link to and its instant,
  // below which the next created_at must not fall.
  struct Head {
    std::string merkle_hash;
    std::optional<DateTime> created_at;
  };

  void resume_head();

  Project& project_;
  bool loaded_ = false;
  std::optional<Head> head_;
  int64_t chain_length_ = 0;
};

// Ledger::verify_chain on any connection to a project database, for readers outside the
// engine (the audit export opens the file read-only). Reads only; throws SqliteError.
Json verify_stored_chain(Db& db);

// The same operations on project.ext<Ledger>(), for callers that hold a Project.
DecisionReceiptModel create_receipt(Project& project, ReceiptArgs args);
Json verify_chain(Project& project);
std::vector<DecisionReceiptModel> get_receipts(Project& project, const ReceiptQuery& query = {});
std::optional<DecisionReceiptModel> get_receipt(Project& project, const std::string& receipt_id);
int64_t get_chain_length(Project& project);
Json repair_chain(Project& project);

}  // namespace korvane
