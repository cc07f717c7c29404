// The memory a model needs, read from its GGUF header, and the memory the
// machine has available.
#include "common.hpp"

#include "gguf.h"
#include "gguf_check.hpp"

#include <algorithm>

using namespace tmb;

namespace {

// The largest value of an integer key (or of an integer per-layer array).
uint64_t header_uint(const GgufHeader& h, const std::string& key, uint64_t fallback) {
    const GgufKv* k = h.find(key);
    if (!k) return fallback;
    if (k->is_int()) return k->is_signed ? static_cast<uint64_t>(std::max<int64_t>(0, k->i)) : k->u;
    uint64_t best = 0;
    for (double x : k->nums) best = std::max(best, x > 0 ? static_cast<uint64_t>(std::min(x, 1.8e19)) : 0);
    return k->nums.empty() ? fallback : best;
}

}  // namespace

// Fixed allowance for the compute buffers and engine bookkeeping of a small
// CPU context, added to every estimate.
static constexpr uint64_t ESTIMATE_OVERHEAD = 64ull << 20;

extern "C" {

uint64_t tormaven_estimate_model_memory(const char* path, const char** err) {
    try {
        if (check_model_file(path, err) != OK) return 0;
        // Our own bounded reader: absurd counts are refused from the first
        // bytes, so a damaged header costs neither minutes nor gigabytes.
        GgufHeader h;
        std::string why;
        if (!read_gguf_header(path, h, why)) {
            fail(err, ERR_MODEL, std::string("cannot read the GGUF header of '") + path +
                                     "': the file is corrupt or truncated (it " + why + ")");
            return 0;
        }
        uint64_t weights = 0;
        for (const auto& t : h.tensors) weights = sat_add(weights, t.nbytes);

        // KV cache of a default context: f16 K and V for every layer. Every
        // product saturates, so an absurd header gives an absurd estimate
        // (and model_load_safe() refuses it) instead of wrapping around.
        uint64_t kv = 0;
        const GgufKv* a = h.find("general.architecture");
        if (a && a->type == GGUF_TYPE_STRING && !a->s.empty()) {
            const std::string arch = a->s;
            const uint64_t n_layer = header_uint(h, arch + ".block_count", 0);
            const uint64_t n_ctx_train = header_uint(h, arch + ".context_length", 0);
            const uint64_t n_embd = header_uint(h, arch + ".embedding_length", 0);
            const uint64_t n_head = header_uint(h, arch + ".attention.head_count", 0);
            const uint64_t n_head_kv = header_uint(h, arch + ".attention.head_count_kv", n_head);
            const uint64_t head_dim = n_head > 0 ? n_embd / n_head : 0;
            const uint64_t k_len = header_uint(h, arch + ".attention.key_length", head_dim);
            const uint64_t v_len = header_uint(h, arch + ".attention.value_length", head_dim);
            const uint64_t n_ctx = static_cast<uint64_t>(
                default_n_ctx(n_ctx_train > 0 && n_ctx_train < INT32_MAX ? (int32_t)n_ctx_train : 0));
            kv = sat_mul(sat_mul(sat_mul(n_layer, n_ctx), sat_add(sat_mul(k_len, n_head_kv), sat_mul(v_len, n_head_kv))), 2);
        }
        return sat_add(sat_add(weights, kv), ESTIMATE_OVERHEAD);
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
