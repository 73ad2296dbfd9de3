/*
 * Runs the annihilation tool. It insists on an explicit boolean confirmation and passes the scope
 * (default "project") to annihilate. It reports the result's counts grouped under the three phase
 * names, and an AnnihilationIncomplete failure comes back as an error answer.
 */
#include "annihilation/annihilator.h"
#include "tools/maintenance_tools.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

asio::awaitable<ToolResult> handle_annihilate(Engine&, Project& project, const Json& arguments) {
  std::string scope = tool_args::text(arguments, "scope", "project");
  const Json& args = tool_args::object(arguments);
  auto confirm = args.find("confirm");
  // Only the JSON value true: "true", 1 and "yes" are not a confirmation.
  if (confirm == args.end() || !confirm->is_boolean() || !confirm->get<bool>()) {
    co_return error_result("Annihilation requires confirm=true. This action is IRREVERSIBLE.");
  }
  // Only AnnihilationIncomplete becomes an error answer; any other exception leaves the coroutine
  // and goes to its caller.
  AnnihilationResult result;
  try {
    result = annihilate(project, scope);
  } catch (const AnnihilationIncomplete& e) {
    co_return error_result(e.what());
  }
  Json answer;
  answer["status"] = result.status;
  answer["scope"] = result.scope;
  answer["phases"] =
      Json{{"1_key_destruction", {{"keys_destroyed", result.keys_destroyed}}},
           {"2_data_overwrite",
            {{"episodic_destroyed", result.episodic_destroyed},
             {"semantic_destroyed", result.semantic_destroyed},
             {"relationships_destroyed", result.relationships_destroyed},
             {"overwrite_passes", result.overwrite_passes}}},
           {"3_embedding_poisoning", {{"embeddings_poisoned", result.embeddings_poisoned}}}};
  answer["receipts_preserved"] = result.receipts_preserved;
  // A missing receipt id is sent as JSON null rather than left out, so the key is present in every
  // answer.
  answer["receipt_id"] = result.receipt_id ? Json(*result.receipt_id) : Json(nullptr);
  answer["duration_ms"] = result.duration_ms;
  answer["projects"] = result.projects;
  answer["global_pool_rows_destroyed"] = result.global_pool_rows_destroyed;
  answer["message"] = "VORTAN cryptographic annihilation complete. All data is irrecoverable.";
  co_return json_result(answer);
}

}  // namespace korvane
