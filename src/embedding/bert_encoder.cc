/*
 * Runs a BERT-style text encoder on the CPU. BertConfig::parse() checks the model's settings.
 * BertEncoder::load() reads every weight from a safetensors file into flat row-major arrays shaped
 * by those settings, and encode() turns token-id sequences into one unit-length vector each. All
 * matrix products go through a cblas_sgemm taken from OpenBLAS, which blas() loads at run time and
 * which load() calls first. Query, key and value weights are stacked at load time, so one product
 * per layer serves all three.
 */
#include "embedding/bert_encoder.h"

#include <cblas.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "embedding/safetensors_file.h"

namespace korvane::embedding {

namespace {

// OpenBLAS is opened when the first model loads rather than linked: a linked OpenBLAS starts
// its thread pool before main, in every program, and those threads (which do not block
// the termination signals the programs take on a thread of their own) would be killed by
// them, taking the process along. Opened from a worker-pool thread, its threads inherit
// that thread's blocked signals; they are told to stay at one (the pool runs the encoder).
struct Blas {
  decltype(&cblas_sgemm) sgemm = nullptr;
};

const Blas& blas() {
  // In this function-local static, the first caller loads the library; if the lambda throws, the
  // static stays unset and the next call tries again.
  static const Blas loaded = [] {
    void* lib = nullptr;
    for (const char* name : {"libopenblas.so.0", "libopenblas.so"}) {
      lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    if (!lib) {
      throw Error("OpenBLAS (libopenblas.so.0) is not installed; the embedding model needs it");
    }
    Blas b;
    b.sgemm = reinterpret_cast<decltype(&cblas_sgemm)>(::dlsym(lib, "cblas_sgemm"));
    if (!b.sgemm) throw Error("OpenBLAS has no cblas_sgemm");
    // If openblas_set_num_threads is missing, the call is skipped and the thread count stays as
    // the library sets it.
    if (auto set_threads =
            reinterpret_cast<void (*)(int)>(::dlsym(lib, "openblas_set_num_threads"))) {
      set_threads(1);
    }
    return b;
  }();
  return loaded;
}

int64_t positive_size(const nlohmann::json& config, const char* key) {
  auto it = config.find(key);
  // Only integer JSON values from 1 to 2^24 pass: 768 is accepted, while 768.0, "768", 0 and -1
  // throw.
  if (it == config.end() || !it->is_number_integer() || it->get<int64_t>() <= 0 ||
      it->get<int64_t>() > (int64_t{1} << 24)) {
    throw Error(std::string("config.json: ") + key + " is missing or not a positive size");
  }
  return it->get<int64_t>();
}

// The weights are fetched by name, with or without the "bert." prefix, and checked
// against the shape the configuration implies.
class WeightReader {
 public:
  explicit WeightReader(SafetensorsFile& file) : file_(file) {}

  const SafetensorsFile::Tensor& tensor(const std::string& name,
                                        const std::vector<int64_t>& shape) {
    // Looks up the bare name first, then the name with "bert."; a missing tensor is reported under
    // the bare name, and a wrong shape under the name that was found.
    const SafetensorsFile::Tensor* t = file_.find(name);
    std::string found = name;
    if (!t) {
      t = file_.find("bert." + name);
      found = "bert." + name;
    }
    if (!t) throw Error("model.safetensors: tensor " + name + " is missing");
    // Shapes are compared as whole vectors, so rank counts too: a [768] bias checked against {768,
    // 1} fails.
    if (t->shape != shape) {
      throw Error("model.safetensors: tensor " + found +
                  " does not have the shape config.json implies");
    }
    return *t;
  }

  std::vector<float> get(const std::string& name, std::vector<int64_t> shape) {
    return file_.read(tensor(name, shape));
  }

  SafetensorsFile& file() { return file_; }

  // LayerNorm parameters: "weight"/"bias", or "gamma"/"beta" in older checkpoints.
  std::vector<float> norm(const std::string& prefix, bool scale, int64_t size) {
    const std::string modern = prefix + (scale ? ".weight" : ".bias");
    // Either spelling under either prefix counts as present; otherwise the gamma/beta name is
    // read, which throws if that tensor is missing too.
    if (file_.find(modern) || file_.find("bert." + modern)) return get(modern, {size});
    return get(prefix + (scale ? ".gamma" : ".beta"), {size});
  }

 private:
  SafetensorsFile& file_;
};

void layer_norm(float* x, size_t rows, size_t width, const std::vector<float>& gain,
                const std::vector<float>& bias, double eps) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = x + r * width;
    // Mean and variance are summed in double, using the population variance (divided by width),
    // with eps inside the root. Row [1, 3] gives mean 2 and var 1, so it becomes about [-1, 1]
    // before gain and bias are applied.
    double mean = 0;
    for (size_t i = 0; i < width; ++i) mean += row[i];
    mean /= static_cast<double>(width);
    double var = 0;
    for (size_t i = 0; i < width; ++i) {
      const double d = row[i] - mean;
      var += d * d;
    }
    var /= static_cast<double>(width);
    const double inv = 1.0 / std::sqrt(var + eps);
    for (size_t i = 0; i < width; ++i) {
      row[i] = static_cast<float>((row[i] - mean) * inv) * gain[i] + bias[i];
    }
  }
}

// out[rows, n] = in[rows, k] * w[n, k]^T + b
void linear(const float* in, size_t rows, size_t k, const std::vector<float>& w,
            const std::vector<float>& b, size_t n, float* out) {
  // Each output row starts as a copy of the bias, and sgemm runs with beta 1, so it adds in·wᵀ on
  // top; b must hold n values. w is n×k row-major, which is why B is transposed with leading
  // dimension k.
  for (size_t r = 0; r < rows; ++r) std::copy(b.begin(), b.end(), out + r * n);
  blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows),
              static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, in, static_cast<blasint>(k),
              w.data(), static_cast<blasint>(k), 1.0f, out, static_cast<blasint>(n));
}

