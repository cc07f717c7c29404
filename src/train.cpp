// Training a model (finetune()) and measuring its perplexity, through the
// backend's train and perplexity extensions.
#include <limits.h>
#include <math.h>

#include "entry.h"
#include "progress.h"

#include <vector>

using namespace tormaven;

namespace {

// Pointers into the strings of a character vector R holds for the call (NA
// is a null pointer).
std::vector<const char*> string_pointers(SEXP x, const char* what) {
    // Has to come first: STRING_ELT below is only valid on a character vector.
    if (TYPEOF(x) != STRSXP) throw error(std::string(what) + " must be a character vector");
    // r_train casts the sizes of these vectors to int32_t, which this limit keeps exact.
    if (XLENGTH(x) > INT_MAX) throw error(std::string("Too many ") + what);
    std::vector<const char*> out((size_t)XLENGTH(x));
    for (R_xlen_t i = 0; i < XLENGTH(x); i++) {
        SEXP s = STRING_ELT(x, i);
        // An NA keeps its place as a null pointer, so c("a", NA) gives two entries. The pointers
        // are valid only while R keeps x alive.
        out[(size_t)i] = s == NA_STRING ? NULL : CHAR(s);
    }
    return out;
}

// The progress record as the R function's one argument: a named numeric
// vector.
const char* const kProgressNames[] = {"phase", "epoch", "epochs", "window", "windows",
                                      "loss", "tokens_per_second", "seconds"};

// Passed to callback_relay::call as the builder of the argument list, so it runs inside the
// guarded region, where an R allocation error cannot jump through the backend.
SEXP progress_args(void* data) {
    const tormaven_train_progress* p = static_cast<const tormaven_train_progress*>(data);
    // The order must match kProgressNames, since the loop below pairs the two by index; a value
    // added here needs a name at the same position there.
    const double values[] = {(double)p->phase, (double)p->epoch, (double)p->epochs,
                             (double)p->window, (double)p->windows, p->loss,
                             p->tokens_per_second, p->seconds};
    const int n = (int)(sizeof values / sizeof values[0]);
    SEXP v = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; i++) {
        REAL(v)[i] = values[i];
        SET_STRING_ELT(names, i, Rf_mkChar(kProgressNames[i]));
    }
    Rf_setAttrib(v, R_NamesSymbol, names);
    // v must still be protected here, because Rf_cons allocates. The list is returned unprotected,
    // so the caller has to protect it before allocating again.
    SEXP args = Rf_cons(v, R_NilValue);
    UNPROTECT(2);
    return args;
}

// The const_cast only fits the record to call's void* parameter; progress_args reads it as const
// again. The relay's true becomes 0, go on, and its false becomes 1, stop.
int progress_to_r(void* data, const tormaven_train_progress* progress) {
    return static_cast<callback_relay*>(data)->call(progress_args, const_cast<tormaven_train_progress*>(progress))
               ? 0 : 1;
}

