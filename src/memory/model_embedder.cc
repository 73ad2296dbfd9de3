/*
 * Loads a BERT sentence encoder and its WordPiece vocabulary from one directory and turns batches
 * of texts into embeddings. load() checks the directory, parses config.json, reads vocab.txt, sets
 * the token limit from the config's position count (lowered by an unsigned max_seq_length in
 * sentence_bert_config.json when present), then opens model.safetensors and builds the encoder.
 * encode() and dimension() depend on that encoder existing, and the model's name is the
 * directory's last path component.
 */
#include "memory/model_embedder.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/errors.h"
#include "embedding/bert_encoder.h"
#include "embedding/safetensors_file.h"
#include "embedding/wordpiece_tokenizer.h"

namespace korvane {

namespace {

// Reads in binary so the bytes reach the parsers unchanged; throws Error naming the path when the
// file cannot be opened.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path.string() + " cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// lexically_normal removes "." and ".." pieces but keeps a trailing separator, which leaves
// filename() empty; the branch below handles that case.
ModelEmbedder::ModelEmbedder(std::filesystem::path directory)
    : directory_(directory.lexically_normal()) {
  // "/models/minilm/" names the model "minilm", as "/models/minilm" does.
  if (directory_.filename().empty() && directory_.has_parent_path()) {
    directory_ = directory_.parent_path();
  }
}

ModelEmbedder::~ModelEmbedder() = default;

void ModelEmbedder::load() {
  if (!std::filesystem::is_directory(directory_)) {
    throw Error("model directory " + directory_.string() + " does not exist");
  }
  const auto config = embedding::BertConfig::parse(read_whole(directory_ / "config.json"));
  auto tokenizer = std::make_unique<embedding::WordpieceTokenizer>(
      embedding::WordpieceTokenizer::from_file(directory_ / "vocab.txt"));
  // A vocabulary larger than the config's vocab_size could yield token ids beyond the encoder's
  // embedding rows.
  if (tokenizer->vocab_size() > static_cast<size_t>(config.vocab_size)) {
    throw Error("vocab.txt has more pieces than config.json's vocab_size");
  }
  size_t max_tokens = static_cast<size_t>(config.max_position_embeddings);
  const auto sbert = directory_ / "sentence_bert_config.json";
  if (std::filesystem::exists(sbert)) {
    // Parsed without exceptions, so a malformed file gives a discarded value and the config's
    // limit stands. Example: 512 positions and max_seq_length 256 give 256; a negative or quoted
    // value is ignored.
    const auto j = nlohmann::json::parse(read_whole(sbert), nullptr, false);
    if (j.is_object() && j.contains("max_seq_length") && j["max_seq_length"].is_number_unsigned()) {
      max_tokens = std::min(max_tokens, j["max_seq_length"].get<size_t>());
    }
  }
  const auto weights_path = directory_ / "model.safetensors";
  if (!std::filesystem::exists(weights_path)) {
    throw Error(weights_path.string() + " does not exist");
  }
  auto weights = embedding::SafetensorsFile::open(weights_path);
  encoder_ = embedding::BertEncoder::load(config, weights);
  // The tokenizer and the limit are stored only after the encoder has loaded, so a throw above
  // leaves them unchanged.
  tokenizer_ = std::move(tokenizer);
  // At least 2 so that [CLS] and [SEP] always fit: a max_seq_length of 0 still gives 2.
  max_tokens_ = std::max<size_t>(max_tokens, 2);
}

std::vector<Embedding> ModelEmbedder::encode(const std::vector<std::string>& texts) {
  // encoder_ is set only by a load() that got past every check.
  if (!encoder_) throw Error("embedding model is not loaded");
  std::vector<std::vector<int32_t>> ids;
  ids.reserve(texts.size());
  for (const auto& t : texts) ids.push_back(tokenizer_->encode(t, max_tokens_));
  const auto vectors = encoder_->encode(ids);
  std::vector<Embedding> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) out.emplace_back(v.begin(), v.end());
  return out;
}

std::string ModelEmbedder::name() const { return directory_.filename().string(); }

// 0 until load() succeeds.
size_t ModelEmbedder::dimension() const {
  return encoder_ ? static_cast<size_t>(encoder_->config().hidden_size) : 0;
}

}  // namespace korvane
