// Embeddings of texts through the backend's embedding extension.
#include <limits.h>
#include <string.h>

#include "entry.h"

using namespace tormaven;

namespace {

// Hands the two result arrays back to the backend when it goes out of scope.
class backend_embeddings {
  public:
    backend_embeddings() = default;
    ~backend_embeddings() {
        if ((values != NULL || rows != NULL) && tormaven_ext.free_embeddings != NULL)
            tormaven_ext.free_embeddings(values, rows);
    }
    backend_embeddings(const backend_embeddings&) = delete;
    backend_embeddings& operator=(const backend_embeddings&) = delete;
    float* values = NULL;
    int32_t* rows = NULL;
};

struct embed_result {
    const float* values;
    const int32_t* rows;
    const std::vector<const char*>* texts;
    int32_t count;
    int32_t dim;
    int32_t pooling;
};

// A rows x dim R matrix from `rows` row-major float vectors.
SEXP float_matrix(const float* values, R_xlen_t rows, int32_t dim) {
    SEXP m = PROTECT(Rf_allocMatrix(REALSXP, (int)rows, dim));
    double* out = REAL(m);
    for (R_xlen_t r = 0; r < rows; r++)
        for (int32_t j = 0; j < dim; j++) out[r + (R_xlen_t)j * rows] = values[r * dim + j];
    UNPROTECT(1);
    return m;
}

// Pooled: one matrix, a row per text (NA where the text was NA or gave no
// tokens). No pooling: a list with one tokens x dim matrix per text (a
// one-row NA matrix for an NA text). The pooling used is attached as an
// attribute.
SEXP build_result(const embed_result& r) {
    SEXP out;
    if (r.pooling != 0) {
        out = PROTECT(Rf_allocMatrix(REALSXP, r.count, r.dim));
        double* x = REAL(out);
        const float* v = r.values;
        for (int32_t i = 0; i < r.count; i++) {
            const bool have = r.rows[i] > 0;
            for (int32_t j = 0; j < r.dim; j++)
                x[i + (R_xlen_t)j * r.count] = have ? v[j] : NA_REAL;
            if (have) v += r.dim;
        }
    } else {
        out = PROTECT(Rf_allocVector(VECSXP, r.count));
        const float* v = r.values;
        for (int32_t i = 0; i < r.count; i++) {
            SEXP m;
            if ((*r.texts)[i] == NULL) {
                m = Rf_allocMatrix(REALSXP, 1, r.dim);
                for (int32_t j = 0; j < r.dim; j++) REAL(m)[j] = NA_REAL;
            } else {
                m = float_matrix(v, r.rows[i], r.dim);
                v += (size_t)r.rows[i] * r.dim;
            }
            SET_VECTOR_ELT(out, i, m);
        }
    }
    Rf_setAttrib(out, Rf_install("pooling"), Rf_ScalarInteger(r.pooling));
    UNPROTECT(1);
    return out;
}

}  // namespace

extern "C" {

SEXP r_embed(SEXP model_handle, SEXP texts, SEXP pooling, SEXP normalize, SEXP n_ctx,
             SEXP n_threads) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_embed_fn embed = require_extension(tormaven_ext.embed, "embeddings");
    require_extension(tormaven_ext.free_embeddings, "embeddings");
    void* model = model_address(model_handle);
    Rcpp::CharacterVector strings(texts);
    int32_t pool = as_single_integer(pooling);
    bool norm = as_single_logical(normalize);
    int32_t ctx_size = as_single_integer(n_ctx);
    int32_t threads = as_single_integer(n_threads);
    R_xlen_t size = strings.size();
    if (size > INT_MAX) throw error("Too many texts: at most 2147483647 can be embedded in one call");
    int32_t n = (int32_t)size;

    // One pointer per text into the strings R holds; NA is a null pointer.
    std::vector<const char*> pointers((size_t)n);
    for (int32_t i = 0; i < n; i++) {
        SEXP s = STRING_ELT(strings, i);
        pointers[(size_t)i] = s == NA_STRING ? NULL : CHAR(s);
    }

    backend_embeddings owner;
    int32_t dim = 0;
    int32_t used = 0;
    const char* err = NULL;
    tormaven_error_code code = embed(model, n > 0 ? pointers.data() : NULL, n, pool, norm, ctx_size,
                                     threads, &owner.values, &owner.rows, &dim, &used, &err);
    check_result(code, err);
    if (owner.values == NULL || owner.rows == NULL) throw error("Unexpected NULL result for: embeddings");
    if (dim <= 0) throw error("The backend reported an embedding size of " + std::to_string(dim));

    embed_result r = {owner.values, owner.rows, &pointers, n, dim, used};
    return protect_r([&r]() { return build_result(r); });
    TORMAVEN_ENTRY_END
}

}  // extern "C"
