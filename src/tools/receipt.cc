/*
 * Serves the receipt tool from the ledger. With a receipt id it returns that one receipt in full;
 * otherwise it lists the newest receipts of user "local" in short form, together with the chain
 * length and the outcome of the chain check.
 */
#include "tools/receipt.h"

#include "base/pytime.h"
#include "ledger/ledger.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

asio::awaitable<ToolResult> handle_receipt(Engine&, Project& project, const Json& arguments) {
  std::string receipt_id = tool_args::text(arguments, "receipt_id", "");
  std::optional<std::string> receipt_type = tool_args::optional_text(arguments, "receipt_type");
  int64_t limit = tool_args::integer(arguments, "limit", 20);

  if (!receipt_id.empty()) {
    std::optional<DecisionReceiptModel> receipt = get_receipt(project, receipt_id);
    if (!receipt) co_return error_result("Receipt " + receipt_id + " not found.");
    Json one;
    one["id"] = receipt->id;
    one["type"] = receipt->receipt_type;
    one["memories_accessed"] = receipt->memories_accessed;
    one["memories_created"] = receipt->memories_created;
    one["merkle_hash"] = receipt->merkle_hash;
    // When no previous hash is stored, the field is JSON null rather than being left out.
    one["prev_merkle_hash"] =
        receipt->prev_merkle_hash ? Json(*receipt->prev_merkle_hash) : Json(nullptr);
    one["created_at"] = py_str(receipt->created_at);
    // Metadata that is not a JSON object (null, an array or a scalar) is replaced by an empty
    // object, so the answer's "metadata" is an object in every case.
    one["metadata"] = receipt->metadata.is_object() ? receipt->metadata : Json::object();
    co_return json_result(Json{{"receipt", std::move(one)}});
  }

  std::vector<DecisionReceiptModel> receipts =
      get_receipts(project, {.user_id = "local", .receipt_type = receipt_type, .limit = limit});
  // verify_chain is given only the project, so the type filter and limit narrow the list but not
  // the check.
  Json verification = verify_chain(project);
  Json list = Json::array();
  for (const auto& r : receipts) {
    list.push_back(Json{{"id", r.id},
                        {"type", r.receipt_type},
                        {"memories_accessed", r.memories_accessed.size()},
                        {"memories_created", r.memories_created.size()},
                        {"merkle_hash", r.merkle_hash.substr(0, 16) + "..."},
                        {"created_at", py_str(r.created_at)}});
  }
  // A verification result without a "valid" key reports the chain as invalid (false) rather than
  // leaving the answer without the field.
  auto valid = verification.find("valid");
  co_return json_result(Json{{"receipts", std::move(list)},
                             {"chain_length", get_chain_length(project)},
                             {"chain_valid", valid != verification.end() ? *valid : Json(false)}});
}

}  // namespace korvane
