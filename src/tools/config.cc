#include "tools/config.h"

namespace korvane {

namespace asio = boost::asio;

asio::awaitable<ToolResult> handle_config(Engine& engine, Project&, const Json& arguments) {
  if (!arguments.is_object() || arguments.empty()) {
    const Settings& s = engine.get_settings();
    // `decay_rate` has reported the decay threshold since it was first shown: kept as is.
    co_return json_result(
        Json{{"current_config", Json{{"decay_rate", s.decay_threshold},
                                     {"working_memory_ttl", s.working_memory_default_ttl},
                                     {"promotion_min_count", s.promotion_min_count},
                                     {"decay_cycle_interval", s.decay_cycle_interval},
                                     {"encryption_mode", s.encryption_mode},
                                     {"embedding_model", s.embedding_model}}},
             {"message", "Current KORVANE configuration. Pass parameters to update."}});
  }
  co_return json_result(Json{{"updated", arguments}, {"message", CONFIG_NOT_CHANGED_MESSAGE}});
}

}  // namespace korvane
