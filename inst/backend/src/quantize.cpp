// Quantizing a model file: llama_model_quantize, writing into a temporary
// file beside the output that is renamed once complete.
//
// The engine's quantizer has no progress or cancel hook, but it logs one
// line per tensor ("[  12/ 201] blk.1.attn_q.weight - ...") on the calling
// thread, between tensors, when none of its worker threads is running. The
// backend watches those lines (LogObserver): each one is a progress report,
// and a stop request (the host's interrupt check, or the progress callback
// answering non-zero) throws there. llama_model_quantize catches exceptions
// and fails, the engine's frames unwinding as they do for the assertions
// caught while a model loads (its libraries carry unwind tables; its loader
// and output stream are released by their destructors); the temporary file
// is then removed.
#include "common.hpp"
#include "platform.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

using namespace tmb;

namespace {

// The types llama.cpp's quantize tool offers, under its names (the
// importance-matrix types refuse to quantize without one, with the
// engine's reason). COPY rewrites the file without quantizing.
struct QuantType {
    const char* name;
    llama_ftype ftype;
};
const QuantType kTypes[] = {
    {"Q4_0", LLAMA_FTYPE_MOSTLY_Q4_0},       {"Q4_1", LLAMA_FTYPE_MOSTLY_Q4_1},
    {"Q5_0", LLAMA_FTYPE_MOSTLY_Q5_0},       {"Q5_1", LLAMA_FTYPE_MOSTLY_Q5_1},
    {"IQ2_XXS", LLAMA_FTYPE_MOSTLY_IQ2_XXS}, {"IQ2_XS", LLAMA_FTYPE_MOSTLY_IQ2_XS},
    {"IQ2_S", LLAMA_FTYPE_MOSTLY_IQ2_S},     {"IQ2_M", LLAMA_FTYPE_MOSTLY_IQ2_M},
    {"IQ1_S", LLAMA_FTYPE_MOSTLY_IQ1_S},     {"IQ1_M", LLAMA_FTYPE_MOSTLY_IQ1_M},
    {"TQ1_0", LLAMA_FTYPE_MOSTLY_TQ1_0},     {"TQ2_0", LLAMA_FTYPE_MOSTLY_TQ2_0},
    {"Q2_K", LLAMA_FTYPE_MOSTLY_Q2_K},       {"Q2_K_S", LLAMA_FTYPE_MOSTLY_Q2_K_S},
    {"IQ3_XXS", LLAMA_FTYPE_MOSTLY_IQ3_XXS}, {"IQ3_S", LLAMA_FTYPE_MOSTLY_IQ3_S},
    {"IQ3_M", LLAMA_FTYPE_MOSTLY_IQ3_M},     {"Q3_K", LLAMA_FTYPE_MOSTLY_Q3_K_M},
    {"IQ3_XS", LLAMA_FTYPE_MOSTLY_IQ3_XS},   {"Q3_K_S", LLAMA_FTYPE_MOSTLY_Q3_K_S},
    {"Q3_K_M", LLAMA_FTYPE_MOSTLY_Q3_K_M},   {"Q3_K_L", LLAMA_FTYPE_MOSTLY_Q3_K_L},
    {"IQ4_NL", LLAMA_FTYPE_MOSTLY_IQ4_NL},   {"IQ4_XS", LLAMA_FTYPE_MOSTLY_IQ4_XS},
    {"Q4_K", LLAMA_FTYPE_MOSTLY_Q4_K_M},     {"Q4_K_S", LLAMA_FTYPE_MOSTLY_Q4_K_S},
    {"Q4_K_M", LLAMA_FTYPE_MOSTLY_Q4_K_M},   {"Q5_K", LLAMA_FTYPE_MOSTLY_Q5_K_M},
    {"Q5_K_S", LLAMA_FTYPE_MOSTLY_Q5_K_S},   {"Q5_K_M", LLAMA_FTYPE_MOSTLY_Q5_K_M},
    {"Q6_K", LLAMA_FTYPE_MOSTLY_Q6_K},       {"Q8_0", LLAMA_FTYPE_MOSTLY_Q8_0},
    {"F16", LLAMA_FTYPE_MOSTLY_F16},         {"BF16", LLAMA_FTYPE_MOSTLY_BF16},
    {"F32", LLAMA_FTYPE_ALL_F32},            {"COPY", LLAMA_FTYPE_ALL_F32},
};

bool same_name(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    return *a == *b;
}

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stopped") {}
};

