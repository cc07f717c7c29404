// The memory a model needs, read from its GGUF header, and the memory the
// machine has available.
#include "common.hpp"

#include "gguf.h"

#include <algorithm>

using namespace tmb;

namespace {

// Reads an unsigned integer of any GGUF integer type; arrays of integers
// (per-layer values) give their maximum. Returns false when absent.
bool gguf_uint(const gguf_context* g, const std::string& key, uint64_t& out) {
    int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0) return false;
    auto as_u64 = [](gguf_type t, const void* p, uint64_t& v) -> bool {
        switch (t) {
            case GGUF_TYPE_UINT8: v = *static_cast<const uint8_t*>(p); return true;
            case GGUF_TYPE_INT8: v = (uint64_t)std::max<int8_t>(0, *static_cast<const int8_t*>(p)); return true;
            case GGUF_TYPE_UINT16: v = *static_cast<const uint16_t*>(p); return true;
            case GGUF_TYPE_INT16: v = (uint64_t)std::max<int16_t>(0, *static_cast<const int16_t*>(p)); return true;
            case GGUF_TYPE_UINT32: v = *static_cast<const uint32_t*>(p); return true;
            case GGUF_TYPE_INT32: v = (uint64_t)std::max<int32_t>(0, *static_cast<const int32_t*>(p)); return true;
            case GGUF_TYPE_UINT64: v = *static_cast<const uint64_t*>(p); return true;
            case GGUF_TYPE_INT64: v = (uint64_t)std::max<int64_t>(0, *static_cast<const int64_t*>(p)); return true;
            default: return false;
        }
    };
    gguf_type t = gguf_get_kv_type(g, id);
    if (t == GGUF_TYPE_ARRAY) {
        gguf_type at = gguf_get_arr_type(g, id);
        size_t n = gguf_get_arr_n(g, id);
        if (n == 0 || at == GGUF_TYPE_STRING || at == GGUF_TYPE_ARRAY) return false;
        const char* data = static_cast<const char*>(gguf_get_arr_data(g, id));
        size_t elt = 0;
        switch (at) {
            case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: elt = 1; break;
            case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: elt = 2; break;
            case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: elt = 4; break;
            case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: elt = 8; break;
            default: return false;
        }
        uint64_t best = 0;
        for (size_t i = 0; i < n; ++i) {
            uint64_t v = 0;
            if (!as_u64(at, data + i * elt, v)) return false;
            best = std::max(best, v);
        }
        out = best;
        return true;
    }
    return as_u64(t, gguf_get_val_data(g, id), out);
}

std::string gguf_str(const gguf_context* g, const char* key) {
    int64_t id = gguf_find_key(g, key);
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) return std::string();
    return gguf_get_val_str(g, id);
}

}  // namespace

// Fixed allowance for the compute buffers and engine bookkeeping of a small
// CPU context, added to every estimate.
static constexpr uint64_t ESTIMATE_OVERHEAD = 64ull << 20;

extern "C" {

uint64_t tormaven_estimate_model_memory(const char* path, const char** err) {
    try {
        if (check_model_file(path, err) != OK) return 0;
        gguf_init_params gp;
        gp.no_alloc = true;
        gp.ctx = nullptr;
        take_engine_error();
        gguf_context* g = gguf_init_from_file(path, gp);
        if (!g) {
            fail(err, ERR_MODEL,
                 with_engine_error(std::string("cannot read the GGUF header of '") + path +
                                   "': the file is corrupt or truncated"));
            return 0;
        }
        uint64_t weights = 0;
        const int64_t n_tensors = gguf_get_n_tensors(g);
        for (int64_t i = 0; i < n_tensors; ++i) weights += gguf_get_tensor_size(g, i);

        // KV cache of a default context: f16 K and V for every layer.
        uint64_t kv = 0;
        const std::string arch = gguf_str(g, "general.architecture");
        if (!arch.empty()) {
            uint64_t n_layer = 0, n_ctx_train = 0, n_embd = 0, n_head = 0, n_head_kv = 0;
            uint64_t k_len = 0, v_len = 0;
            gguf_uint(g, arch + ".block_count", n_layer);
            gguf_uint(g, arch + ".context_length", n_ctx_train);
            gguf_uint(g, arch + ".embedding_length", n_embd);
            gguf_uint(g, arch + ".attention.head_count", n_head);
            if (!gguf_uint(g, arch + ".attention.head_count_kv", n_head_kv)) n_head_kv = n_head;
            const uint64_t head_dim = n_head > 0 ? n_embd / n_head : 0;
            if (!gguf_uint(g, arch + ".attention.key_length", k_len)) k_len = head_dim;
            if (!gguf_uint(g, arch + ".attention.value_length", v_len)) v_len = head_dim;
            const uint64_t n_ctx = static_cast<uint64_t>(
                default_n_ctx(n_ctx_train > 0 && n_ctx_train < INT32_MAX ? (int32_t)n_ctx_train : 0));
            kv = n_layer * n_ctx * (k_len * n_head_kv + v_len * n_head_kv) * 2;
        }
        gguf_free(g);
        return weights + kv + ESTIMATE_OVERHEAD;
    } catch (...) {
        fail(err, ERR_INTERNAL, "internal error while estimating memory");
        return 0;
    }
}

bool tormaven_check_memory_available(uint64_t amount, const char** err) {
    bool ok = false;
    uint64_t avail = mem_available_bytes(ok);
    if (!ok) {
        fail(err, ERR_MEMORY, memory_unreadable());
        return false;
    }
    return amount <= avail;
}

}  // extern "C"
