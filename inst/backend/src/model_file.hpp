// Writing a loaded model to a GGUF file in a chosen weight type, and
// loading one into memory: what model_save, training copies and trained
// models share (model_save.cpp).
#pragma once

#include "common.hpp"
#include "gguf_check.hpp"

#include <string>

namespace tmb {

// What a written file keeps of the file the model came from. The engine's
// saver writes every hyper-parameter it has, defaults included (some of
// which, such as an absent token id written as 2^32 - 1, its own loader
// and the header checks would refuse), and no other metadata. So the
// written file keeps the saver's values of the keys the original had
// (`keys`, every key that is not an array), and no others, besides the
// arrays (vocabulary, per-layer values); adds the original's text metadata
// the saver left out (general.*, chat templates, ...); and keeps the
// original's training context, which the engine's training overwrites with
// the length of its windows.
struct SaveMeta {
    std::vector<std::string> keys;
    string_pairs text;
    int32_t n_ctx_train = 0;  // 0: as the engine has it
};

// The save metadata of a loaded model.
SaveMeta save_meta_of(const Model* m);

// Weight types a model is written in: every tensor in F32; or the matrices
// in F16 or Q8_0 (Q8_0 where rows are whole blocks, F16 otherwise) and the
// vectors (norms, biases) in F32.
enum class WeightType { f32, f16, q8_0 };
bool weight_type_from_name(const std::string& name, WeightType& type);

// Writes the weights of lm to path as type, with meta. The file is written
// beside path under a temporary name and renamed, so it appears whole or
// not at all. False with a message in why.
bool write_model_file(llama_model* lm, const SaveMeta& meta, const std::string& path, WeightType type,
                      std::string& why);

// A temporary file named after prefix, removed when this goes out of scope
// (unless released).
class TempFile {
  public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    bool create(const std::string& prefix, std::string& why);
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The string-valued keys of a model file, in file order (kept with every
// loaded model for saving).
string_pairs header_text_metadata(const GgufHeader& h);

// The first tensor whose weights are quantized (neither F32, F16 nor BF16)
// as "name (type)", or "".
std::string first_quantized_tensor(const GgufHeader& h);

}  // namespace tmb
