/*
 * Builds the status answer of the request's project. status_project_info takes the default
 * project's details from the engine's current-project info and any other project's from its own
 * project.json. embedding_model_info reports the loaded embedding model, or keyword mode when none
 * is loaded. handle_status gathers these with the memory counts, the project listing, inheritance
 * and priming figures into one JSON object. Each optional source is read inside try/catch, so a
 * failing part leaves defaults instead of failing the tool.
 */
#include "tools/status.h"

#include "base/fs.h"
#include "base/pyfmt.h"
#include "foundation/database.h"
#include "foundation/project_identity.h"
#include "inheritance/global_pool.h"
#include "maintenance/report_facts.h"
#include "memory/embedder.h"
#include "memory/working_memory.h"
#include "priming/prime_cache.h"
#include "tools/local_identity.h"

namespace korvane {

namespace asio = boost::asio;

namespace {

// A non-object source and an absent key both give the fallback, but a present key is returned as
// it is, so {"name": null} gives null, not "?".
Json member_or(const Json& object, const char* key, Json fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

}  // namespace

Json status_project_info(Engine& engine, Project& project) {
  Json out;
  // Only the hash comes from the project itself here; the other fields come from the engine's
  // current-project info.
  if (project.hash() == engine.default_project_hash()) {
    Json info = get_current_project_info(engine);
    out["name"] = member_or(info, "name", "?");
    out["cwd"] = member_or(info, "cwd", nullptr);
    out["hash"] = project.hash();
    out["db_size_kb"] = member_or(info, "db_size_kb", 0);
    out["created_at"] = member_or(info, "created_at", nullptr);
    return out;
  }
  Json meta;
  auto text = read_file(project.dir() / "project.json");
  // A missing file, unparsable text or a non-object document all become the empty object, so name
  // falls back to "?" and cwd and created_at to null.
  if (!text || !py_loads(*text, meta) || !meta.is_object()) meta = Json::object();
  out["name"] = member_or(meta, "name", "?");
  out["cwd"] = member_or(meta, "cwd", nullptr);
  out["hash"] = project.hash();
  // Measured from the database file rather than read from project.json.
  out["db_size_kb"] = db_size_kb(project.db_path());
  out["created_at"] = member_or(meta, "created_at", nullptr);
  return out;
}

asio::awaitable<Json> embedding_model_info(Engine& engine) {
  auto& embeddings = engine.ext<EmbeddingService>();
  // The availability check is awaited only when a model is configured, and its answer is
  // discarded; loaded() is read afterwards, so a model that did not load still reports keyword
  // mode.
  if (embeddings.configured()) co_await embeddings.is_available();
  const auto& loaded = embeddings.loaded();
  if (!loaded) {
    co_return Json{{"mode", "keyword"},
                   {"model", "keyword"},
                   {"path", nullptr},
                   {"dimension", nullptr},
                   {"load_ms", nullptr}};
  }
  co_return Json{{"mode", "semantic"},
                 {"model", loaded->name},
                 {"path", loaded->location.empty() ? Json(nullptr) : Json(loaded->location)},
                 {"dimension", loaded->dimension},
                 {"load_ms", py_round(loaded->load_ms, 1)}};
}

asio::awaitable<ToolResult> handle_status(Engine& engine, Project& project, const Json&) {
  const Settings& settings = engine.get_settings();
  MemoryCounts counts;
  int64_t working = 0;
  try {
    memory_counts(project.db(), counts);
  } catch (const std::exception&) {
    // The counts taken so far stand; the rest stay 0.
  }
  try {
    // A failing working-memory count leaves working at 0 without touching the other counts.
    working = static_cast<int64_t>(wm_count(project, kCurrentSession));
  } catch (const std::exception&) {
  }

  Json result;
  result["engine"] = "KORVANE for Code";
  result["version"] = settings.app_version;
  result["project"] = status_project_info(engine, project);
  Json all = Json::array();
  for (const Json& p : list_projects(engine)) {
    all.push_back(Json{{"name", member_or(p, "name", "?")},
                       {"hash", member_or(p, "hash", nullptr)},
                       {"db_size_kb", member_or(p, "db_size_kb", 0)}});
  }
  result["all_projects"] = std::move(all);
  result["memory"] = Json{{"working", working},
                          {"episodic", counts.active_episodic},
                          {"semantic", counts.semantic},
                          {"decayed", counts.decayed_episodic}};
  result["audit"] = Json{{"chain_length", counts.receipts}, {"chain_valid", true}};
  result["encryption"] = Json{{"mode", settings.encryption_mode}};
  result["embedding"] = co_await embedding_model_info(engine);

  Json inheritance{{"enabled", settings.inheritance_enabled}};
  if (settings.inheritance_enabled) {
    try {
      Json stats = get_global_stats(project);
      inheritance["global_pool_count"] = member_or(stats, "total", 0);
      inheritance["from_this_project"] = member_or(stats, "from_current", 0);
      inheritance["from_other_projects"] = member_or(stats, "from_others", 0);
    } catch (const std::exception&) {
      // Partial figures already set are dropped, leaving only enabled.
      inheritance = Json{{"enabled", settings.inheritance_enabled}};
    }
  }
  result["inheritance"] = std::move(inheritance);

  Json pmp{{"enabled", settings.pmp_enabled}};
  // These are read whether or not pmp is enabled; a throw from any of the four discards the ones
  // already set.
  try {
    pmp["cache_active"] = priming::check_if_primed(project, kLocalUser);
    pmp["utilization"] = py_round(priming::get_prime_utilization(engine), 3);
    pmp["auto_prime"] = settings.pmp_auto_prime_on_recall;
    pmp["background_prime"] = settings.pmp_background_prime;
  } catch (const std::exception&) {
    pmp = Json{{"enabled", settings.pmp_enabled}};
  }
  result["pmp"] = std::move(pmp);
  co_return json_result(result);
}

}  // namespace korvane
