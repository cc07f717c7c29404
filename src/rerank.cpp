// Relevance scores of documents for a query, through the backend's rerank
// extension.
#include <limits.h>
#include <math.h>

#include "entry.h"

using namespace tormaven;

namespace {

// Hands the scores back to the backend when it goes out of scope.
struct backend_scores {
    // Stays null until the backend fills it in, and the destructor does nothing for null.
    float* values = NULL;
    ~backend_scores() {
        if (values != NULL && tormaven_ext.free_embeddings != NULL) tormaven_ext.free_embeddings(values, NULL);
    }
};

}  // namespace

extern "C" {

SEXP r_rerank(SEXP model_handle, SEXP query, SEXP documents, SEXP n_ctx, SEXP n_threads) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_rerank_fn rerank = require_extension(tormaven_ext.rerank, "reranking");
    // The result is unused: this stops the call before any scores exist, since the destructor of
    // backend_scores silently skips the release when the function is absent.
    require_extension(tormaven_ext.free_embeddings, "reranking");
    void* model = model_address(model_handle);
    std::string q = as_single_string(query);
    Rcpp::CharacterVector docs(documents);
    int32_t ctx_size = as_single_integer(n_ctx);
    int32_t threads = as_single_integer(n_threads);
    // The count goes to the backend as an int32_t, so the length is checked before the cast below
    // narrows it.
    if (docs.size() > INT_MAX) throw error("Too many documents: at most 2147483647 in one call");
    const int32_t n = (int32_t)docs.size();
    std::vector<const char*> pointers((size_t)n);
    for (int32_t i = 0; i < n; i++) {
        SEXP s = STRING_ELT(docs, i);
        if (s == NA_STRING) throw error("Document " + std::to_string(i + 1) + " is NA");
        // Borrowed from R's string, not copied; docs keeps the strings alive during the call. The
        // message above counts from 1, as R does.
        pointers[(size_t)i] = CHAR(s);
    }
    // Declared before the call, so the array is handed back also when a check below throws.
    backend_scores scores;
    const char* err = NULL;
    tormaven_error_code code = rerank(model, q.c_str(), n > 0 ? pointers.data() : NULL, n, ctx_size,
                                      threads, &scores.values, &err);
    check_result(code, err);
    if (scores.values == NULL) throw error(null_result("rerank scores"));
    const float* values = scores.values;
    return protect_r([values, n]() {
        SEXP out = Rf_allocVector(REALSXP, n);
        // A NaN score becomes NA and the others widen to double: 0.5, NaN gives c(0.5, NA). The
        // copy is complete before scores goes out of scope.
        for (int32_t i = 0; i < n; i++) REAL(out)[i] = isnan(values[i]) ? NA_REAL : (double)values[i];
        return out;
    });
    TORMAVEN_ENTRY_END
}

}  // extern "C"
