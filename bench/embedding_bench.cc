// The in-process sentence encoder at the real model's shapes (6 layers, hidden 384, 12
// heads, feed-forward 1536, vocabulary 30,522), random F32 weights written once into a
// temporary directory: one 40-token sentence, a batch of 64, the model load, and the
// resident memory the loaded model adds (counter rss_added_mb of the load benchmark), and
// the batch of 64 split across the engine's two worker-pool threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "memory/embedder.h"
#include "memory/meaning_index.h"
#include "memory/model_embedder.h"
#include "support/run_sync.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

constexpr int kHidden = 384, kLayers = 6, kHeads = 12, kInter = 1536, kVocab = 30522,
              kPositions = 512;

long resident_bytes() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Half-precision bits of `v` (round toward zero; values below F16's normal range become 0,
// which random weights of this size never reach in a way that matters for timing).
uint16_t to_half(float v) {
  uint32_t bits = 0;
  std::memcpy(&bits, &v, 4);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  if (exponent <= 0) return sign;
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7bff);
  return static_cast<uint16_t>(sign | exponent << 10 | ((bits >> 13) & 0x3ff));
}

// The model directory (F32 weights, or F16 with `half`), written on first use.
std::filesystem::path write_model(bool half);

const std::filesystem::path& model_dir() {
  static const std::filesystem::path dir = write_model(false);
  return dir;
}

const std::filesystem::path& half_model_dir() {
  static const std::filesystem::path dir = write_model(true);
  return dir;
}

std::filesystem::path write_model(bool half) {
  static testing::TempDir tmp;
  {
    const auto d = tmp.path() / (half ? "minilm-shaped-f16" : "minilm-shaped");
    std::filesystem::create_directories(d);
    std::ofstream(d / "config.json") << nlohmann::json{
        {"hidden_size", kHidden},
        {"num_hidden_layers", kLayers},
        {"num_attention_heads", kHeads},
        {"intermediate_size", kInter},
        {"max_position_embeddings", kPositions},
        {"vocab_size", kVocab},
        {"type_vocab_size", 2},
        {"layer_norm_eps", 1e-12},
        {"hidden_act", "gelu"}}.dump();
    {
      std::ofstream vocab(d / "vocab.txt");
      vocab << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
      for (int i = 5; i < kVocab; ++i) vocab << "w" << i << "\n";
    }
    std::vector<std::pair<std::string, std::vector<int64_t>>> shapes = {
        {"embeddings.word_embeddings.weight", {kVocab, kHidden}},
        {"embeddings.position_embeddings.weight", {kPositions, kHidden}},
        {"embeddings.token_type_embeddings.weight", {2, kHidden}},
        {"embeddings.LayerNorm.weight", {kHidden}},
        {"embeddings.LayerNorm.bias", {kHidden}}};
    for (int l = 0; l < kLayers; ++l) {
      const std::string p = "encoder.layer." + std::to_string(l) + ".";
      for (const char* part : {"query", "key", "value"}) {
        shapes.push_back({p + "attention.self." + part + ".weight", {kHidden, kHidden}});
        shapes.push_back({p + "attention.self." + part + ".bias", {kHidden}});
      }
      shapes.push_back({p + "attention.output.dense.weight", {kHidden, kHidden}});
      shapes.push_back({p + "attention.output.dense.bias", {kHidden}});
      shapes.push_back({p + "attention.output.LayerNorm.weight", {kHidden}});
      shapes.push_back({p + "attention.output.LayerNorm.bias", {kHidden}});
      shapes.push_back({p + "intermediate.dense.weight", {kInter, kHidden}});
      shapes.push_back({p + "intermediate.dense.bias", {kInter}});
      shapes.push_back({p + "output.dense.weight", {kHidden, kInter}});
      shapes.push_back({p + "output.dense.bias", {kHidden}});
      shapes.push_back({p + "output.LayerNorm.weight", {kHidden}});
      shapes.push_back({p + "output.LayerNorm.bias", {kHidden}});
    }
    nlohmann::json header = nlohmann::json::object();
    uint64_t offset = 0;
    for (const auto& [name, shape] : shapes) {
      uint64_t n = 1;
      for (auto s : shape) n *= static_cast<uint64_t>(s);
      const uint64_t width = half ? 2 : 4;
      header[name] = {{"dtype", half ? "F16" : "F32"},
                      {"shape", shape},
                      {"data_offsets", {offset, offset + width * n}}};
      offset += width * n;
    }
    std::string text = header.dump();
    text.append((8 - text.size() % 8) % 8, ' ');
    std::ofstream out(d / "model.safetensors", std::ios::binary);
    const uint64_t len = text.size();
    out.write(reinterpret_cast<const char*>(&len), 8);
    out << text;
    std::mt19937 rng(1);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    for (const auto& [name, shape] : shapes) {
      uint64_t n = 1;
      for (auto s : shape) n *= static_cast<uint64_t>(s);
      const bool gain = name.find("LayerNorm.weight") != std::string::npos;
      std::vector<float> values(n);
      for (auto& v : values) v = gain ? 1.0f + normal(rng) : normal(rng);
      if (half) {
        std::vector<uint16_t> halves(n);
        for (uint64_t i = 0; i < n; ++i) halves[i] = to_half(values[i]);
        out.write(reinterpret_cast<const char*>(halves.data()),
                  static_cast<std::streamsize>(2 * n));
      } else {
        out.write(reinterpret_cast<const char*>(values.data()),
                  static_cast<std::streamsize>(4 * n));
      }
    }
    return d;
  }
}

