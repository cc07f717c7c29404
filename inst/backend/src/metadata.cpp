// A model's metadata as key and value strings.
#include "common.hpp"

using namespace tmb;

extern "C" {

tormaven_error_code tormaven_model_metadata(void* model, char*** keys_out, char*** values_out,
                                            int32_t* count_out, const char** err) {
    TM_GUARD_BEGIN
    // Captured in one pass over the header when the model was loaded (the
    // engine's by-index lookups walk its map from the start each time).
    return pair_query<Model>(model, as_model, "model handle is NULL or invalid", keys_out, values_out,
                             count_out, err, [](Model* m) -> const string_pairs& { return m->metadata; });
    TM_GUARD_END(err)
}

}  // extern "C"
