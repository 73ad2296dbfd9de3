/*
 * Implements the korvane_crossagent tool, which dispatches on "action" to one of three coroutines
 * that read the discovery registry or query other agents. "peers" lists the known agents,
 * optionally filtered by product type. "status" describes this agent and groups every known
 * agent's id by product label. "recall" sends one query to all peers through the peer protocol,
 * tallies each answer's count, trims each memory list to max_results and writes one ledger
 * receipt. The catalogue runs this tool without the write lock, so recall takes the lock only
 * around its receipt.
 */
#include "tools/crossagent.h"

#include <algorithm>
#include <limits>

#include "agents/discovery.h"
#include "agents/peer_protocol.h"
#include "base/ids.h"
#include "base/saturating.h"
#include "base/text.h"
#include "ledger/ledger.h"
#include "tools/tool_args.h"
#include "tools/tool_runner.h"

namespace korvane {

namespace asio = boost::asio;
using agents::AgentRecord;
using agents::Discovery;

namespace {

// Keeps an 8-unit prefix as cut by cp_cut and always appends "...", even to a hash shorter than
// that.
std::string short_hash(const std::string& hash) { return cp_cut(hash, 8) + "..."; }

// The product type doubles as its own fallback, so a type product_label does not know is shown raw
// rather than blank.
Json peer_entry(const AgentRecord& peer) {
  return Json{{"agent_id", peer.agent_id},
              {"product", product_label(peer.product_type, peer.product_type)},
              {"product_type", peer.product_type},
              {"project_name", peer.project_name},
              {"project_hash", short_hash(peer.project_hash)},
              {"port", peer.port},
              {"capabilities", peer.capabilities},
              {"version", peer.version},
              {"last_heartbeat", peer.last_heartbeat}};
}

// The first `n` entries of a peer answer's list (an absent or non-list value reads empty).
Json first_entries(const Json& answer, const char* key, int64_t n) {
  // Stops at `n` items, so n of 0 yields an empty list; recall_action never passes a negative n.
  Json out = Json::array();
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (static_cast<int64_t>(out.size()) >= n) break;
    out.push_back(item);
  }
  return out;
}

// An absent or non-array value counts 0, so a malformed peer answer adds nothing to the fallback
// total.
size_t list_size(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_array() ? it->size() : 0;
}

std::string text_or_empty(const Json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing target_product or the value "all" keeps every peer; any other value keeps only exact
// product_type matches.
asio::awaitable<ToolResult> peers_action(Engine& engine, const Json& arguments) {
  std::optional<std::string> target = tool_args::optional_text(arguments, "target_product");
  Discovery& discovery = engine.ext<Discovery>();
  std::optional<AgentRecord> self = co_await discovery.get_self_info();
  std::vector<AgentRecord> peers = co_await discovery.get_peer_agents(false);
  Json list = Json::array();
  for (const AgentRecord& peer : peers) {
    if (target && *target != "all" && peer.product_type != *target) continue;
    list.push_back(peer_entry(peer));
  }
  Json out;
  out["this_agent"] =
      Json{{"agent_id", self ? self->agent_id : std::string("not registered")},
           {"product", product_label(discovery.get_current_product_type().value_or(""), "")}};
  out["peer_count"] = list.size();
  out["peers"] = std::move(list);
  co_return json_result(out);
}

asio::awaitable<ToolResult> recall_action(Engine& engine, Project& project, const Json& arguments) {
  std::string query = tool_args::text(arguments, "query", "");
  // An absent query reads as "" and is refused the same way as an empty one.
  if (query.empty()) co_return error_result("Query is required for cross-agent recall.");
  std::string target = tool_args::text(arguments, "target_product", "all");
  // A negative max_results is raised to 0, which trims every returned list to empty while counts
  // still report the peers' figures.
  int64_t max_results = std::max<int64_t>(tool_args::integer(arguments, "max_results", 5), 0);

  std::vector<Json> answers = co_await engine.ext<agents::PeerProtocol>().query_all_peers(
      query, std::nullopt, max_results, target);
  Json results = Json::array();
  int64_t total = 0;
  for (const Json& answer : answers) {
    int64_t count = 0;
    auto given = answer.find("total_results");
    // A peer's integer total_results wins; otherwise the three lists are counted, e.g. working 2,
    // episodic 1 and no semantic list give 3. Either count may exceed the trimmed lists in the
    // answer.
    if (given != answer.end() && given->is_number_integer()) {
      // A peer's figure is not trusted to be sane: a negative count reads 0, and the sum
      // holds at the bound instead of wrapping.
      count = given->is_number_unsigned()
                  ? static_cast<int64_t>(std::min<uint64_t>(given->get<uint64_t>(),
                                                            std::numeric_limits<int64_t>::max()))
                  : std::max<int64_t>(given->get<int64_t>(), 0);
    } else {
      count = static_cast<int64_t>(list_size(answer, "working") + list_size(answer, "episodic") +
                                   list_size(answer, "semantic"));
    }
    // Keeps the grand total at the int64 maximum when many large peer counts would overflow it.
    total = saturating_add(total, count);
    std::string source = text_or_empty(answer, "source_product");
    // An empty source_product reads "unknown"; a non-empty unknown type is shown as received.
    results.push_back(Json{{"source", source.empty() ? "unknown" : product_label(source, source)},
                           {"source_agent_id", text_or_empty(answer, "source_agent_id")},
                           {"total_results", count},
                           {"working", first_entries(answer, "working", max_results)},
                           {"episodic", first_entries(answer, "episodic", max_results)},
                           {"semantic", first_entries(answer, "semantic", max_results)},
                           {"receipt_id", text_or_empty(answer, "receipt_id")}});
  }

  // Stays null in the answer when taking the lock or writing the receipt throws.
  Json receipt_id = nullptr;
  try {
    // The tool runs without the write lock, so a slow peer holds up no writer; the lock is
    // taken for the receipt alone.
    AsyncMutex::Guard guard = co_await engine.ext<ToolRunner>().write_lock().lock();
    std::optional<std::string> first_ref;
    // text_or_empty made every receipt_id a string, so this cannot throw, though it may hold ""
    // when the first peer gave none.
    if (!results.empty()) first_ref = results[0]["receipt_id"].get<std::string>();
    // The query itself stays out of the ledger (which outlives an annihilation): its hash
    // prefix and its length identify it.
    DecisionReceiptModel receipt =
        create_receipt(project, {.receipt_type = "cross_agent_query",
                                 .context_hash = sha256_hex(query).substr(0, 16),
                                 .metadata = Json{{"action", "recall"},
                                                  {"query_length", cp_len(query)},
                                                  {"peers_queried", results.size()},
                                                  {"total_memories", total},
                                                  {"target_product", target}},
                                 .source_agent_id = engine.ext<Discovery>().get_current_agent_id(),
                                 .cross_agent_ref = first_ref});
    receipt_id = receipt.id;
  } catch (const std::exception&) {
    // The answer stands without its receipt.
  }

  Json out;
  out["query"] = query;
  out["target_product"] = target;
  out["peers_queried"] = results.size();
  out["total_memories_found"] = total;
  out["results"] = std::move(results);
  out["receipt_id"] = receipt_id;
  co_return json_result(out);
}

asio::awaitable<ToolResult> status_action(Engine& engine) {
  Discovery& discovery = engine.ext<Discovery>();
  std::optional<AgentRecord> self = co_await discovery.get_self_info();
  std::vector<AgentRecord> all = co_await discovery.get_all_agents(false);
  std::vector<AgentRecord> same = co_await discovery.get_peer_agents(true);
  // `same` is emptied here because without a current project hash no same-project peer can exist.
  if (!discovery.get_current_project_hash()) {
    // Without an identity there is no project of this agent, and so no same-project peer.
    same.clear();
  }

  Json by_product = Json::object();
  for (const AgentRecord& agent : all) {
    std::string label = agent.product_type.empty()
                            ? std::string("unknown")
                            : product_label(agent.product_type, agent.product_type);
    // Agents with no product type are gathered under "unknown"; ids are appended in registry
    // order.
    if (!by_product.contains(label)) by_product[label] = Json::array();
    by_product[label].push_back(agent.agent_id);
  }
  Json this_agent;
  this_agent["agent_id"] = self ? Json(self->agent_id) : Json(nullptr);
  this_agent["product"] = product_label(discovery.get_current_product_type().value_or(""), "");
  // An unregistered agent reports port 0 and a null agent_id.
  this_agent["port"] = self ? self->port : 0;
  this_agent["project_hash"] = short_hash(engine.default_project_hash());
  this_agent["version"] = engine.get_settings().app_version;

  Json out;
  // "active" means only that get_self_info returned a record for this agent.
  out["status"] = self ? "active" : "inactive";
  out["this_agent"] = std::move(this_agent);
  out["network"] = Json{{"total_agents", all.size()},
                        {"same_project_peers", same.size()},
                        {"by_product", std::move(by_product)}};
  out["cross_agent_recall"] = true;
  out["cross_agent_notifications"] = true;
  co_return json_result(out);
}

}  // namespace

// Only the three listed product types get display names; every other value returns the caller's
// fallback unchanged.
std::string product_label(const std::string& product_type, const std::string& fallback) {
  if (product_type == "vscode") return "VS Code Extension";
  if (product_type == "desktop") return "Desktop App";
  if (product_type == "browser") return "Browser Extension";
  return fallback;
}

asio::awaitable<ToolResult> handle_crossagent(Engine& engine, Project& project,
                                              const Json& arguments) {
  // With no action argument the tool answers as for "status".
  std::string action = tool_args::text(arguments, "action", "status");
  if (action == "peers") co_return co_await peers_action(engine, arguments);
  if (action == "recall") co_return co_await recall_action(engine, project, arguments);
  if (action == "status") co_return co_await status_action(engine);
  // Any other action, including one differing only in case, gets this error, which names the three
  // valid actions.
  co_return error_result("Unknown action: " + action + ". Use 'peers', 'recall', or 'status'.");
}

}  // namespace korvane
