// Saving a loaded model as a GGUF file in a chosen weight type
// (tormaven_model_save), and what training shares with it (model_file.hpp).
//
// The engine's saver (llama_model_save_to_file) writes the model's tensors
// as they are in memory with the hyper-parameters and vocabulary it knows,
// but not the file's other metadata (names, chat templates, licence). So a
// model is saved in two passes beside the target: the saver's file, then a
// copy with the original text metadata added and every tensor converted to
// the requested type by ggml's own conversion and quantization functions,
// renamed into place when complete.
#include "model_file.hpp"

#include "ggml.h"
#include "gguf.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_set>
#include <vector>

namespace tmb {

// An empty path_ means that nothing was created, or that create() failed, so there is nothing to
// remove.
TempFile::~TempFile() {
    if (!path_.empty()) platform::remove_file(path_);
}

// Call it once per object: a second call would overwrite path_, and the first file would never be
// removed.
bool TempFile::create(const std::string& prefix, std::string& why) {
    FILE* f = platform::create_temp_file(prefix, path_, why);
    if (!f) {
        path_.clear();
        return false;
    }
    // Only the name is wanted: the engine's saver and convert_file() open the file again by its
    // path.
    std::fclose(f);
    return true;
}

// The training context is read from the engine's model at the moment of the call, so the result
// holds the original's value only if it is taken before training overwrites it.
SaveMeta save_meta_of(const Model* m) {
    SaveMeta meta;
    for (const auto& kv : m->metadata) meta.keys.push_back(kv.first);
    meta.text = m->text_metadata;
    meta.n_ctx_train = llama_model_n_ctx_train(m->model);
    return meta;
}

// Names match exactly, lower case included; for an unknown name type is left untouched, so callers
// must test the result before using it.
bool weight_type_from_name(const std::string& name, WeightType& type) {
    if (name == "f32") type = WeightType::f32;
    else if (name == "f16") type = WeightType::f16;
    else if (name == "q8_0") type = WeightType::q8_0;
    else return false;
    return true;
}

string_pairs header_text_metadata(const GgufHeader& h) {
    string_pairs out;
    for (const GgufKv& k : h.kv)
        if (k.type == GGUF_TYPE_STRING) out.emplace_back(k.key, k.s);
    return out;
}

std::string first_quantized_tensor(const GgufHeader& h) {
    for (const GgufTensor& t : h.tensors) {
        const ggml_type type = static_cast<ggml_type>(t.type);
        if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_BF16)
            return t.name + " (" + ggml_type_name(type) + ")";
    }
    return "";
}

