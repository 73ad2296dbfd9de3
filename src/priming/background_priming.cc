#include "priming/background_priming.h"

#include "base/log.h"
#include "base/text.h"
#include "priming/prime_cache.h"
#include "priming/topic_cooccurrence.h"
#include "priming/topic_predictor.h"

namespace korvane::priming {

namespace asio = boost::asio;

asio::awaitable<bool> run_background_priming(Project& project) {
  const Settings& settings = project.engine().get_settings();
  if (!settings.pmp_enabled || !settings.pmp_background_prime) co_return false;
  static auto log = get_logger("korvane.pmp.background");
  const std::string user = "local";
  try {
    // The co-occurrence counts catch up in slices first, so the refresh reads little.
    co_await catch_up_cooccurrence(project);
    refresh_patterns(project, user);
    std::vector<TopicPrediction> predictions =
        predict_topics(project, user, std::nullopt, std::nullopt, settings.pmp_prediction_depth);
    if (!predictions.empty() && !check_if_primed(project, user)) {
      std::vector<std::string> topics;
      for (size_t i = 0; i < predictions.size() && i < 3; ++i)
        topics.push_back(predictions[i].topic);
      std::string hint = py_join(topics, ", ");
      co_await prime_for_context(project, user, hint, TRIGGER_BACKGROUND);
      log->info("PMP: primed for {}", hint);
    }
    persist_prediction_metrics(project);
  } catch (const std::exception& e) {
    log->debug("PMP prime skipped: {}", e.what());
  }
  co_return true;
}

}  // namespace korvane::priming