// Progress from the quantizer's per-tensor lines.
struct Watch {
    const tormaven_quantize_options* options;
    uint64_t total = 0;
    bool interrupted = false;
    bool stopped = false;  // by the progress callback
};

void watch_line(void* data, const char* text) {
    auto* w = static_cast<Watch*>(data);
    unsigned done = 0, total = 0;
    if (text[0] != '[' || std::sscanf(text, "[%u/%u]", &done, &total) != 2 || done == 0) return;
    w->total = total;
    if (interrupt_requested()) {
        w->interrupted = true;
        throw Stop();
    }
    if (w->options->progress && w->options->progress(w->options->progress_data, done - 1, total) != 0) {
        w->stopped = true;
        throw Stop();
    }
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.find_last_of(platform::path_separators());
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_quantize_model(const char* input, const char* output, const char* type,
                                            const tormaven_quantize_options* options, const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    if (!output || !*output) return fail(err, ERR_ARGUMENT, "the output path is empty");
    if (!type) return fail(err, ERR_ARGUMENT, "type is NULL");
    tormaven_quantize_options o{};
    if (options) std::memcpy(&o, options, std::min<uint64_t>(options->size, sizeof o));
    const QuantType* chosen = nullptr;
    for (const QuantType& t : kTypes)
        if (same_name(t.name, type)) chosen = &t;
    if (!chosen) {
        std::string names;
        for (const QuantType& t : kTypes) names += (names.empty() ? "" : ", ") + std::string(t.name);
        return fail(err, ERR_ARGUMENT, "unknown quantization type '" + std::string(type) + "' (known: " + names + ")");
    }
    if (int32_t rc = check_model_file(input, err); rc != OK) return rc;
    if (int32_t rc = ensure_backend(err); rc != OK) return rc;

    const std::string out = output;
    std::string tmp, why;
    FILE* f = platform::create_temp_file(out + ".part-", tmp, why);
    if (!f) return fail(err, ERR_IO, "cannot write in '" + dir_of(out) + "': " + why);
    std::fclose(f);

    llama_model_quantize_params qp = llama_model_quantize_default_params();
    qp.ftype = chosen->ftype;
    qp.only_copy = same_name(chosen->name, "COPY");
    qp.nthread = o.threads > 0 ? o.threads : default_threads();
    Watch w{&o};
    take_engine_error();
    take_engine_abort();
    uint32_t rc;
    {
        LogObserver observer(watch_line, &w);
        CatchEngineAborts scope;
        rc = llama_model_quantize(input, tmp.c_str(), &qp);
    }
    if (rc != 0 || w.interrupted || w.stopped) {
        platform::remove_file(tmp);
        if (w.interrupted) return interrupted(err);
        if (w.stopped) return fail(err, ERR_INTERRUPTED, "stopped by the progress callback");
        std::string reason = take_engine_abort();
        if (reason.empty()) reason = take_engine_error();
        const size_t colon = reason.find("failed to quantize: ");
        if (colon != std::string::npos) reason = reason.substr(colon + std::strlen("failed to quantize: "));
        return fail(err, ERR_MODEL, "quantizing '" + std::string(input) + "' failed" +
                                        (reason.empty() ? "" : ": " + reason));
    }
    if (o.progress && w.total > 0) o.progress(o.progress_data, w.total, w.total);
    if (!platform::replace_file(tmp, out, why)) {
        platform::remove_file(tmp);
        return fail(err, ERR_IO, "cannot move the quantized model to '" + out + "': " + why);
    }
    return OK;
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_quantize_types(char** text_out, const char** err) {
    TM_GUARD_BEGIN
    if (!text_out) return fail(err, ERR_ARGUMENT, "text_out is NULL");
    *text_out = nullptr;
    std::string text;
    for (const QuantType& t : kTypes) {
        const char* what = same_name(t.name, "COPY") ? "a copy, nothing quantized" : llama_ftype_name(t.ftype);
        text += std::string(t.name) + "\t" + (what ? what : "") + "\n";
    }
    return hand_out_string(text, text_out, err);
    TM_GUARD_END(err)
}

}  // extern "C"
