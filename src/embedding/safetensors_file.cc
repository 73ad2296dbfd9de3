/*
 * Reads a safetensors file: open() checks the length prefix and the JSON header, then records each
 * tensor's dtype, shape and byte range. The data is not read at that point. Later, read() or
 * read_half() seeks into the data part on demand. Those calls work through the one ifstream owned
 * by the object, so only one read can be in progress at a time.
 */
#include "embedding/safetensors_file.h"

#include <bit>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace korvane::embedding {

namespace {

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
  throw Error(path.filename().string() + ": " + why);
}

// The byte at b[7] is shifted in first, so b[0] ends up as the lowest byte. For example, bytes
// {0x10, 0, 0, 0, 0, 0, 0, 0} give 16.
uint64_t little_endian_u64(const unsigned char* b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

// Rebuilds the float bit pattern directly: the sign moves from bit 15 to bit 31, the exponent is
// re-biased from 15 to 127, and the 10 mantissa bits become the top of the 23.
float half_to_float(uint16_t bits) {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1Fu;
  uint32_t mantissa = bits & 0x3FFu;
  uint32_t out;
  if (exponent == 0) {
    if (mantissa == 0) {
      out = sign;
    } else {
      // Subnormal: normalise into a float exponent.
      int shift = 0;
      // The mantissa is shifted until its implicit leading bit (0x400) appears, and the exponent
      // drops by one per shift. For mantissa 1 this takes 10 shifts, giving exponent 127-15-10+1 =
      // 103, which is 2^-24, the smallest half subnormal.
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        ++shift;
      }
      mantissa &= 0x3FFu;
      out = sign | (static_cast<uint32_t>(127 - 15 - shift + 1) << 23) | (mantissa << 13);
    }
  } else if (exponent == 0x1F) {
    // Infinity and NaN keep their mantissa, so a NaN stays a NaN.
    out = sign | 0x7F800000u | (mantissa << 13);
  } else {
    // For example, 0x3C00 has exponent 15 and mantissa 0, giving (15+112)<<23, which is 1.0f.
    out = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(out);
}

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
  SafetensorsFile file;
  file.path_ = path;
  std::error_code ec;
  const uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) refuse(path, "cannot be read (" + ec.message() + ")");
  file.in_.open(path, std::ios::binary);
  if (!file.in_) refuse(path, "cannot be opened");
  if (file_size < 8) refuse(path, "is truncated (no header length)");
  unsigned char length_bytes[8];
  file.in_.read(reinterpret_cast<char*>(length_bytes), 8);
  if (!file.in_) refuse(path, "is truncated (no header length)");
  const uint64_t header_length = little_endian_u64(length_bytes);
  if (header_length > MAX_HEADER_BYTES) refuse(path, "header is larger than 100 MB");
  if (header_length > file_size - 8) refuse(path, "is truncated (header past the end)");
  std::string header(header_length, '\0');
  file.in_.read(header.data(), static_cast<std::streamsize>(header_length));
  if (!file.in_) refuse(path, "is truncated (header)");
  // Tensor offsets in the header count from this point, not from the start of the file.
  file.data_start_ = 8 + header_length;
  const uint64_t data_size = file_size - file.data_start_;

  // The false argument makes parse() return a discarded value instead of throwing, so malformed
  // JSON is reported through refuse() with the file name.
  nlohmann::json parsed = nlohmann::json::parse(header, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) refuse(path, "header is not a JSON object");
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    // The optional metadata entry is not a tensor and is skipped.
    if (it.key() == "__metadata__") continue;
    const nlohmann::json& entry = *it;
    const std::string& name = it.key();
    if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
        !entry.contains("data_offsets")) {
      refuse(path, "tensor " + name + " lacks dtype, shape or data_offsets");
    }
    Tensor t;
    const nlohmann::json& dtype = entry["dtype"];
    if (dtype == "F32") {
      t.dtype = DType::kF32;
    } else if (dtype == "F16") {
      t.dtype = DType::kF16;
    } else {
      refuse(path, "tensor " + name + " has an unsupported dtype (F32 and F16 are read)");
    }
    const uint64_t element_size = t.dtype == DType::kF32 ? 4 : 2;
    // An empty shape is a scalar of one element. Any zero dimension makes the count 0.
    uint64_t elements = 1;
    if (!entry["shape"].is_array()) refuse(path, "tensor " + name + " has a bad shape");
    for (const auto& d : entry["shape"]) {
      if (!d.is_number_unsigned()) refuse(path, "tensor " + name + " has a bad shape");
      const uint64_t dim = d.get<uint64_t>();
      // Stops the product once it could exceed the data size. This rejects an impossible tensor
      // early and also keeps the multiplication from overflowing.
      if (dim != 0 && elements > data_size / dim) {
        refuse(path, "tensor " + name + " is larger than the file");
      }
      elements *= dim;
      t.shape.push_back(static_cast<int64_t>(dim));
    }
    const nlohmann::json& offsets = entry["data_offsets"];
    if (!offsets.is_array() || offsets.size() != 2 || !offsets[0].is_number_unsigned() ||
        !offsets[1].is_number_unsigned()) {
      refuse(path, "tensor " + name + " has bad data_offsets");
    }
    t.begin = offsets[0].get<uint64_t>();
    t.end = offsets[1].get<uint64_t>();
    if (t.begin > t.end || t.end > data_size) {
      refuse(path, "tensor " + name + " lies outside the file");
    }
    // The overflow test comes before elements * element_size so that the product is never computed
    // when it would wrap.
    if (elements > std::numeric_limits<uint64_t>::max() / element_size ||
        t.end - t.begin != elements * element_size) {
      refuse(path, "tensor " + name + " size does not match its shape");
    }
    // Because tensors_ is a std::map, the pointers returned by find() stay valid for as long as
    // the file object lives.
    file.tensors_.emplace(name, std::move(t));
  }
  return file;
}

const SafetensorsFile::Tensor* SafetensorsFile::find(const std::string& name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::vector<float> SafetensorsFile::read(const Tensor& tensor) {
  const uint64_t bytes = tensor.end - tensor.begin;
  // Clears any eof or fail state left by an earlier read. Without this, seekg and the read below
  // would fail.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(data_start_ + tensor.begin));
  if (tensor.dtype == DType::kF32) {
    // The file is little-endian, as this machine is: the bytes are the floats.
    static_assert(std::endian::native == std::endian::little);
    std::vector<float> out(bytes / 4);
    in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
    if (!in_) refuse(path_, "cannot be read");
    return out;
  }
  std::vector<unsigned char> raw(bytes);
  in_.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(bytes));
  if (!in_) refuse(path_, "cannot be read");
  std::vector<float> out(bytes / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // F16 values are assembled low byte first, matching the file's little-endian order.
    out[i] = half_to_float(static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8));
  }
  return out;
}

std::vector<uint16_t> SafetensorsFile::read_half(const Tensor& tensor) {
  if (tensor.dtype != DType::kF16) refuse(path_, "a tensor read as F16 is not F16");
  static_assert(std::endian::native == std::endian::little);
  std::vector<uint16_t> out((tensor.end - tensor.begin) / 2);
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(data_start_ + tensor.begin));
  // The bytes go straight into the uint16_t buffer. This relies on the little-endian assertion
  // above.
  in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(2 * out.size()));
  if (!in_) refuse(path_, "cannot be read");
  return out;
}

}  // namespace korvane::embedding
