// The in-process sentence encoder at the real model's shapes (6 layers, hidden 384, 12
// heads, feed-forward 1536, vocabulary 30,522), random F32 weights written once into a
// temporary directory: one 40-token sentence, a batch of 64, the model load, and the
// resident memory the loaded model adds (counter rss_added_mb of the load benchmark).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "memory/model_embedder.h"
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

// The model directory, written on first use.
const std::filesystem::path& model_dir() {
  static testing::TempDir tmp;
  static const std::filesystem::path dir = [] {
    const auto d = tmp.path() / "minilm-shaped";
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
      header[name] = {
          {"dtype", "F32"}, {"shape", shape}, {"data_offsets", {offset, offset + 4 * n}}};
      offset += 4 * n;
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
      out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(4 * n));
    }
    return d;
  }();
  return dir;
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

void BM_LoadModel(benchmark::State& state) {
  model_dir();
  double added = 0;
  for (auto _ : state) {
    const long before = resident_bytes();
    auto model = std::make_unique<ModelEmbedder>(model_dir());
    model->load();
    added = static_cast<double>(resident_bytes() - before) / (1024.0 * 1024.0);
    state.PauseTiming();
    model.reset();
    state.ResumeTiming();
  }
  state.counters["rss_added_mb"] = added;
}
BENCHMARK(BM_LoadModel)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
