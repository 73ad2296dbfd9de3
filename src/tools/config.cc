#include "tools/config.h"

#include "tools/catalogue.h"
#include "tools/status.h"
#include "tools/tool_args.h"

namespace korvane {

namespace asio = boost::asio;

asio::awaitable<ToolResult> handle_config(Engine& engine, Project&, const Json& arguments) {
  if (!arguments.is_object() || arguments.empty()) {
    const Settings& s = engine.get_settings();
    const Json model = co_await embedding_model_info(engine);
    // `decay_rate` has reported the decay threshold since it was first shown: kept as is.
    co_return json_result(
        Json{{"current_config", Json{{"decay_rate", s.decay_threshold},
                                     {"working_memory_ttl", s.working_memory_default_ttl},
                                     {"promotion_min_count", s.promotion_min_count},
                                     {"decay_cycle_interval", s.decay_cycle_interval},
                                     {"encryption_mode", s.encryption_mode},
                                     {"embedding_model", model["model"]},
                                     {"embedding_model_path", model["path"]},
                                     {"embedding_dimension", model["dimension"]}}},
             {"message", "Current KORVANE configuration. Pass parameters to update."}});
  }
  // Each key is checked against the published schema: a key it does not name, or a value of
  // the wrong type or out of range, is listed under "rejected" with the reason.
  const ToolCatalogue::Row* row = engine.ext<ToolCatalogue>().find("korvane_config");
  const Json schema = row ? row->definition.input_schema : Json::object();
  const Json* properties = schema.contains("properties") ? &schema["properties"] : nullptr;
  Json updated = Json::object();
  Json rejected = Json::object();
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    if (!properties || !properties->contains(it.key())) {
      rejected[it.key()] = "unknown setting";
      continue;
    }
    if (auto violation = tool_args::schema_violation(schema, Json{{it.key(), *it}})) {
      rejected[it.key()] = *violation;
      continue;
    }
    updated[it.key()] = *it;
  }
  Json answer{{"updated", std::move(updated)}};
  if (!rejected.empty()) answer["rejected"] = std::move(rejected);
  answer["message"] = CONFIG_NOT_CHANGED_MESSAGE;
  co_return json_result(answer);
}

}  // namespace korvane
