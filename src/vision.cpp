// Images for vision models: the routine over the extension
// model_set_projector. Images themselves travel in the generation request
// (its images field, converted in generate_request.cpp).
#include "entry.h"

using namespace tormaven;

extern "C" {

// Loads a projector for the model; returns the text that stands for an
// image in a prompt.
SEXP r_model_set_projector(SEXP model_handle, SEXP path) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_model_set_projector_fn set =
        require_extension(tormaven_ext.model_set_projector, "images (a vision model's projector)");
    void* model = model_address(model_handle);
    std::string file = as_single_string(path);
    return backend_text_call(
        [&](char** marker, const char** err) { return set(model, file.c_str(), marker, err); },
        null_result("the image marker"));
    TORMAVEN_ENTRY_END
}

}  // extern "C"