// A sentence of `words` vocabulary words (one piece each), so 40 words make 42 tokens.
std::string sentence(int words, int seed) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    s += 'w';
    s += std::to_string(5 + (seed * 131 + i * 7919) % 30000);
    s += ' ';
  }
  return s;
}

ModelEmbedder& loaded_model() {
  static const std::unique_ptr<ModelEmbedder> model = [] {
    auto m = std::make_unique<ModelEmbedder>(model_dir());
    m->load();
    return m;
  }();
  return *model;
}

void BM_EncodeOneSentence(benchmark::State& state) {
  ModelEmbedder& model = loaded_model();
  const std::vector<std::string> texts{sentence(38, 1)};
  for (auto _ : state) benchmark::DoNotOptimize(model.encode(texts));
}
BENCHMARK(BM_EncodeOneSentence)->Unit(benchmark::kMillisecond);

void BM_EncodeBatch64(benchmark::State& state) {
  ModelEmbedder& model = loaded_model();
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(sentence(38, i));
  for (auto _ : state) benchmark::DoNotOptimize(model.encode(texts));
}
BENCHMARK(BM_EncodeBatch64)->Unit(benchmark::kMillisecond);

// The batch as the engine encodes it: split into one slice per worker-pool thread (two),
// encoded at once. Wall time (UseRealTime) and the CPU time of the whole process.
void BM_EncodeBatch64OnPool(benchmark::State& state) {
  testing::TestEngine te;
  te.engine->set_service<Embedder>(std::make_unique<ModelEmbedder>(model_dir()));
  auto& service = te.engine->ext<EmbeddingService>();
  if (!testing::run_sync(te.io, service.is_available())) {
    state.SkipWithError("model did not load");
    return;
  }
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(sentence(38, i));
  for (auto _ : state) {
    benchmark::DoNotOptimize(testing::run_sync(te.io, service.generate_embeddings_batch(texts)));
  }
}
BENCHMARK(BM_EncodeBatch64OnPool)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Recall's search for memories close in meaning over the whole history: the int8 matrix of
// N random 384-value unit vectors, scanned for one query (top 60 at cosine >= 0.3).
// Counters: the index's own bytes and the resident memory it added.
void BM_MeaningSearch(benchmark::State& state) {
  testing::TestEngine te;
  Project& project = te.default_project();
  const long before = resident_bytes();
  auto index = std::make_unique<MeaningIndex>(project);
  index->ensure_loaded();
  std::mt19937 rng(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  auto unit = [&] {
    Embedding v(kHidden);
    double norm = 0;
    for (auto& x : v) {
      x = normal(rng);
      norm += x * x;
    }
    for (auto& x : v) x /= std::sqrt(norm);
    return v;
  };
  for (int64_t i = 0; i < state.range(0); ++i)
    index->put("memory-" + std::to_string(i), "local", unit());
  const double added = static_cast<double>(resident_bytes() - before) / (1024.0 * 1024.0);
  const Embedding query = unit();
  for (auto _ : state) benchmark::DoNotOptimize(index->nearest(query, "local", 60, 0.3));
  state.counters["index_mb"] = static_cast<double>(index->bytes()) / (1024.0 * 1024.0);
  state.counters["rss_added_mb"] = added;
}
BENCHMARK(BM_MeaningSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Argument 0: the F32 file; 1: the F16 file (word table kept as F16).
void BM_LoadModel(benchmark::State& state) {
  const std::filesystem::path& dir = state.range(0) ? half_model_dir() : model_dir();
  double added = 0;
  for (auto _ : state) {
    const long before = resident_bytes();
    auto model = std::make_unique<ModelEmbedder>(dir);
    model->load();
    // The first load only: later ones reuse the heap the freed model leaves behind.
    if (added == 0) added = static_cast<double>(resident_bytes() - before) / (1024.0 * 1024.0);
    state.PauseTiming();
    model.reset();
    state.ResumeTiming();
  }
  state.counters["rss_added_mb"] = added;
}
BENCHMARK(BM_LoadModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EncodeOneSentenceF16(benchmark::State& state) {
  static const std::unique_ptr<ModelEmbedder> model = [] {
    auto m = std::make_unique<ModelEmbedder>(half_model_dir());
    m->load();
    return m;
  }();
  const std::vector<std::string> texts{sentence(38, 1)};
  for (auto _ : state) benchmark::DoNotOptimize(model->encode(texts));
}
BENCHMARK(BM_EncodeOneSentenceF16)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
