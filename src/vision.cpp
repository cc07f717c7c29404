// Images for vision models: the routines over the extensions
// model_set_projector and prompt_positions, and the conversion of R's
// images into the backend's records, which generation requests use too
// (their images field, generate_request.cpp).
#include "entry.h"
#include "generate.h"

using namespace tormaven;

namespace tormaven {

image_list::image_list(SEXP images) : images_{NULL, 0} {
    if (Rf_isNull(images)) return;
    list_ = Rcpp::List(images);
    records_.resize((size_t)list_.size());
    for (R_xlen_t i = 0; i < list_.size(); i++) {
        SEXP raw = list_[i];
        if (TYPEOF(raw) != RAWSXP) throw error("images must be raw vectors");
        tormaven_image& im = records_[(size_t)i];
        im.data = RAW(raw);
        im.size = (size_t)XLENGTH(raw);
        SEXP size = Rf_getAttrib(raw, Rf_install("size"));
        if (!Rf_isNull(size)) {
            Rcpp::IntegerVector wh(size);
            if (wh.size() != 2 || wh[0] <= 0 || wh[1] <= 0) throw error("an image's size must be two positive integers");
            im.width = (uint32_t)wh[0];
            im.height = (uint32_t)wh[1];
        }
    }
    images_.items = records_.empty() ? NULL : records_.data();
    images_.count = records_.size();
}

}  // namespace tormaven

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

// The positions a text prompt with its images takes in a context.
SEXP r_prompt_positions(SEXP model_handle, SEXP text, SEXP images, SEXP parse_special) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_prompt_positions_fn positions =
        require_extension(tormaven_ext.prompt_positions, "the positions of a prompt with images (prompt_positions)");
    void* model = model_address(model_handle);
    std::string prompt = as_single_string(text);
    image_list list(images);
    bool special = as_single_logical(parse_special);
    int32_t n = 0;
    const char* err = NULL;
    tormaven_error_code code = backend_call([&]() {
        return positions(model, prompt.c_str(), &list.get(), special, &n, &err);
    });
    check_classed_result(code, err);
    return Rf_ScalarInteger(n);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
