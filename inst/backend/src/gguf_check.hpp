// Reading and checking a GGUF model file's header before the engine sees it.
//
// The engine's own reader trusts counts and lengths far enough to spend
// minutes or gigabytes on a damaged header, and its model loader asserts on
// values it does not expect. read_gguf_header() walks the header with every
// count and length bounded by the bytes left in the file and by fixed limits;
// check_model_header() then checks what the engine's loader relies on.
// The reader is gguf_read.cpp; the checks and the metadata rendering are
// gguf_check.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tmb {

// Limits on a header, far above any real model (tens of keys, a few
// thousand tensors) and low enough that reading stays fast.
constexpr uint64_t GGUF_MAX_KV = 10000;
constexpr uint64_t GGUF_MAX_TENSORS = 65536;
constexpr uint64_t GGUF_MAX_KEY_BYTES = 4096;
constexpr uint64_t GGUF_MAX_VALUE_BYTES = 64ull << 20;  // one string value

struct GgufKv {
    std::string key;
    uint32_t type = 0;      // gguf_type
    uint32_t arr_type = 0;  // element type of an array
    uint64_t arr_n = 0;     // element count of an array
    // Scalars: integers in i (signed) / u (unsigned), floats in f, strings in s.
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    bool is_signed = false;
    std::string s;
    std::vector<double> nums;   // numeric arrays of at most 4096 elements
    uint64_t distinct = 0;      // distinct strings of tokenizer.ggml.tokens
    bool is_int() const;
    bool is_float() const;
};

struct GgufTensor {
    std::string name;
    uint32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

struct GgufHeader {
    uint32_t version = 0;
    uint64_t file_size = 0;
    uint64_t alignment = 32;
    uint64_t data_offset = 0;
    std::vector<GgufKv> kv;
    std::vector<GgufTensor> tensors;
    const GgufKv* find(const std::string& key) const;
};

// Reads the header of the GGUF file at path. False with the first problem
// in why (counts beyond the limits or the file, lengths past the end,
// unknown types, tensor shapes that overflow, data outside the file).
bool read_gguf_header(const std::string& path, GgufHeader& h, std::string& why);

// Checks the hyper-parameters, tensors and vocabulary the engine's loader
// relies on. False with the first problem in why.
bool check_model_header(const GgufHeader& h, std::string& why);

// The metadata the engine reports for a model (every key that is not an
// array), in file order, rendered as the engine renders it.
std::vector<std::pair<std::string, std::string>> header_metadata(const GgufHeader& h);

// A key or tensor name as the messages show it: in single quotes.
inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// a + b and a * b, stuck at UINT64_MAX instead of wrapping.
uint64_t sat_add(uint64_t a, uint64_t b);
uint64_t sat_mul(uint64_t a, uint64_t b);

}  // namespace tmb
