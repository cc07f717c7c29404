// A model's metadata as a character vector of values named by their keys.
#include "entry.h"

using namespace tormaven;

namespace {

// Hands the key and value arrays back to the backend, each with the count
// that came with them, when they go out of scope.
class backend_pairs {
  public:
    backend_pairs(char** keys, char** values, int32_t count)
        : keys_(keys), values_(values), count_(count) {}
    ~backend_pairs() { release(); }
    void release() {
        if (released_ || tormaven_api.free_string_array == NULL) return;
        released_ = true;
        if (keys_ != NULL) tormaven_api.free_string_array(keys_, count_);
        if (values_ != NULL) tormaven_api.free_string_array(values_, count_);
    }
    backend_pairs(const backend_pairs&) = delete;
    backend_pairs& operator=(const backend_pairs&) = delete;

  private:
    char** keys_;
    char** values_;
    int32_t count_;
    bool released_ = false;
};

SEXP text_or_empty(const char* text) { return text != NULL ? Rf_mkChar(text) : R_BlankString; }

}  // namespace

namespace tormaven {

SEXP take_backend_pairs(char** keys, char** values, int32_t count) {
    backend_pairs owner(keys, values, count);
    if (count < 0) throw error("Backend returned a negative metadata count");
    if (count > 0 && (keys == NULL || values == NULL)) {
        throw error("Unexpected NULL metadata arrays for " + std::to_string(count) + " pairs");
    }
    // Every string is copied into R before the arrays are released.
    SEXP result = protect_r([keys, values, count]() {
        SEXP out = PROTECT(Rf_allocVector(STRSXP, count));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
        for (int32_t i = 0; i < count; i++) {
            SET_STRING_ELT(names, i, text_or_empty(keys[i]));
            SET_STRING_ELT(out, i, text_or_empty(values[i]));
        }
        Rf_setAttrib(out, R_NamesSymbol, names);
        UNPROTECT(2);
        return out;
    });
    // The vector stays protected while the backend releases its arrays.
    Rcpp::Shield<SEXP> keep(result);
    owner.release();
    return result;
}

}  // namespace tormaven

extern "C" {

SEXP r_model_metadata(SEXP model_handle) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    void* model = model_address(model_handle);
    char** keys = NULL;
    char** values = NULL;
    int32_t count = 0;
    const char* err = NULL;
    tormaven_error_code code = tormaven_api.model_metadata(model, &keys, &values, &count, &err);
    check_result(code, err);
    return take_backend_pairs(keys, values, count);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
