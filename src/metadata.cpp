// A model's metadata as a character vector of values named by their keys.
#include "entry.h"

using namespace tormaven;

namespace {

SEXP text_or_empty(const char* text) { return text != NULL ? Rf_mkChar(text) : R_BlankString; }

}  // namespace

namespace tormaven {

SEXP take_backend_pairs(char** keys, char** values, int32_t count) {
    // Each array the backend gave is handed back with the count that came
    // with it, keys first (owners are destroyed in reverse order).
    backend_owned<char**> values_owner(values, count);
    backend_owned<char**> keys_owner(keys, count);
    if (count < 0) throw error("Backend returned a negative metadata count");
    if (count > 0 && (keys == NULL || values == NULL)) {
        throw error("Unexpected NULL metadata arrays for " + std::to_string(count) + " pairs");
    }
    // Every string is copied into R before the arrays are released.
    return copy_then_release(
        [keys, values, count]() {
            SEXP out = PROTECT(Rf_allocVector(STRSXP, count));
            SEXP names = PROTECT(Rf_allocVector(STRSXP, count));
            for (int32_t i = 0; i < count; i++) {
                SET_STRING_ELT(names, i, text_or_empty(keys[i]));
                SET_STRING_ELT(out, i, text_or_empty(values[i]));
            }
            Rf_setAttrib(out, R_NamesSymbol, names);
            UNPROTECT(2);
            return out;
        },
        keys_owner, values_owner);
}

SEXP query_pairs(backend_pairs_fn query, void* object) {
    char** keys = NULL;
    char** values = NULL;
    int32_t count = 0;
    const char* err = NULL;
    tormaven_error_code code = query(object, &keys, &values, &count, &err);
    check_result(code, err);
    return take_backend_pairs(keys, values, count);
}

}  // namespace tormaven

extern "C" {

SEXP r_model_metadata(SEXP model_handle) {
    TORMAVEN_ENTRY_BEGIN
    void* model = loaded_model(model_handle);
    return query_pairs(tormaven_api.model_metadata, model);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