// The epoch records as a list of columns, and whether the run was stopped.
SEXP epochs_to_r(const std::vector<tormaven_train_epoch>& recs, int32_t n, bool interrupted) {
    // The position of a name is its column's index below: 0 to 4 are doubles, 5 integer, 6
    // logical, and 7 a single flag for the whole run.
    const char* names[] = {"train_loss", "validation_loss", "validation_accuracy", "tokens",
                           "seconds", "steps", "complete", "interrupted"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 8));
    SEXP out_names = PROTECT(Rf_allocVector(STRSXP, 8));
    for (int j = 0; j < 8; j++) SET_STRING_ELT(out_names, j, Rf_mkChar(names[j]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    // Each column is stored in the protected list as soon as it is allocated, so it needs no
    // protection of its own. With n = 0 the columns have length zero.
    for (int j = 0; j < 5; j++) SET_VECTOR_ELT(out, j, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(out, 5, Rf_allocVector(INTSXP, n));
    SET_VECTOR_ELT(out, 6, Rf_allocVector(LGLSXP, n));
    // recs has one slot per requested epoch, and only the first n were reported as filled; the
    // caller makes sure that n is within its size.
    for (int32_t i = 0; i < n; i++) {
        const tormaven_train_epoch& r = recs[(size_t)i];
        REAL(VECTOR_ELT(out, 0))[i] = r.train_loss;
        REAL(VECTOR_ELT(out, 1))[i] = r.validation_loss;
        REAL(VECTOR_ELT(out, 2))[i] = r.validation_accuracy;
        REAL(VECTOR_ELT(out, 3))[i] = r.tokens;
        REAL(VECTOR_ELT(out, 4))[i] = r.seconds;
        INTEGER(VECTOR_ELT(out, 5))[i] = r.steps;
        LOGICAL(VECTOR_ELT(out, 6))[i] = r.complete != 0;
    }
    SET_VECTOR_ELT(out, 7, Rf_ScalarLogical(interrupted));
    UNPROTECT(2);
    return out;
}

}  // namespace

extern "C" {

// Checks and converts its arguments before the backend starts, trains, puts the trained model into
// the caller's handle, and only then reports a failed progress function or returns the epoch
// records.
SEXP r_train(SEXP model_handle, SEXP texts, SEXP validation, SEXP validation_share, SEXP epochs,
             SEXP context_length, SEXP batch, SEXP learning_rate, SEXP learning_rate_end,
             SEXP weight_decay, SEXP seed, SEXP n_threads, SEXP checkpoint, SEXP scratch_dir,
             SEXP progress) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_train_fn train = require_extension(tormaven_ext.train, "training");
    void* model = model_address(model_handle);
    // These vectors own only the pointer arrays; the characters belong to the R arguments. Both
    // must outlive the train call, as o points into them.
    std::vector<const char*> text_ptrs = string_pointers(texts, "texts");
    std::vector<const char*> validation_ptrs = string_pointers(validation, "validation");
    tormaven_train_options o;
    // Fields not set below stay zero, which is how checkpoint and progress remain null when the
    // caller passes NULL.
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    o.texts = text_ptrs.empty() ? NULL : text_ptrs.data();
    o.n_texts = (int32_t)text_ptrs.size();
    o.validation = validation_ptrs.empty() ? NULL : validation_ptrs.data();
    o.n_validation = (int32_t)validation_ptrs.size();
    o.validation_share = as_single_double(validation_share);
    o.epochs = as_single_integer(epochs);
    o.context_length = as_single_integer(context_length);
    o.batch = as_single_integer(batch);
    o.learning_rate = as_single_float(learning_rate);
    o.learning_rate_end = as_single_float(learning_rate_end);
    o.weight_decay = as_single_float(weight_decay);
    o.seed = as_single_integer(seed);
    o.n_threads = as_single_integer(n_threads);
    // Declared outside the block because o.checkpoint points into its buffer until train returns.
    std::string checkpoint_path;
    if (checkpoint != R_NilValue) {
        // Gives a missing path its own message, ahead of the general string conversion.
        if (TYPEOF(checkpoint) == STRSXP && XLENGTH(checkpoint) == 1 && STRING_ELT(checkpoint, 0) == NA_STRING)
            throw error("checkpoint must be a path or NULL, not NA");
        checkpoint_path = as_single_string(checkpoint);
        o.checkpoint = checkpoint_path.c_str();
    }
    const std::string scratch = as_single_string(scratch_dir);
    o.scratch_dir = scratch.c_str();
    if (progress != R_NilValue && !Rf_isFunction(progress)) throw error("progress must be a function or NULL");
    callback_relay relay(progress);
    if (relay.active()) {
        // Two functions named progress_to_r are visible here, this file's and the (done, total)
        // one of progress.h; the type of the field selects the one that takes a training record.
        o.progress = &progress_to_r;
        o.progress_data = &relay;
    }
    // Must precede the allocation below: a negative count cast to size_t would ask for an enormous
    // vector.
    if (o.epochs < 1 || o.epochs > 100000) throw error("epochs must be from 1 to 100000");
    std::vector<tormaven_train_epoch> recs((size_t)o.epochs);
    int32_t n = 0;
    void* trained = NULL;
    const char* err = NULL;
    tormaven_error_code code = train(model, &o, recs.data(), &n, &trained, &err);
    // Both this and the null test throw before the handle is changed, so after a failed run it
    // still holds the model it came with.
    check_result(code, err);
    if (trained == NULL) throw error("Unexpected NULL result for: training");
    // The handle now holds the trained model; the model it held lives on
    // while contexts made from it exist.
    R_SetExternalPtrAddr(model_handle, trained);
    // Freed only after the handle points to the trained model, so the handle never refers to a
    // released one.
    tormaven_api.model_free(model);
    // A count outside 0 to epochs is taken as no records, which keeps the indexing here and in
    // epochs_to_r within recs: with epochs = 3, n = 4 becomes 0.
    if (n < 0 || n > o.epochs) n = 0;
    // Only the last record is looked at. With 5 epochs asked for, n = 2 and the second record
    // incomplete, the run counts as stopped; n > 0 keeps the index from falling below zero.
    const bool stopped = n > 0 && recs[(size_t)n - 1].complete == 0;
    // Comes after the swap, so the handle holds the trained model even though the call ends in an
    // error.
    if (relay.failed()) throw error(relay.message());
    // A Ctrl-C stopped the training, which keeps what it did: the routine
    // returns that instead of signalling the interrupt.
    const bool interrupted = take_interrupt() || stopped;
    // Capturing by reference works because recs lives in this frame until the R list is built.
    return protect_r([&]() { return epochs_to_r(recs, n, interrupted); });
    TORMAVEN_ENTRY_END
}

SEXP r_perplexity(SEXP model_handle, SEXP text, SEXP context_length, SEXP n_threads) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_perplexity_fn perplexity = require_extension(tormaven_ext.perplexity, "perplexity");
    void* model = model_address(model_handle);
    const std::string t = as_single_string(text);
    const int32_t n_ctx = as_single_integer(context_length);
    const int32_t threads = as_single_integer(n_threads);
    tormaven_perplexity_result r;
    // The backend fills this struct in; it starts from zeros, with its size set.
    memset(&r, 0, sizeof r);
    r.size = sizeof r;
    const char* err = NULL;
    tormaven_error_code code = perplexity(model, t.c_str(), n_ctx, threads, &r, &err);
    check_result(code, err);
    // Names and values are paired by index, so both arrays must keep the same order and length 7.
    // Counts are returned as doubles too.
    return protect_r([&]() {
        const char* names[] = {"perplexity", "mean_nll", "nll_error", "tokens", "scored", "chunks",
                               "context_length"};
        const double values[] = {r.perplexity, r.mean_nll, r.nll_error, (double)r.tokens,
                                 (double)r.scored, (double)r.chunks, (double)r.n_ctx};
        SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
        SEXP out_names = PROTECT(Rf_allocVector(STRSXP, 7));
        for (int j = 0; j < 7; j++) {
            // The new scalar goes straight into the protected list, before Rf_mkChar can trigger a
            // collection.
            SET_VECTOR_ELT(out, j, Rf_ScalarReal(values[j]));
            SET_STRING_ELT(out_names, j, Rf_mkChar(names[j]));
        }
        Rf_setAttrib(out, R_NamesSymbol, out_names);
        UNPROTECT(2);
        return out;
    });
    TORMAVEN_ENTRY_END
}

SEXP r_model_save(SEXP model_handle, SEXP path, SEXP type) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_model_save_fn save = require_extension(tormaven_ext.model_save, "saving models");
    void* model = model_address(model_handle);
    const std::string p = as_single_string(path);
    const std::string t = as_single_string(type);
    // p and t are locals of this frame, so the pointers lent to the backend hold for the whole
    // call.
    return backend_status_call([&](const char** err) { return save(model, p.c_str(), t.c_str(), err); });
    TORMAVEN_ENTRY_END
}

}  // extern "C"