namespace {

struct GgufFree {
    void operator()(gguf_context* g) const { gguf_free(g); }
};
struct GgmlFree {
    void operator()(ggml_context* c) const { ggml_free(c); }
};
// Drops the result of fclose, which is fine for a file being read; convert_file() therefore takes
// its output file out of the pointer and closes it by hand.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using gguf_ptr = std::unique_ptr<gguf_context, GgufFree>;
using ggml_ptr = std::unique_ptr<ggml_context, GgmlFree>;
using file_ptr = std::unique_ptr<FILE, FileClose>;

// The type a tensor of type `from` and shape t is written in.
ggml_type target_type(const ggml_tensor* t, ggml_type from, WeightType type) {
    // ggml_n_dims ignores trailing dimensions of 1, so a matrix with a single row counts as a
    // vector and stays in F32.
    if (type == WeightType::f32 || ggml_n_dims(t) < 2) return GGML_TYPE_F32;
    // Q8_0 packs 32 values to a block, and a row must be whole blocks: a row of 4096 is 128 blocks
    // and qualifies, a row of 100 leaves 4 over and falls through to F16, which takes any length.
    if (type == WeightType::q8_0 && t->ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0) return GGML_TYPE_Q8_0;
    return from == GGML_TYPE_Q8_0 && type == WeightType::q8_0 ? from : GGML_TYPE_F16;
}

int32_t file_type_code(WeightType type) {
    switch (type) {
        case WeightType::f32: return LLAMA_FTYPE_ALL_F32;
        case WeightType::f16: return LLAMA_FTYPE_MOSTLY_F16;
        case WeightType::q8_0: return LLAMA_FTYPE_MOSTLY_Q8_0;
    }
    return LLAMA_FTYPE_ALL_F32;
}

// An empty vector may have a null data(), so zero bytes succeed without reaching fwrite; pad_to()
// relies on this when no gap is needed.
bool write_all(FILE* f, const void* data, size_t n) { return n == 0 || std::fwrite(data, 1, n, f) == n; }

// Rows of a tensor converted from `from` to `to` (through F32 unless the
// types are the same), in pieces of at most about 16 MiB of floats.
bool convert_rows(FILE* in, FILE* out, ggml_type from, ggml_type to, int64_t n_per_row, int64_t rows) {
    const size_t in_row = ggml_row_size(from, n_per_row);
    const size_t out_row = ggml_row_size(to, n_per_row);
    // Rows per piece: 4194304 floats / 4096 per row gives 1024 rows. A row longer than 4194304
    // would give 0 and the loop would never advance, hence the outer minimum of 1; the inner one
    // avoids dividing by zero.
    const int64_t chunk = std::max<int64_t>(1, (int64_t(4) << 20) / std::max<int64_t>(1, n_per_row));
    std::vector<uint8_t> src, dst;
    std::vector<float> f32;
    for (int64_t r = 0; r < rows; r += chunk) {
        const int64_t n = std::min(chunk, rows - r);
        src.resize(in_row * static_cast<size_t>(n));
        if (std::fread(src.data(), 1, src.size(), in) != src.size()) return false;
        // The same type on both sides is copied byte for byte, so no precision is lost on a round
        // trip through F32.
        if (from == to) {
            if (!write_all(out, src.data(), src.size())) return false;
            continue;
        }
        // Rows lie back to back in whole blocks, so one conversion call can cover all n rows of
        // the piece.
        const int64_t count = n * n_per_row;
        f32.resize(static_cast<size_t>(count));
        if (from == GGML_TYPE_F32) std::copy_n(reinterpret_cast<const float*>(src.data()), count, f32.data());
        else ggml_get_type_traits(from)->to_float(src.data(), f32.data(), count);
        dst.resize(out_row * static_cast<size_t>(n));
        // The quantizer starts at 0 because f32 holds only this piece, and gets no importance
        // matrix, which Q8_0 does not need.
        if (to == GGML_TYPE_F32) std::copy_n(f32.data(), count, reinterpret_cast<float*>(dst.data()));
        else if (to == GGML_TYPE_F16) ggml_fp32_to_fp16_row(f32.data(), reinterpret_cast<ggml_fp16_t*>(dst.data()), count);
        else ggml_quantize_chunk(to, f32.data(), dst.data(), 0, n, n_per_row, nullptr);
        if (!write_all(out, dst.data(), dst.size())) return false;
    }
    return true;
}

// Copies the saver's file `in` to `out` with meta added and the tensors
// converted to type.
bool convert_file(const std::string& in, const std::string& out, const SaveMeta& meta, WeightType type,
                  std::string& why) {
    // With no_alloc only the names, types and shapes are loaded; the weights stay on disk and are
    // streamed further down.
    ggml_context* shapes_raw = nullptr;
    gguf_init_params gp = {/*no_alloc=*/true, &shapes_raw};
    gguf_ptr g(gguf_init_from_file(in.c_str(), gp));
    ggml_ptr shapes(shapes_raw);
    if (!g || !shapes) {
        why = "the engine's saver wrote a file that cannot be read back";
        return false;
    }
    const size_t data_in = gguf_get_data_offset(g.get());
    const int64_t n_tensors = gguf_get_n_tensors(g.get());
    std::vector<size_t> offset_in(static_cast<size_t>(n_tensors));
    std::vector<ggml_type> from(static_cast<size_t>(n_tensors)), to(static_cast<size_t>(n_tensors));
    // Records where the saver's data lies and decides every new type before g is changed, because
    // from the next loop on g describes the new file.
    for (int64_t i = 0; i < n_tensors; ++i) {
        const char* name = gguf_get_tensor_name(g.get(), i);
        const ggml_tensor* t = ggml_get_tensor(shapes.get(), name);
        if (!t) {
            why = std::string("tensor ") + name + " is missing from the saved file";
            return false;
        }
        offset_in[i] = gguf_get_tensor_offset(g.get(), i);
        from[i] = gguf_get_tensor_type(g.get(), i);
        to[i] = target_type(t, from[i], type);
    }
    // Changing a type also moves the offsets of the tensors behind it: a first tensor of 4096 x 2
    // takes 32768 bytes in F32 but 16384 in F16, so the second one moves from offset 32768 to
    // 16384. That is why offset_in was filled in a loop of its own.
    for (int64_t i = 0; i < n_tensors; ++i)
        if (to[i] != from[i]) gguf_set_tensor_type(g.get(), gguf_get_tensor_name(g.get(), i), to[i]);
    const std::unordered_set<std::string> original(meta.keys.begin(), meta.keys.end());
    // Walks backwards because removing a key shifts the later ones down; a forward walk would skip
    // the key after each removal. Arrays are exempt, as meta.keys does not list them.
    for (int64_t i = gguf_get_n_kv(g.get()) - 1; i >= 0; --i) {
        const std::string key = gguf_get_key(g.get(), i);
        if (gguf_get_kv_type(g.get(), i) != GGUF_TYPE_ARRAY && !original.count(key))
            gguf_remove_key(g.get(), key.c_str());
    }
    for (const auto& kv : meta.text)
        if (gguf_find_key(g.get(), kv.first.c_str()) < 0) gguf_set_val_str(g.get(), kv.first.c_str(), kv.second.c_str());
    // Looked up only now, since removing and adding keys changes the indices. For the architecture
    // "llama" the key becomes llama.context_length.
    const int64_t arch = gguf_find_key(g.get(), "general.architecture");
    if (meta.n_ctx_train > 0 && arch >= 0) {
        const std::string key = std::string(gguf_get_val_str(g.get(), arch)) + ".context_length";
        gguf_set_val_u32(g.get(), key.c_str(), static_cast<uint32_t>(meta.n_ctx_train));
    }
    // Set after the filter above, which would drop these keys whenever the original lacked them.
    gguf_set_val_u32(g.get(), "general.file_type", static_cast<uint32_t>(file_type_code(type)));
    if (type == WeightType::q8_0) gguf_set_val_u32(g.get(), "general.quantization_version", GGML_QNT_VERSION);

    // The header carries the types and offsets, so it is serialized after the last change to g.
    // Its size includes the padding up to the data section, so the first tensor byte can follow
    // directly.
    std::vector<uint8_t> head(gguf_get_meta_size(g.get()));
    gguf_get_meta_data(g.get(), head.data());
    file_ptr src(platform::open_file(in, "rb"));
    file_ptr dst(platform::open_file(out, "wb"));
    if (!src || !dst || !write_all(dst.get(), head.data(), head.size())) {
        why = "cannot write " + out;
        return false;
    }
    // Both files are walked front to back: the saver's tensors lie in index
    // order, each at its offset after the header; the new file gets zeros
    // up to each tensor's aligned offset.
    std::vector<uint8_t> gap;
    uint64_t in_at = 0, out_at = 0;  // bytes read (whole file) / written (data section)
    // Reads and discards the bytes up to target, the header on the first call. A target behind
    // in_at would mean tensors out of index order, which a forward walk cannot serve, so it fails.
    auto skip_to = [&](uint64_t target) {
        if (target < in_at) return false;
        gap.resize(static_cast<size_t>(target - in_at));
        in_at = target;
        return std::fread(gap.data(), 1, gap.size(), src.get()) == gap.size();
    };
    // target must not be below out_at, or the subtraction would wrap; the offsets in g ascend and
    // each lies past the end of the tensor before it.
    auto pad_to = [&](uint64_t target) {
        gap.assign(static_cast<size_t>(target - out_at), 0);
        out_at = target;
        return write_all(dst.get(), gap.data(), gap.size());
    };
    const size_t align = gguf_get_alignment(g.get());
    for (int64_t i = 0; i < n_tensors; ++i) {
        const ggml_tensor* t = ggml_get_tensor(shapes.get(), gguf_get_tensor_name(g.get(), i));
        if (!skip_to(data_in + offset_in[i]) || !pad_to(gguf_get_tensor_offset(g.get(), i)) ||
            !convert_rows(src.get(), dst.get(), from[i], to[i], t->ne[0], ggml_nrows(t))) {
            why = "cannot convert tensor " + std::string(t->name) + " while writing " + out;
            return false;
        }
        // convert_rows() moves both files without touching the counters. The input advances by the
        // size in the old type, the output by the size g now reports for the new one.
        in_at += ggml_row_size(from[i], t->ne[0]) * static_cast<uint64_t>(ggml_nrows(t));
        out_at += gguf_get_tensor_size(g.get(), i);
    }
    // The last tensor is padded as well: with an alignment of 32, 600 bytes of data are filled up
    // to 608, while 608 would stay as they are.
    if (!pad_to((out_at + align - 1) / align * align)) {
        why = "cannot write " + out;
        return false;
    }
    // Buffered write errors, a full disk among them, may show only at flush, sync or close, so
    // each result is checked before the caller may rename the file. The flush comes first because
    // a sync covers only what stdio has handed over.
    FILE* f = dst.release();
    if (std::fflush(f) != 0 || !platform::sync_file(f) || std::fclose(f) != 0) {
        why = "cannot write " + out + " (disk full?)";
        return false;
    }
    return true;
}

}  // namespace

