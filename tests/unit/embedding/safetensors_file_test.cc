/*
 * These tests check the reader of safetensors files. Each file is built by hand as an 8-byte
 * little-endian header length, a JSON header of tensor entries (dtype, shape, data_offsets), and
 * then the raw data bytes. open parses and validates the file, find looks a tensor up by name or
 * returns null, and read yields its values as floats. Malformed files of many kinds must throw
 * Error.
 */
#include "embedding/safetensors_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/errors.h"
#include "support/temp_home.h"

namespace korvane::embedding {
namespace {

// Least significant byte first: 258 becomes 02 01 00 00 00 00 00 00.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

class SafetensorsFileTest : public ::testing::Test {
 protected:
  // length defaults to the true header size; passing one lets a case claim a length the file does
  // not match. Every call rewrites the same file, and the stream closes when write returns.
  std::filesystem::path write(const std::string& header, const std::string& data,
                              std::optional<uint64_t> length = std::nullopt) {
    const auto path = home_.path() / "model.safetensors";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << le64(length.value_or(header.size())) << header << data;
    return path;
  }
  korvane::testing::TempDir home_;
};

TEST_F(SafetensorsFileTest, ReadsF32AndF16) {
  std::string data;
  const float values[] = {1.5f, -2.0f};
  data.append(reinterpret_cast<const char*>(values), sizeof values);
  // Stored little-endian, so the bytes 00 3c are the half 0x3C00; offsets [8, 12] give these two
  // halves.
  data += std::string("\x00\x3c\x00\xc0", 4);  // F16 1.0, -2.0
  auto file = SafetensorsFile::open(write(
      R"({"__metadata__": {"format": "pt"}, "a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},)"
      R"( "b": {"dtype": "F16", "shape": [1, 2], "data_offsets": [8, 12]}})",
      data));
  EXPECT_EQ(file.read(*file.find("a")), (std::vector<float>{1.5f, -2.0f}));
  // The declared shape [1, 2] is kept, while read returns the flattened two values.
  EXPECT_EQ(file.find("b")->shape, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(file.read(*file.find("b")), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(file.find("c"), nullptr);
}

TEST_F(SafetensorsFileTest, HalfPrecisionEdgeValues) {
  // 0x0001 is 2^-24, 0x7BFF is the largest finite half, 0xFC00 has the sign bit set with all
  // exponent bits and no mantissa, and 0x7E00 sets mantissa bits under that exponent. For 0x3555:
  // exponent 13 gives 2^-2, and mantissa 341 gives (1 + 341/1024) / 4 = 0.333251953125, exact in
  // float.
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  EXPECT_EQ(half_to_float(0x7BFF), 65504.0f);
  EXPECT_TRUE(std::isinf(half_to_float(0xFC00)));
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
  EXPECT_EQ(half_to_float(0x3555), 0.333251953125f);
}

TEST_F(SafetensorsFileTest, RefusesHostileHeaders) {
  struct HeaderCase {
    const char* name;
    std::string header;
    std::string data;
    std::optional<uint64_t> length;
  };
  const std::string ok_tensor = R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})";
  // The length cases lie about the header size, up to 2^64 - 1. In the others, data_offsets span 8
  // bytes while shape [3] of F32 needs 12, 2^32 × 2^32 elements overflow 64 bits, and offsets [8,
  // 0] run backwards.
  const HeaderCase cases[] = {
      {"header longer than the file", ok_tensor, std::string(8, '\0'), 1'000'000},
      {"header over 100 MB", ok_tensor, "", 200ull * 1024 * 1024},
      {"header length of 2^64 - 1", ok_tensor, "", ~0ull},
      {"not JSON", "{\"a\": ", std::string(8, '\0'), std::nullopt},
      {"offsets past the data", ok_tensor, std::string(4, '\0'), std::nullopt},
      {"size unlike the shape", R"({"a": {"dtype": "F32", "shape": [3], "data_offsets": [0, 8]}})",
       std::string(8, '\0'), std::nullopt},
      {"absurd shape",
       R"({"a": {"dtype": "F32", "shape": [4294967296, 4294967296], "data_offsets": [0, 8]}})",
       std::string(8, '\0'), std::nullopt},
      {"reversed offsets", R"({"a": {"dtype": "F32", "shape": [0], "data_offsets": [8, 0]}})",
       std::string(8, '\0'), std::nullopt},
      {"negative dimension", R"({"a": {"dtype": "F32", "shape": [-2], "data_offsets": [0, 8]}})",
       std::string(8, '\0'), std::nullopt},
      {"unsupported dtype", R"({"a": {"dtype": "I64", "shape": [1], "data_offsets": [0, 8]}})",
       std::string(8, '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(SafetensorsFile::open(write(c.header, c.data, c.length)), Error) << c.name;
  }
  // Shorter than the length field itself.
  {
    std::ofstream out(home_.path() / "short.safetensors", std::ios::binary);
    out << "abc";
  }
  EXPECT_THROW(SafetensorsFile::open(home_.path() / "short.safetensors"), Error);
  EXPECT_THROW(SafetensorsFile::open(home_.path() / "missing.safetensors"), Error);
}

}  // namespace
}  // namespace korvane::embedding
