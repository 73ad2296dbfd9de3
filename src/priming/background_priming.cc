/*
 * Runs one background priming pass for user "local" as a coroutine: it catches the co-occurrence
 * counts up, refreshes patterns, predicts topics, primes for the first few of them when no live
 * prime exists, then persists prediction metrics. Between steps it posts itself back to the
 * executor so that queued work runs. Any exception ends the pass early, is logged at debug level,
 * and the pass still answers true.
 */
#include "priming/background_priming.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/text.h"
#include "priming/prime_cache.h"
#include "priming/topic_cooccurrence.h"
#include "priming/topic_predictor.h"

namespace korvane::priming {

namespace asio = boost::asio;

namespace {

// Posting an empty completion to the current executor suspends the coroutine until handlers
// already queued ahead of it have run.
asio::awaitable<void> yield_to_loop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

asio::awaitable<bool> run_background_priming(Project& project) {
  const Settings& settings = project.engine().get_settings();
  if (!settings.pmp_enabled || !settings.pmp_background_prime) co_return false;
  static auto log = get_logger("korvane.pmp.background");
  const std::string user = "local";
  try {
    // The co-occurrence counts catch up in slices first, so the refresh reads little.
    co_await catch_up_cooccurrence(project);
    // Each step is one hold of the loop; between them requests waiting on the loop run.
    co_await yield_to_loop();
    refresh_patterns(project, user);
    co_await yield_to_loop();
    std::vector<TopicPrediction> predictions =
        predict_topics(project, user, std::nullopt, std::nullopt, settings.pmp_prediction_depth);
    co_await yield_to_loop();
    if (!predictions.empty() && !check_if_primed(project, user)) {
      std::vector<std::string> topics;
      // At most three topics go into the hint, joined by ", ", so predictions a, b, c, d give the
      // hint "a, b, c".
      for (size_t i = 0; i < predictions.size() && i < 3; ++i)
        topics.push_back(predictions[i].topic);
      std::string hint = py_join(topics, ", ");
      co_await prime_for_context(project, user, hint, TRIGGER_BACKGROUND);
      log->info("PMP: primed for {}", hint);
    }
    co_await yield_to_loop();
    persist_prediction_metrics(project);
  } catch (const std::exception& e) {
    log->debug("PMP prime skipped: {}", e.what());
  }
  co_return true;
}

}  // namespace korvane::priming
