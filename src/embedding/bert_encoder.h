// A BERT sentence encoder: token, position and type embeddings, a stack of transformer
// layers (multi-head self-attention, GELU feed-forward, residual LayerNorms), mean pooling
// over the tokens of each sequence and L2 normalisation. Matrix products run on OpenBLAS,
// one thread per call (callers are worker-pool threads).
//
// Sequences of a batch are never padded: their tokens are stacked for the dense layers and
// attention runs within each sequence, which is what a padding mask gives.
// After load() the encoder is immutable; encode() may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::embedding {

class SafetensorsFile;

struct BertConfig {
  int64_t hidden_size = 0;
  int64_t num_hidden_layers = 0;
  int64_t num_attention_heads = 0;
  int64_t intermediate_size = 0;
  int64_t max_position_embeddings = 0;
  int64_t vocab_size = 0;
  int64_t type_vocab_size = 0;
  double layer_norm_eps = 1e-12;
  std::string hidden_act = "gelu";

  // Reads config.json text. Throws Error when a size is missing, not positive, when
  // hidden_size is not a multiple of num_attention_heads or hidden_act is not "gelu".
  static BertConfig parse(std::string_view json_text);
};

class BertEncoder {
 public:
  // Reads the weights under the standard names, with or without a "bert." prefix. F16
  // weights are converted to float, except the word table, kept as F16 (rows are widened
  // per lookup). Throws Error naming the first tensor missing or shaped unlike `config`.
  static std::unique_ptr<BertEncoder> load(const BertConfig& config, SafetensorsFile& file);

  // One unit vector of hidden_size values per sequence of token ids (each non-empty, ids
  // below vocab_size, at most max_position_embeddings long). Throws Error otherwise.
  std::vector<std::vector<float>> encode(const std::vector<std::vector<int32_t>>& sequences) const;

  const BertConfig& config() const { return config_; }
  // Bytes of weights held.
  size_t weight_bytes() const;

 private:
  struct Layer {
    std::vector<float> qkv_w, qkv_b;  // [3H, H], [3H]: query, key, value stacked
    std::vector<float> out_w, out_b;  // [H, H], [H]
    std::vector<float> ln1_g, ln1_b;
    std::vector<float> inter_w, inter_b;      // [I, H], [I]
    std::vector<float> ffn_out_w, ffn_out_b;  // [H, I], [H]
    std::vector<float> ln2_g, ln2_b;
  };

  BertConfig config_;
  std::vector<float> word_, position_, token_type_, emb_ln_g_, emb_ln_b_;
  std::vector<uint16_t> word_half_;  // the word table of an F16 file (then word_ is empty)
  std::vector<Layer> layers_;
};

}  // namespace korvane::embedding
