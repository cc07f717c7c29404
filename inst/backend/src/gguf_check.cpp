// Checking a GGUF header read by gguf_read.cpp against what the engine's
// loader relies on, and the metadata the engine would report; see
// gguf_check.hpp.
#include "gguf_check.hpp"

#include "gguf.h"

#include <cmath>
#include <string>

namespace tmb {

namespace {

// Engine rendering of a scalar (std::to_string, as the engine does).
std::string render(const GgufKv& k) {
    // Signed types fall to the default, which reads i, because the reader leaves u at 0 for them.
    // An array would fall there too, so header_metadata() leaves arrays out before calling.
    switch (k.type) {
        case GGUF_TYPE_STRING: return k.s;
        case GGUF_TYPE_BOOL: return k.i != 0 ? "true" : "false";
        // The reader widened the 32-bit value to double; casting it back loses nothing.
        // std::to_string gives six decimals, so 1e-5 becomes "0.000010".
        case GGUF_TYPE_FLOAT32: return std::to_string(static_cast<float>(k.f));
        case GGUF_TYPE_FLOAT64: return std::to_string(k.f);
        // This must come from u: for a value above INT64_MAX the reader clamps i, and only u still
        // holds the exact number.
        case GGUF_TYPE_UINT64: return std::to_string(k.u);
        case GGUF_TYPE_UINT8: case GGUF_TYPE_UINT16: case GGUF_TYPE_UINT32:
            return std::to_string(k.u);
        default: return std::to_string(k.i);
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> header_metadata(const GgufHeader& h) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(h.kv.size());
    for (const auto& k : h.kv)
        if (k.type != GGUF_TYPE_ARRAY) out.emplace_back(k.key, render(k));
    return out;
}

namespace {

// One row of INT_RULES. Both bounds are inclusive, and for an array they hold for each element.
struct IntRule {
    const char* suffix;  // after "<arch>."
    bool required;
    bool array_ok;       // may be a per-layer array
    int64_t lo, hi;
};

// Integer hyper-parameters the engine's loader reads for every architecture,
// with ranges well beyond any real model.
const IntRule INT_RULES[] = {
    {"context_length", true, false, 0, int64_t(1) << 27},
    {"embedding_length", true, false, 1, int64_t(1) << 20},
    {"block_count", true, false, 1, 512},
    {"feed_forward_length", false, true, 0, int64_t(1) << 22},
    {"attention.head_count", false, true, 0, 4096},
    {"attention.head_count_kv", false, true, 0, 4096},
    {"attention.key_length", false, false, 0, 65536},
    {"attention.value_length", false, false, 0, 65536},
    {"rope.dimension_count", false, false, 0, 65536},
    {"expert_count", false, false, 0, 1024},
    {"expert_used_count", false, true, 0, 1024},
    {"vocab_size", false, false, 0, int64_t(1) << 24},
};

// One row of FLOAT_RULES. There is no required flag: a key that is absent is passed over.
struct FloatRule {
    const char* suffix;
    double lo, hi;
    bool lo_open;  // value must be > lo rather than >= lo
};

const FloatRule FLOAT_RULES[] = {
    {"attention.layer_norm_rms_epsilon", 0.0, 1.0, true},
    {"attention.layer_norm_epsilon", 0.0, 1.0, true},
    {"rope.freq_base", 0.0, 1e12, true},
    {"rope.scaling.factor", 0.0, 1e6, false},
};

// Architectures whose attention the engine builds from head_count alone:
// for them a zero or non-dividing head count is refused.
bool plain_attention(const std::string& arch) {
    // Names are compared whole, so "llama" here does not cover an architecture called "llama4".
    static const char* names[] = {"llama", "qwen2", "qwen3", "mistral3", "granite", "olmo", "phi3"};
    for (const char* n : names)
        if (arch == n) return true;
    return false;
}

// Gives an integer of any width as int64_t, and leaves v alone when k is not an integer. An
// unsigned value too large for int64_t becomes INT64_MAX, which is above the hi of every rule, so
// the range check refuses it rather than seeing a negative number.
bool int_value(const GgufKv& k, int64_t& v) {
    if (!k.is_int()) return false;
    if (k.type == GGUF_TYPE_UINT64 && k.u > (uint64_t)INT64_MAX) v = INT64_MAX;
    else v = k.i;
    return true;
}

}  // namespace

// Stops at the first problem, so the order matters: the architecture gives the prefix of the
// hyper-parameter keys, their values feed the cross-checks, and block_count and the token count
// bound the tensors and per-token arrays further down. Each message is worded to follow a subject,
// as in "has ..." or "lacks ...".
bool check_model_header(const GgufHeader& h, std::string& why) {
    const GgufKv* a = h.find("general.architecture");
    if (!a || a->type != GGUF_TYPE_STRING || a->s.empty()) {
        why = "has no general.architecture string";
        return false;
    }
    const std::string arch = a->s;
    bool any = false;
    // rfind() from position 0 is a starts-with test. The dot is part of the prefix, so keys of
    // "llama4." do not count for "llama".
    for (const auto& k : h.kv) any = any || k.key.rfind(arch + ".", 0) == 0;
    if (!any) {
        why = "has the architecture " + quoted(arch) +
              " but no hyper-parameters for it (an architecture unknown to this engine, or a "
              "half-converted file)";
        return false;
    }
    // For the head counts -1 means "no single value": the key is absent or is a per-layer array.
    // The expert counts start at 0, so a model that mentions neither passes the check that they
    // agree.
    int64_t n_layer = 0, n_embd = 0, n_head = -1, n_head_kv = -1, n_expert = 0, n_expert_used = 0;
    for (const IntRule& rule : INT_RULES) {
        const std::string key = arch + "." + rule.suffix;
        const GgufKv* k = h.find(key);
        if (!k) {
            if (rule.required) {
                why = "lacks the hyper-parameter " + quoted(key);
                return false;
            }
            continue;
        }
        const auto range = [&]() {
            return "out of range (" + std::to_string(rule.lo) + " to " + std::to_string(rule.hi) + ")";
        };
        int64_t v = 0;
        // An array under a rule that does not allow one goes on to int_value(), which refuses it
        // as the wrong type.
        if (k->type == GGUF_TYPE_ARRAY && rule.array_ok) {
            // A scratch entry that carries only the element type, so that is_int() can judge it.
            GgufKv e;
            e.type = k->arr_type;
            if (!e.is_int()) {
                why = "has " + quoted(key) + " as an array of a non-integer type";
                return false;
            }
            // The reader keeps the elements of arrays of up to 4096 only, so a longer array
            // arrives with nums empty and is refused here, as is an array of no elements.
            if (k->arr_n == 0 || k->nums.size() != k->arr_n) {
                why = "has " + quoted(key) + " as an array of " + std::to_string(k->arr_n) + " elements";
                return false;
            }
            for (double x : k->nums) {
                if (x < (double)rule.lo || x > (double)rule.hi) {
                    why = "has an element of " + quoted(key) + " " + range();
                    return false;
                }
                // For an array v ends as the largest element: {2, 4, 3} gives 4, and that is what
                // expert_used_count is compared by.
                v = std::max<int64_t>(v, (int64_t)x);
            }
        } else if (!int_value(*k, v)) {
            why = "has " + quoted(key) + " of the wrong type (an integer is expected)";
            return false;
        } else if (v < rule.lo || v > rule.hi) {
            why = "has " + quoted(key) + " = " + std::to_string(v) + ", " + range();
            return false;
        }
        // Keep what the cross-checks below need. Head counts given per layer stay at -1, since one
        // largest value could not tell whether the others divide.
        const std::string s = rule.suffix;
        if (s == "block_count") n_layer = v;
        else if (s == "embedding_length") n_embd = v;
        else if (s == "attention.head_count" && k->type != GGUF_TYPE_ARRAY) n_head = v;
        else if (s == "attention.head_count_kv" && k->type != GGUF_TYPE_ARRAY) n_head_kv = v;
        else if (s == "expert_count") n_expert = v;
        else if (s == "expert_used_count") n_expert_used = v;
    }
    for (const auto& k : h.kv) {
        // With a block_count of 32, an array of 33 head counts or feed-forward lengths is refused.
        // Arrays of strings and keys of other architectures are passed over.
        if (k.type == GGUF_TYPE_ARRAY && k.key.rfind(arch + ".", 0) == 0 && k.arr_type != GGUF_TYPE_STRING &&
            k.arr_n > static_cast<uint64_t>(n_layer) && k.arr_n <= 4096 && !k.nums.empty() &&
            (k.key.find("head_count") != std::string::npos || k.key.find("feed_forward") != std::string::npos)) {
            why = "has " + quoted(k.key) + " with " + std::to_string(k.arr_n) +
                  " per-layer values but block_count is " + std::to_string(n_layer);
            return false;
        }
    }
    // Both counts must be zero or both positive, and no more experts used than there are: 8 with 2
    // passes, 8 with 0 and 2 with 4 are refused.
    if (n_expert_used > n_expert || (n_expert > 0) != (n_expert_used > 0)) {
        why = "has expert_count " + std::to_string(n_expert) + " with expert_used_count " +
              std::to_string(n_expert_used);
        return false;
    }
    if (plain_attention(arch) && n_head >= 0) {
        // The test for zero comes first because the remainder would divide by it. An
        // embedding_length of 4096 passes with 32 heads; with 30 it leaves 16 and is refused,
        // unless attention.key_length gives the head size itself.
        if (n_head == 0 || (n_embd % n_head != 0 && !h.find(arch + ".attention.key_length"))) {
            why = "has attention.head_count " + std::to_string(n_head) + " that does not divide embedding_length " +
                  std::to_string(n_embd);
            return false;
        }
        // -1 skips this check. With 32 heads, 8 key-value heads pass and 12 do not; more key-value
        // heads than heads leave a remainder too, so they are also refused.
        if (n_head_kv == 0 || (n_head_kv > 0 && n_head % n_head_kv != 0)) {
            why = "has attention.head_count_kv " + std::to_string(n_head_kv) +
                  " that does not divide head_count " + std::to_string(n_head);
            return false;
        }
    }
    for (const FloatRule& rule : FLOAT_RULES) {
        const std::string key = arch + "." + rule.suffix;
        const GgufKv* k = h.find(key);
        if (!k) continue;
        // Integers are refused even when the number would be in range, because the reader leaves f
        // at 0 for them.
        if (!k->is_float()) {
            why = "has " + quoted(key) + " of the wrong type (a float is expected)";
            return false;
        }
        // NaN compares false with both bounds, so without isfinite() it would pass as in range.
        if (!std::isfinite(k->f) || k->f < rule.lo || (rule.lo_open && k->f <= rule.lo) || k->f > rule.hi) {
            why = "has " + quoted(key) + " = " + std::to_string(k->f) + ", which is not a sane value";
            return false;
        }
    }
    // The key is optional, but once present it must be one of the known strings; a value of
    // another type matches none and gets the same message.
    if (const GgufKv* k = h.find(arch + ".rope.scaling.type")) {
        static const char* known[] = {"none", "linear", "yarn", "longrope"};
        bool ok = k->type == GGUF_TYPE_STRING;
        bool found = false;
        for (const char* n : known) found = found || (ok && k->s == n);
        if (!found) {
            why = "has an unknown " + quoted(arch + ".rope.scaling.type");
            return false;
        }
    }

    // Vocabulary: text generation needs one, and the engine asserts on its use
    // when it is missing or inconsistent.
    const GgufKv* model = h.find("tokenizer.ggml.model");
    if (!model || model->type != GGUF_TYPE_STRING || model->s == "none" || model->s == "no_vocab") {
        why = "has no vocabulary (tokenizer.ggml.model missing or 'none')";
        return false;
    }
    const GgufKv* tokens = h.find("tokenizer.ggml.tokens");
    if (!tokens || tokens->type != GGUF_TYPE_ARRAY || tokens->arr_type != GGUF_TYPE_STRING ||
        tokens->arr_n == 0) {
        why = "has no vocabulary tokens (tokenizer.ggml.tokens must be a non-empty array of strings)";
        return false;
    }
    // The same ceiling, 2^24, as the vocab_size rule above.
    if (tokens->arr_n > (uint64_t(1) << 24)) {
        why = "has " + std::to_string(tokens->arr_n) + " vocabulary tokens, too many";
        return false;
    }
    // The reader counts distinct for this key alone. One token listed twice among 32000 gives
    // 31999 and is refused.
    if (tokens->distinct != tokens->arr_n) {
        why = "has a vocabulary with repeated tokens (" + std::to_string(tokens->distinct) +
              " distinct of " + std::to_string(tokens->arr_n) + ")";
        return false;
    }
    // The engine reads one score (float32) and one type (int32) per token
    // straight from these arrays, whatever their length or type.
    const std::pair<const char*, uint32_t> per_token[] = {
        {"tokenizer.ggml.scores", GGUF_TYPE_FLOAT32}, {"tokenizer.ggml.token_type", GGUF_TYPE_INT32}};
    // Either array may be absent. One that is present must match in element type exactly, so
    // float64 scores are refused, and must have as many elements as there are tokens, or a read by
    // token id would run past its end.
    for (const auto& [name, type] : per_token) {
        const GgufKv* k = h.find(name);
        if (k && (k->type != GGUF_TYPE_ARRAY || k->arr_type != type || k->arr_n != tokens->arr_n)) {
            why = "has " + quoted(name) + " that does not have one value of the right type per token";
            return false;
        }
    }
    // Special token ids outside the vocabulary are ignored by the engine
    // (with a warning); only their type matters.
    for (const auto& k : h.kv) {
        // Picks keys such as tokenizer.ggml.bos_token_id, by prefix and by the 9 characters of the
        // suffix.
        if (k.key.rfind("tokenizer.ggml.", 0) != 0 || k.key.size() < 9 ||
            k.key.compare(k.key.size() - 9, 9, "_token_id") != 0)
            continue;
        if (!k.is_int()) {
            why = "has " + quoted(k.key) + " of the wrong type (an integer is expected)";
            return false;
        }
    }

    // Tensors: the engine creates blk.N.* for N below block_count.
    for (const auto& t : h.tensors) {
        if (t.name.rfind("blk.", 0) != 0) continue;
        // The number ends at the first character that is not a digit: "blk.12.attn_q.weight" gives
        // 12. One too long for the type comes back as the largest value and fails the comparison
        // below.
        const long long idx = std::strtoll(t.name.c_str() + 4, nullptr, 10);
        // Blocks count from 0, so with a block_count of 32 blk.31 passes and blk.32 is refused.
        if (idx < 0 || idx >= n_layer) {
            why = "has the tensor " + quoted(t.name) + " but block_count is " + std::to_string(n_layer);
            return false;
        }
    }
    return true;
}

}  // namespace tmb
