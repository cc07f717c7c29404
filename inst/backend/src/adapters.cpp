// LoRA adapters: small weight updates for a model, made for one base model
// and applied by a context with a scale each.
//
// An adapter is loaded once per model (llama_adapter_lora_init; the engine
// refuses one made for another architecture or shape and says why, and
// frees it with the model) and found again by its absolute path. A model
// may carry the adapters its contexts start with; a context's adapters can
// be changed at any time, which empties its cache: keys and values computed
// with other weights are not reused.
#include "common.hpp"
#include "platform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

using namespace tmb;

namespace {

// The adapter loaded for m from path (absolute), loading it the first time.
int32_t find_or_load(Model* m, const std::string& path, llama_adapter_lora*& out, const char** err) {
    for (const LoraUse& l : m->lora_loaded) {
        if (l.path == path) {
            out = l.adapter;
            return OK;
        }
    }
    if (int32_t rc = check_model_file(path.c_str(), err); rc != OK) return rc;
    take_engine_error();
    take_engine_abort();
    llama_adapter_lora* a = nullptr;
    {
        CatchEngineAborts scope;
        a = llama_adapter_lora_init(m->model, path.c_str());
    }
    if (!a) {
        std::string abort = take_engine_abort();
        const std::string msg = "the LoRA adapter '" + path + "' does not fit this model";
        if (!abort.empty()) return fail(err, ERR_MODEL, msg + ": the engine rejected it: " + abort);
        // The engine's line: "llama_adapter_lora_init: failed to apply lora
        // adapter: <reason>"; the reason is what matters.
        std::string why = take_engine_error();
        const std::string lead = "failed to apply lora adapter: ";
        const size_t at = why.find(lead);
        if (at != std::string::npos) why = why.substr(at + lead.size());
        return fail(err, ERR_MODEL, msg + (why.empty() ? "" : " (" + why + ")"));
    }
    LoraUse l;
    l.path = path;
    l.adapter = a;
    m->lora_loaded.push_back(l);
    out = a;
    return OK;
}

// The adapters named by paths and scales, loaded for m.
int32_t read_adapters(Model* m, const char* const* paths, const float* scales, int32_t count,
                      std::vector<LoraUse>& out, const char** err) {
    if (count < 0) return fail(err, ERR_ARGUMENT, "count is negative");
    if (count > 0 && (!paths || !scales)) return fail(err, ERR_ARGUMENT, "paths or scales is NULL");
    for (int32_t i = 0; i < count; ++i) {
        const std::string label = "adapter " + std::to_string(i + 1);
        if (!paths[i] || !*paths[i]) return fail(err, ERR_ARGUMENT, label + ": the path is empty");
        if (!std::isfinite(scales[i]))
            return fail(err, ERR_ARGUMENT, label + ": the scale is not a finite number");
        std::string why;
        LoraUse l;
        l.path = platform::absolute_path(paths[i], why);
        if (l.path.empty()) return fail(err, ERR_IO, "cannot open the LoRA adapter '" + std::string(paths[i]) + "': " + why);
        for (const LoraUse& before : out)
            if (before.path == l.path) return fail(err, ERR_ARGUMENT, label + " is named twice: '" + l.path + "'");
        l.scale = scales[i];
        if (int32_t rc = find_or_load(m, l.path, l.adapter, err); rc != OK) return rc;
        out.push_back(l);
    }
    return OK;
}

bool same_adapters(const std::vector<LoraUse>& a, const std::vector<LoraUse>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].adapter != b[i].adapter || a[i].scale != b[i].scale) return false;
    return true;
}

}  // namespace

namespace tmb {

std::string scale_text(float scale) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(scale));
    return buf;
}

int32_t apply_lora(Context* c, const std::vector<LoraUse>& adapters, const char** err) {
    if (same_adapters(c->lora, adapters)) return OK;
    std::vector<llama_adapter_lora*> list;
    std::vector<float> scales;
    for (const LoraUse& l : adapters) {
        list.push_back(l.adapter);
        scales.push_back(l.scale);
    }
    take_engine_error();
    if (llama_set_adapters_lora(c->ctx, list.empty() ? nullptr : list.data(), list.size(),
                                scales.empty() ? nullptr : scales.data()) != 0)
        return fail(err, ERR_CONTEXT, with_engine_error("the engine refused the LoRA adapters"));
    c->lora = adapters;
    forget_cache(c);
    return OK;
}

}  // namespace tmb

extern "C" {

tormaven_error_code tormaven_model_set_lora(void* model, const char* const* paths, const float* scales,
                                            int32_t count, const char** err) {
    TM_GUARD_BEGIN
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    std::vector<LoraUse> adapters;
    if (int32_t rc = read_adapters(m, paths, scales, count, adapters, err); rc != OK) return rc;
    m->lora_defaults = adapters;
    return OK;
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_context_set_lora(void* context, const char* const* paths,
                                              const float* scales, int32_t count, const char** err) {
    TM_GUARD_BEGIN
    Context* c = as_context(context);
    if (!c || !c->ctx) return fail(err, ERR_ARGUMENT, "context handle is NULL or invalid");
    std::vector<LoraUse> adapters;
    if (int32_t rc = read_adapters(c->owner, paths, scales, count, adapters, err); rc != OK) return rc;
    return apply_lora(c, adapters, err);
    TM_GUARD_END(err)
}

}  // extern "C"
