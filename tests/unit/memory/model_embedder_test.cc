/*
 * Checks `ModelEmbedder` against a Python/numpy reference forward pass over generated BERT model
 * directories, one with f32 weights and one with f16 weights and prefixed tensor names. For each
 * text the tokenizer ids must equal the reference ids exactly, and each pooled value must lie
 * within 1e-5 of the reference. Encoding one text alone must match its result inside the batch.
 * Each damaged model directory must fail to load with an `Error` whose single-line message names
 * the problem. Tests skip when the python3 numpy reference cannot run.
 */
#include "memory/model_embedder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/errors.h"
#include "embedding/wordpiece_tokenizer.h"
#include "support/bert_model.h"
#include "support/temp_home.h"

namespace korvane {
namespace {

using korvane::testing::TempDir;

// Covers punctuation, mixed case, accented and CJK text, subword splits, an empty string, one
// 300-character word and a long run of repeated words.
const std::vector<std::string> kTexts = {
    "Hello, world!",
    "We use PostgreSQL for the main database.",
    "naïve CAFÉ résumé 中文字",
    "unaffable playing played runner",
    "which version of redis do we use for the cache?",
    "",
    std::string(300, 'a') + " hello",
    "the the the the the the the the the the the the the the the the the the the the the the "
    "the the the the the the the the the the the the the the the the the the the the the the "
    "the the the the the the the the the the the the the the the the the the the the the end",
};

class ModelEmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped rather than failed, since the reference values come from an external interpreter.
    if (!korvane::testing::numpy_available()) {
      GTEST_SKIP() << "/usr/bin/python3 with numpy is absent (install python3-numpy): the "
                      "reference forward pass cannot run";
    }
  }

  // Loads the model in `dir` and checks ids and pooled vectors against the reference.
  void expect_matches_reference(const std::filesystem::path& dir) {
    ModelEmbedder model(dir);
    // `load` must come before `dimension`, `max_tokens` or `encode`.
    model.load();
    // The generated model is 32 wide, matching the hidden_size the config tests rewrite.
    ASSERT_EQ(model.dimension(), 32u);
    // A JSON object holding "ids" and "vectors" arrays, indexed like kTexts.
    const auto reference = korvane::testing::reference_encode(dir, kTexts);
    ASSERT_TRUE(reference.is_object());
    // The tokenizer is built directly from the vocab file, so ids are checked apart from the
    // model's own pipeline.
    const auto tokenizer = embedding::WordpieceTokenizer::from_file(dir / "vocab.txt");
    const auto vectors = model.encode(kTexts);
    ASSERT_EQ(vectors.size(), kTexts.size());
    for (size_t t = 0; t < kTexts.size(); ++t) {
      // The same token cap as the model keeps any truncation identical on both sides.
      EXPECT_EQ(tokenizer.encode(kTexts[t], model.max_tokens()),
                reference["ids"][t].get<std::vector<int32_t>>())
          << kTexts[t];
      const auto expected = reference["vectors"][t].get<std::vector<double>>();
      ASSERT_EQ(vectors[t].size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(vectors[t][i], expected[i], 1e-5) << "text " << t << " value " << i;
      }
    }
    // One text alone gives what it gives inside a batch.
    const auto single = model.encode({kTexts[1]});
    for (size_t i = 0; i < single[0].size(); ++i) {
      EXPECT_NEAR(single[0][i], vectors[1][i], 1e-6);
    }
  }

  TempDir dir_;
};

TEST_F(ModelEmbedderTest, MatchesTheReferenceForwardPassF32) {
  // The option string is passed to the model generator; the seed fixes the weights.
  ASSERT_TRUE(korvane::testing::write_bert_model(dir_.path() / "m", "--seed 3"));
  expect_matches_reference(dir_.path() / "m");
}

TEST_F(ModelEmbedderTest, MatchesTheReferenceForwardPassF16WithPrefixedNames) {
  ASSERT_TRUE(
      korvane::testing::write_bert_model(dir_.path() / "m", "--seed 11 --dtype f16 --prefix"));
  expect_matches_reference(dir_.path() / "m");
}

TEST_F(ModelEmbedderTest, RefusesBrokenModelDirectories) {
  const auto good = dir_.path() / "good";
  ASSERT_TRUE(korvane::testing::write_bert_model(good));
  // Each case gets its own fresh copy of the good model, so damage never carries over between
  // cases.
  auto copy = [&](const std::string& name) {
    const auto dir = dir_.path() / name;
    std::filesystem::copy(good, dir, std::filesystem::copy_options::recursive);
    return dir;
  };
  auto rewrite = [](const std::filesystem::path& file, const std::string& from,
                    const std::string& to) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Replaces only the first occurrence of `from`.
    text.replace(text.find(from), from.size(), to);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string message;  // part of the one-line reason
  };
  // Each `message` is a substring that the load error must contain.
  const std::vector<Case> cases = {
      {"no-weights", [](const auto& d) { std::filesystem::remove(d / "model.safetensors"); },
       "model.safetensors"},
      {"no-vocab", [](const auto& d) { std::filesystem::remove(d / "vocab.txt"); }, "vocab.txt"},
      {"no-config", [](const auto& d) { std::filesystem::remove(d / "config.json"); },
       "config.json"},
      {"hidden-size-unlike-weights",
       [&](const auto& d) {
         // Config now claims 64 while the tensors are 32 wide, so the error names a shape.
         rewrite(d / "config.json", "\"hidden_size\": 32", "\"hidden_size\": 64");
       },
       "shape"},
      {"fewer-layers-in-weights",
       [&](const auto& d) {
         // The weights hold layers 0 and 1 only, so the error names the missing layer index 2.
         rewrite(d / "config.json", "\"num_hidden_layers\": 2", "\"num_hidden_layers\": 3");
       },
       "encoder.layer.2"},
      {"truncated-weights",
       [](const auto& d) {
         // Halving the file cuts the tensor data short.
         std::filesystem::resize_file(d / "model.safetensors",
                                      std::filesystem::file_size(d / "model.safetensors") / 2);
       },
       "model.safetensors"},
      {"unsupported-activation",
       [&](const auto& d) { rewrite(d / "config.json", "\"gelu\"", "\"relu\""); }, "hidden_act"},
  };
  for (const auto& c : cases) {
    const auto dir = copy(c.name);
    c.damage(dir);
    ModelEmbedder model(dir);
    try {
      model.load();
      // Reached only if `load` did not throw.
      ADD_FAILURE() << c.name << " loaded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
      // The reason must fit on one line.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.name;
    }
  }
  // A directory that does not exist must also fail to load.
  ModelEmbedder missing(dir_.path() / "nowhere");
  EXPECT_THROW(missing.load(), Error);
}

}  // namespace
}  // namespace korvane
