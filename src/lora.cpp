// LoRA adapters of a model and of a context, through the backend's
// model_set_lora and context_set_lora extensions.
#include <limits.h>

#include "entry.h"

using namespace tormaven;

namespace {

// The adapters as the backend takes them: paths (UTF-8 strings, no NA) and
// scales, one each.
struct adapter_list {
    std::vector<const char*> paths;
    std::vector<float> scales;
};

adapter_list read_adapters(SEXP paths, SEXP scales) {
    Rcpp::CharacterVector p(paths);
    Rcpp::NumericVector s(scales);
    if (p.size() != s.size()) throw error("Expected one scale for each adapter path");
    if (p.size() > INT_MAX) throw error("Too many adapters");
    adapter_list out;
    for (R_xlen_t i = 0; i < p.size(); i++) {
        SEXP path = STRING_ELT(p, i);
        if (path == NA_STRING) throw error("Adapter path " + std::to_string(i + 1) + " is NA");
        out.paths.push_back(CHAR(path));
        out.scales.push_back((float)s[i]);
    }
    return out;
}

}  // namespace

extern "C" {

SEXP r_model_set_lora(SEXP model_handle, SEXP paths, SEXP scales) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_model_set_lora_fn set = require_extension(tormaven_ext.model_set_lora, "LoRA adapters");
    void* model = model_address(model_handle);
    adapter_list a = read_adapters(paths, scales);
    return backend_status_call([&](const char** err) {
        return set(model, a.paths.data(), a.scales.data(), (int32_t)a.paths.size(), err);
    });
    TORMAVEN_ENTRY_END
}

SEXP r_context_set_lora(SEXP context_handle, SEXP paths, SEXP scales) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_context_set_lora_fn set =
        require_extension(tormaven_ext.context_set_lora, "LoRA adapters");
    void* context = context_address(context_handle);
    adapter_list a = read_adapters(paths, scales);
    // A callback of this context's generation cannot change its weights.
    generating_context busy(context);
    return backend_status_call([&](const char** err) {
        return set(context, a.paths.data(), a.scales.data(), (int32_t)a.paths.size(), err);
    });
    TORMAVEN_ENTRY_END
}

}  // extern "C"
