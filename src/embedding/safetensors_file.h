// A reader of the safetensors format: an 8-byte little-endian header length, a JSON header
// naming each tensor's dtype, shape and byte range, then the data. Only F32 and F16 tensors
// are accepted; every tensor is read as float values.
//
// The header is checked before anything is read: a header longer than MAX_HEADER_BYTES or
// the file, a tensor whose range lies outside the data, whose size does not match its
// shape, or whose dtype is not F32/F16 makes open() throw. Not shared between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace korvane::embedding {

inline constexpr uint64_t MAX_HEADER_BYTES = 100ull * 1024 * 1024;

class SafetensorsFile {
 public:
  enum class DType { kF32, kF16 };
  struct Tensor {
    DType dtype = DType::kF32;
    std::vector<int64_t> shape;
    uint64_t begin = 0;  // byte offsets within the data part
    uint64_t end = 0;
  };

  // Opens and checks `path`. Throws Error naming the file and the fault.
  static SafetensorsFile open(const std::filesystem::path& path);

  const std::map<std::string, Tensor>& tensors() const { return tensors_; }
  // The tensor called `name`, or nullptr.
  const Tensor* find(const std::string& name) const;
  // The values of a tensor as floats (F16 converted). Throws Error on a read failure.
  std::vector<float> read(const Tensor& tensor);
  // The raw half-precision bits of an F16 tensor. Throws Error on a read failure or for a
  // tensor of another dtype.
  std::vector<uint16_t> read_half(const Tensor& tensor);

 private:
  std::filesystem::path path_;
  std::ifstream in_;
  uint64_t data_start_ = 0;
  std::map<std::string, Tensor> tensors_;
};

// IEEE half precision bits to float (subnormals, infinities and NaN included).
float half_to_float(uint16_t bits);

}  // namespace korvane::embedding