bool write_model_file(llama_model* lm, const SaveMeta& meta, const std::string& path, WeightType type,
                      std::string& why) {
    // Both files share the target's directory, so the final rename stays within one file system,
    // and both are cleaned up on every return.
    TempFile saved, converted;
    if (!saved.create(path + ".part-", why) || !converted.create(path + ".part-", why)) {
        why = "cannot write beside " + path + ": " + why;
        return false;
    }
    // Discards a message left by an earlier call, which would otherwise be taken for a failure of
    // this save.
    take_engine_abort();
    {
        CatchEngineAborts scope;
        llama_model_save_to_file(lm, saved.path().c_str());
    }
    // The saver returns nothing, so a caught abort is the only failure it reports here; a file
    // that is cut short shows up when convert_file() reads it back.
    const std::string abort_msg = take_engine_abort();
    if (!abort_msg.empty()) {
        why = "the engine could not write the model: " + abort_msg;
        return false;
    }
    if (!convert_file(saved.path(), converted.path(), meta, type, why)) return false;
    // Comes last, so until the copy is complete path keeps whatever it held before.
    if (!platform::replace_file(converted.path(), path, why)) {
        why = "cannot write " + path + ": " + why;
        return false;
    }
    return true;
}

}  // namespace tmb

using namespace tmb;

extern "C" {

tormaven_error_code tormaven_model_save(void* model, const char* path, const char* type,
                                        const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (!path || !*path) return fail(err, ERR_ARGUMENT, "path is NULL or empty");
    WeightType wt;
    if (!type || !weight_type_from_name(type, wt))
        return fail(err, ERR_ARGUMENT, std::string("type must be \"f32\", \"f16\" or \"q8_0\", not \"") +
                                           (type ? type : "NULL") + "\"");
    std::string why;
    // A model loaded with use_mmap reads its weights from the mapped file, so a file changed since
    // loading could put other bytes into the copy. This has to be checked before writing, as path
    // may name that same file.
    if (!model_file_unchanged(m, why)) return fail(err, ERR_IO, why);
    if (!write_model_file(m->model, save_meta_of(m), path, wt, why))
        return fail(err, ERR_IO, "failed to save the model to '" + std::string(path) + "': " + why);
    return OK;
    TM_GUARD_END(err)
}

}  // extern "C"