std::vector<float> concat(std::initializer_list<const std::vector<float>*> parts) {
  std::vector<float> out;
  for (const auto* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

}  // namespace

BertConfig BertConfig::parse(std::string_view json_text) {
  // Parses with no callback and with exceptions off, so bad text comes back as a discarded value
  // and is reported here as one Error.
  nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw Error("config.json is not a JSON object");
  BertConfig c;
  c.hidden_size = positive_size(j, "hidden_size");
  c.num_hidden_layers = positive_size(j, "num_hidden_layers");
  c.num_attention_heads = positive_size(j, "num_attention_heads");
  c.intermediate_size = positive_size(j, "intermediate_size");
  c.max_position_embeddings = positive_size(j, "max_position_embeddings");
  c.vocab_size = positive_size(j, "vocab_size");
  c.type_vocab_size = positive_size(j, "type_vocab_size");
  if (auto it = j.find("layer_norm_eps"); it != j.end()) {
    if (!it->is_number() || it->get<double>() < 0) {
      throw Error("config.json: layer_norm_eps is not a non-negative number");
    }
    c.layer_norm_eps = it->get<double>();
  }
  if (auto it = j.find("hidden_act"); it != j.end()) {
    if (!it->is_string()) throw Error("config.json: hidden_act is not a text");
    c.hidden_act = it->get<std::string>();
  }
  // hidden_act is either the config's text or the struct's own default, and only "gelu" passes,
  // because encode() applies just the erf GELU.
  if (c.hidden_act != "gelu") {
    throw Error("config.json: hidden_act \"" + c.hidden_act + "\" is not supported (gelu is)");
  }
  // Divisibility lets encode() use a head width of exactly H / heads, for example 384 / 12 = 32.
  if (c.hidden_size % c.num_attention_heads != 0) {
    throw Error("config.json: hidden_size is not a multiple of num_attention_heads");
  }
  return c;
}

std::unique_ptr<BertEncoder> BertEncoder::load(const BertConfig& config, SafetensorsFile& file) {
  blas();  // a missing OpenBLAS refuses the model here, before its weights are read

  auto enc = std::unique_ptr<BertEncoder>(new BertEncoder());
  enc->config_ = config;
  const int64_t H = config.hidden_size, I = config.intermediate_size;
  WeightReader w(file);
  {
    // The word table is half the weights and only a few of its rows are read per pass: an
    // F16 table stays F16 and each token's row is widened when it is looked up.
    const auto& words = w.tensor("embeddings.word_embeddings.weight", {config.vocab_size, H});
    // Only one of word_half_ and word_ is filled, and encode() chooses between them by whether
    // word_half_ is empty.
    if (words.dtype == SafetensorsFile::DType::kF16) {
      enc->word_half_ = w.file().read_half(words);
    } else {
      enc->word_ = w.file().read(words);
    }
  }
  enc->position_ =
      w.get("embeddings.position_embeddings.weight", {config.max_position_embeddings, H});
  enc->token_type_ = w.get("embeddings.token_type_embeddings.weight", {config.type_vocab_size, H});
  enc->emb_ln_g_ = w.norm("embeddings.LayerNorm", true, H);
  enc->emb_ln_b_ = w.norm("embeddings.LayerNorm", false, H);
  for (int64_t l = 0; l < config.num_hidden_layers; ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    Layer layer;
    {
      const auto qw = w.get(p + "attention.self.query.weight", {H, H});
      const auto kw = w.get(p + "attention.self.key.weight", {H, H});
      const auto vw = w.get(p + "attention.self.value.weight", {H, H});
      // Q, K and V stack into one [3H, H] matrix and one [3H] bias, so a single linear() gives
      // each token a 3H row: query at 0, key at H and value at 2H, the offsets encode() indexes.
      layer.qkv_w = concat({&qw, &kw, &vw});
      const auto qb = w.get(p + "attention.self.query.bias", {H});
      const auto kb = w.get(p + "attention.self.key.bias", {H});
      const auto vb = w.get(p + "attention.self.value.bias", {H});
      layer.qkv_b = concat({&qb, &kb, &vb});
    }
    layer.out_w = w.get(p + "attention.output.dense.weight", {H, H});
    layer.out_b = w.get(p + "attention.output.dense.bias", {H});
    layer.ln1_g = w.norm(p + "attention.output.LayerNorm", true, H);
    layer.ln1_b = w.norm(p + "attention.output.LayerNorm", false, H);
    layer.inter_w = w.get(p + "intermediate.dense.weight", {I, H});
    layer.inter_b = w.get(p + "intermediate.dense.bias", {I});
    layer.ffn_out_w = w.get(p + "output.dense.weight", {H, I});
    layer.ffn_out_b = w.get(p + "output.dense.bias", {H});
    layer.ln2_g = w.norm(p + "output.LayerNorm", true, H);
    layer.ln2_b = w.norm(p + "output.LayerNorm", false, H);
    enc->layers_.push_back(std::move(layer));
  }
  return enc;
}

size_t BertEncoder::weight_bytes() const {
  size_t n =
      word_.size() + position_.size() + token_type_.size() + emb_ln_g_.size() + emb_ln_b_.size();
  // A half takes two bytes, so two halves count as one four-byte float: 1,000 halves add 500 to n,
  // which is 2,000 bytes.
  n += word_half_.size() / 2;  // two halves per float's bytes
  for (const auto& l : layers_) {
    n += l.qkv_w.size() + l.qkv_b.size() + l.out_w.size() + l.out_b.size() + l.ln1_g.size() +
         l.ln1_b.size() + l.inter_w.size() + l.inter_b.size() + l.ffn_out_w.size() +
         l.ffn_out_b.size() + l.ln2_g.size() + l.ln2_b.size();
  }
  return n * sizeof(float);
}

std::vector<std::vector<float>> BertEncoder::encode(
    const std::vector<std::vector<int32_t>>& sequences) const {
  const size_t H = static_cast<size_t>(config_.hidden_size);
  const size_t I = static_cast<size_t>(config_.intermediate_size);
  const size_t heads = static_cast<size_t>(config_.num_attention_heads);
  const size_t dh = H / heads;
  size_t total = 0;
  for (const auto& s : sequences) {
    // All input is checked before any work: each sequence needs 1 to max_position_embeddings
    // tokens, and every id must index a row of the word table.
    if (s.empty() || s.size() > static_cast<size_t>(config_.max_position_embeddings)) {
      throw Error("a token sequence is empty or longer than the model's positions");
    }
    for (int32_t id : s) {
      if (id < 0 || id >= config_.vocab_size) throw Error("a token id is outside the vocabulary");
    }
    total += s.size();
  }
  // Since each sequence is non-empty, total is zero only for an empty list, which yields an empty
  // result.
  if (total == 0) return {};

  // Embeddings: word + position + token type 0, then LayerNorm.
  std::vector<float> x(total * H);
  {
    // All sequences are packed into one matrix of total rows; positions restart at 0 for each
    // sequence while row keeps counting.
    size_t row = 0;
    std::vector<float> widened(word_half_.empty() ? 0 : H);
    for (const auto& s : sequences) {
      for (size_t pos = 0; pos < s.size(); ++pos, ++row) {
        const size_t id = static_cast<size_t>(s[pos]);
        const float* w = word_.data() + id * H;
        if (!word_half_.empty()) {
          for (size_t i = 0; i < H; ++i) widened[i] = half_to_float(word_half_[id * H + i]);
          w = widened.data();
        }
        const float* p = position_.data() + pos * H;
        // Every token uses token type 0, the first row of the table.
        const float* t = token_type_.data();
        float* out = x.data() + row * H;
        for (size_t i = 0; i < H; ++i) out[i] = w[i] + p[i] + t[i];
      }
    }
  }
  layer_norm(x.data(), total, H, emb_ln_g_, emb_ln_b_, config_.layer_norm_eps);

  size_t longest = 0;
  for (const auto& s : sequences) longest = std::max(longest, s.size());
  // The work buffers are sized once and reused for every layer; scores is sized for the longest
  // sequence, and a shorter one uses only its first L·L values.
  std::vector<float> qkv(total * 3 * H), ctx(total * H), attn(total * H), inter(total * I);
  std::vector<float> scores(longest * longest);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));

  for (const Layer& layer : layers_) {
    linear(x.data(), total, H, layer.qkv_w, layer.qkv_b, 3 * H, qkv.data());
    size_t start = 0;
    for (const auto& s : sequences) {
      const size_t L = s.size();
      for (size_t h = 0; h < heads; ++h) {
        // q points at the sequence's first row, at column h·dh of the packed QKV buffer. A leading
        // dimension of 3H steps one token down, and k and v sit H and 2H further along the row.
        const float* q = qkv.data() + start * 3 * H + h * dh;
        const float* k = q + H;
        const float* v = q + 2 * H;
        // Scores cover only tokens of the same sequence, so packed sequences never attend to each
        // other and need no padding mask. The scale is folded into sgemm's alpha: a dh of 64 gives
        // 0.125.
        blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(L),
                    static_cast<blasint>(L), static_cast<blasint>(dh), scale, q,
                    static_cast<blasint>(3 * H), k, static_cast<blasint>(3 * H), 0.0f,
                    scores.data(), static_cast<blasint>(L));
        for (size_t r = 0; r < L; ++r) {
          float* row = scores.data() + r * L;
          // Subtracting the row maximum keeps exp from overflowing; each row then sums to 1.
          const float top = *std::max_element(row, row + L);
          float sum = 0;
          for (size_t c = 0; c < L; ++c) {
            row[c] = std::exp(row[c] - top);
            sum += row[c];
          }
          const float inv = 1.0f / sum;
          for (size_t c = 0; c < L; ++c) row[c] *= inv;
        }
        // Writes this head's dh columns of each token's context row, with leading dimension H, so
        // after all heads the row holds them side by side.
        blas().sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<blasint>(L),
                    static_cast<blasint>(dh), static_cast<blasint>(L), 1.0f, scores.data(),
                    static_cast<blasint>(L), v, static_cast<blasint>(3 * H), 0.0f,
                    ctx.data() + start * H + h * dh, static_cast<blasint>(H));
      }
      start += L;
    }
    linear(ctx.data(), total, H, layer.out_w, layer.out_b, H, attn.data());
    // Post-norm residual: the attention output is added to x and then normalized; attn is reused
    // below as the feed-forward output.
    for (size_t i = 0; i < total * H; ++i) x[i] += attn[i];
    layer_norm(x.data(), total, H, layer.ln1_g, layer.ln1_b, config_.layer_norm_eps);

    linear(x.data(), total, H, layer.inter_w, layer.inter_b, I, inter.data());
    // Exact GELU, 0.5·v·(1 + erf(v/√2)), where M_SQRT1_2 is 1/√2.
    for (float& v : inter) v = 0.5f * v * (1.0f + std::erf(v * static_cast<float>(M_SQRT1_2)));
    linear(inter.data(), total, I, layer.ffn_out_w, layer.ffn_out_b, H, attn.data());
    for (size_t i = 0; i < total * H; ++i) x[i] += attn[i];
    layer_norm(x.data(), total, H, layer.ln2_g, layer.ln2_b, config_.layer_norm_eps);
  }

  // Mean over each sequence's tokens, then unit length.
  std::vector<std::vector<float>> out;
  out.reserve(sequences.size());
  size_t start = 0;
  for (const auto& s : sequences) {
    std::vector<double> sum(H, 0.0);
    for (size_t r = start; r < start + s.size(); ++r) {
      for (size_t i = 0; i < H; ++i) sum[i] += x[r * H + i];
    }
    double norm = 0;
    for (double& v : sum) {
      v /= static_cast<double>(s.size());
      norm += v * v;
    }
    // The floor keeps the division away from zero, so an all-zero mean stays all zero. A mean of
    // [3, 4] has norm 5 and becomes [0.6, 0.8].
    norm = std::max(std::sqrt(norm), 1e-12);
    std::vector<float> vec(H);
    for (size_t i = 0; i < H; ++i) vec[i] = static_cast<float>(sum[i] / norm);
    out.push_back(std::move(vec));
    start += s.size();
  }
  return out;
}

}  // namespace korvane::embedding
