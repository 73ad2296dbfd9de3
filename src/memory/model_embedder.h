// The sentence-embedding model read from a directory the user names (the setting
// KORVANE_EMBEDDING_MODEL_PATH): config.json, vocab.txt and model.safetensors of a BERT
// encoder, run in-process (WordPiece tokens, the encoder, mean pooling, unit length).
// Optional sentence_bert_config.json may lower the token limit (max_seq_length).
//
// The Embedder seam's real implementation: load() once (worker pool), then encode() from
// any worker thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "memory/embedder.h"

namespace korvane {

namespace embedding {
class BertEncoder;
class WordpieceTokenizer;
}  // namespace embedding

class ModelEmbedder : public Embedder {
 public:
  explicit ModelEmbedder(std::filesystem::path directory);
  ~ModelEmbedder() override;

  // Throws Error with one line naming the file and the fault: a missing file, a config
  // without a needed size, a vocabulary without [CLS]/[SEP]/[UNK] or larger than the
  // config's, a safetensors header that is truncated or points outside the file, a tensor
  // missing or shaped unlike the config.
  void load() override;
  std::vector<Embedding> encode(const std::vector<std::string>& texts) override;

  std::string name() const override;
  std::string location() const override { return directory_.string(); }
  size_t dimension() const override;
  // Tokens per text, [CLS] and [SEP] included; longer texts are cut.
  size_t max_tokens() const { return max_tokens_; }

 private:
  std::filesystem::path directory_;
  std::unique_ptr<embedding::WordpieceTokenizer> tokenizer_;
  std::unique_ptr<embedding::BertEncoder> encoder_;
  size_t max_tokens_ = 0;
};

}  // namespace korvane
