// Generation through the backend's generation extensions: stop strings, a
// callback for each new piece of text, and per prompt the stop reason and
// the token counts. The R functions generate() and generate_parallel() check
// every argument before they come here.
#include <limits.h>
#include <stddef.h>

#include "entry.h"
#include "piece_callback.h"

using namespace tormaven;

namespace {

const char* const kFeature = "streaming, stop strings and stop reasons (generate_ex)";

// A backend built before the grammar and logprobs fields were added to the
// options record would not read them: asking it for either is an error
// rather than a text that silently ignores them.
void require_record_fields(const tormaven_generate_options& o) {
    if ((o.grammar == NULL || o.grammar[0] == '\0') && o.logprobs == 0) return;
    const char* feature = o.logprobs != 0 ? "token log-probabilities (logprobs)"
                                          : "grammars and JSON schemas in generation";
    tormaven_generate_record_sizes_fn sizes =
        require_extension(tormaven_ext.generate_record_sizes, feature);
    uint64_t options_size = 0, result_size = 0;
    sizes(&options_size, &result_size);
    if (options_size < offsetof(tormaven_generate_options, logprobs) + sizeof o.logprobs ||
        result_size < offsetof(tormaven_generate_result, logprob_texts) + sizeof(char**)) {
        throw error(std::string("The loaded backend is too old for ") + feature +
                    ": install a newer one (install_tormaven())");
    }
}

// The options record from the R arguments, which generate.R has checked;
// `stop_texts` keeps the pointers into R's strings for the call.
tormaven_generate_options make_options(SEXP max_tokens, SEXP top_k, SEXP top_p, SEXP temperature,
                                       SEXP repeat_last_n, SEXP repeat_penalty, SEXP seed,
                                       SEXP stop, SEXP callback, piece_scope& pieces,
                                       bool with_index, SEXP parse_special, SEXP grammar,
                                       SEXP logprobs, std::vector<const char*>& stop_texts) {
    tormaven_generate_options o;
    memset(&o, 0, sizeof o);
    o.size = sizeof o;
    const parallel_settings s = as_generation_settings(max_tokens, top_k, top_p, temperature,
                                                       repeat_last_n, repeat_penalty, seed);
    o.max_tokens = s.setting1;
    o.top_k = s.setting2;
    o.top_p = s.setting3;
    o.temperature = s.setting4;
    o.repeat_last_n = s.setting5;
    o.repeat_penalty = s.setting6;
    o.seed = s.setting7;
    o.parse_special = as_single_logical(parse_special);
    if (TYPEOF(stop) != STRSXP) throw error("stop must be a character vector");
    for (R_xlen_t i = 0; i < XLENGTH(stop); i++) stop_texts.push_back(CHAR(STRING_ELT(stop, i)));
    o.stop = stop_texts.empty() ? NULL : stop_texts.data();
    o.n_stop = stop_texts.size();
    piece_guard* guard = pieces.attach(callback, with_index);
    if (guard != NULL) {
        o.on_piece = &piece_to_r;
        o.on_piece_data = guard;
    }
    if (grammar != R_NilValue) {
        if (TYPEOF(grammar) != STRSXP || XLENGTH(grammar) != 1 || STRING_ELT(grammar, 0) == NA_STRING) {
            throw error("grammar must be a single string or NULL");
        }
        o.grammar = CHAR(STRING_ELT(grammar, 0));
    }
    o.logprobs = as_single_integer(logprobs);
    if (o.logprobs < 0) throw error("logprobs must not be negative");
    require_record_fields(o);
    return o;
}

// Result records handed to the backend; whatever the backend stored in them
// is released when the owner goes out of scope. The records lie one record
// size apart: this header's size, or the smaller one a backend reports
// through generate_record_sizes (a backend steps through the array by the
// size in the first record, and one built before that rule by its own).
class result_records {
  public:
    explicit result_records(size_t n) : stride_(record_stride()), words_(n * (stride_ / 8)) {
        for (size_t i = 0; i < n; i++) {
            tormaven_generate_result r;
            memset(&r, 0, sizeof r);
            r.size = stride_;
            // A backend whose record ends before this field leaves it: no grammar.
            r.grammar_complete = -1;
            memcpy(slot(i), &r, stride_);
        }
    }
    ~result_records() {
        // The slot is read again: R code run by a piece callback may have
        // emptied the table meanwhile.
        if (tormaven_ext.free_generate_result == NULL) return;
        for (size_t i = 0; i < size(); i++) tormaven_ext.free_generate_result(slot(i));
    }
    result_records(const result_records&) = delete;
    result_records& operator=(const result_records&) = delete;
    tormaven_generate_result* data() { return slot(0); }
    size_t size() const { return words_.size() / (stride_ / 8); }
    // Record i as this header declares it; fields beyond the record's size
    // read as zero (grammar_complete as -1, no grammar).
    tormaven_generate_result operator[](size_t i) const {
        tormaven_generate_result r;
        memset(&r, 0, sizeof r);
        r.grammar_complete = -1;
        memcpy(&r, reinterpret_cast<const char*>(words_.data()) + i * stride_, stride_);
        return r;
    }

  private:
    static size_t record_stride() {
        const size_t own = sizeof(tormaven_generate_result);
        if (tormaven_ext.generate_record_sizes == NULL) return own;
        uint64_t options_size = 0, result_size = 0;
        tormaven_ext.generate_record_sizes(&options_size, &result_size);
        const size_t least = offsetof(tormaven_generate_result, text) + sizeof(char*);
        if (result_size >= own || result_size < least) return own;
        return (size_t)(result_size + 7) / 8 * 8;
    }
    tormaven_generate_result* slot(size_t i) {
        return reinterpret_cast<tormaven_generate_result*>(reinterpret_cast<char*>(words_.data()) +
                                                           i * stride_);
    }
    size_t stride_;
    std::vector<uint64_t> words_;  // 8-byte aligned storage for the records
};

// A new vector of `type` and length n, set as element k of the list `out`.
SEXP new_element(SEXP out, int k, SEXPTYPE type, R_xlen_t n) {
    SEXP v = Rf_allocVector(type, n);
    SET_VECTOR_ELT(out, k, v);
    return v;
}

// The log-probabilities of one record: list(id, logprob, text), each with
// (1 + n_top) entries per generated token (the token, then its
// alternatives); NULL when the record has none.
SEXP logprobs_to_r(const tormaven_generate_result& r) {
    if (r.logprob_ids == NULL || r.logprobs == NULL || r.logprob_texts == NULL || r.n_logprobs <= 0 ||
        r.n_top < 0) {
        return R_NilValue;
    }
    R_xlen_t n = (R_xlen_t)r.n_logprobs * (1 + (R_xlen_t)r.n_top);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP ids = new_element(out, 0, INTSXP, n);
    SEXP values = new_element(out, 1, REALSXP, n);
    SEXP texts = new_element(out, 2, STRSXP, n);
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(r.n_top));
    for (R_xlen_t i = 0; i < n; i++) {
        INTEGER(ids)[i] = r.logprob_ids[i];
        REAL(values)[i] = r.logprobs[i];
        SET_STRING_ELT(texts, i,
                       r.logprob_texts[i] ? Rf_mkCharCE(r.logprob_texts[i], CE_UTF8) : NA_STRING);
    }
    UNPROTECT(1);
    return out;
}

// list(text, reason, n_prompt, n_generated, grammar_complete, logprobs),
// one element per record, the texts marked as UTF-8.
SEXP results_to_r(const result_records& records) {
    for (size_t i = 0; i < records.size(); i++) {
        if (records[i].text == NULL) {
            throw error("Unexpected NULL result for prompt at index " + std::to_string(i));
        }
    }
    return protect_r([&records]() {
        R_xlen_t n = (R_xlen_t)records.size();
        const int n_fields = 6;
        SEXP out = PROTECT(Rf_allocVector(VECSXP, n_fields));
        SEXP text = new_element(out, 0, STRSXP, n);
        SEXP reason = new_element(out, 1, INTSXP, n);
        SEXP n_prompt = new_element(out, 2, INTSXP, n);
        SEXP n_generated = new_element(out, 3, INTSXP, n);
        SEXP complete = new_element(out, 4, LGLSXP, n);
        SEXP logprobs = new_element(out, 5, VECSXP, n);
        const char* names[] = {"text", "reason", "n_prompt", "n_generated", "grammar_complete",
                               "logprobs"};
        SEXP names_vector = Rf_allocVector(STRSXP, n_fields);
        Rf_setAttrib(out, R_NamesSymbol, names_vector);
        for (int k = 0; k < n_fields; k++) SET_STRING_ELT(names_vector, k, Rf_mkChar(names[k]));
        for (R_xlen_t i = 0; i < n; i++) {
            SET_STRING_ELT(text, i, Rf_mkCharCE(records[i].text, CE_UTF8));
            INTEGER(reason)[i] = records[i].stop_reason;
            INTEGER(n_prompt)[i] = records[i].n_prompt_tokens;
            INTEGER(n_generated)[i] = records[i].n_generated_tokens;
            int state = records[i].grammar_complete;
            LOGICAL(complete)[i] = state < 0 ? NA_LOGICAL : state > 0;
            SET_VECTOR_ELT(logprobs, i, logprobs_to_r(records[i]));
        }
        UNPROTECT(1);
        return out;
    });
}

}  // namespace

extern "C" {

// Whether the loaded backend has the generation extensions.
SEXP r_tormaven_has_generate_ex(void) {
    return Rf_ScalarLogical(tormaven_api_is_loaded() && tormaven_ext.generate_ex != NULL &&
                            tormaven_ext.generate_parallel_ex != NULL &&
                            tormaven_ext.free_generate_result != NULL);
}

// One generation from token ids (`tokens`) or from a text (`text`, a string;
// NULL when the ids are the prompt).
SEXP r_generate_ex(SEXP context_handle, SEXP tokens, SEXP text, SEXP max_tokens, SEXP top_k,
                   SEXP top_p, SEXP temperature, SEXP repeat_last_n, SEXP repeat_penalty,
                   SEXP seed, SEXP stop, SEXP callback, SEXP parse_special, SEXP grammar,
                   SEXP logprobs) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_generate_ex_fn generate_ex = require_extension(tormaven_ext.generate_ex, kFeature);
    require_extension(tormaven_ext.free_generate_result, kFeature);
    void* context = context_address(context_handle);
    std::vector<int32_t> ids;
    std::string prompt;
    bool from_text = text != R_NilValue;
    if (from_text) {
        prompt = as_single_string(text);
    } else {
        ids = as_id_array(tokens);
    }
    std::vector<const char*> stop_texts;
    piece_scope pieces;
    tormaven_generate_options options =
        make_options(max_tokens, top_k, top_p, temperature, repeat_last_n, repeat_penalty, seed,
                     stop, callback, pieces, false, parse_special, grammar, logprobs, stop_texts);
    result_records records(1);
    const char* err = NULL;
    generating_context busy(context);
    tormaven_error_code code = backend_call([&]() {
        return generate_ex(context, ids.empty() ? NULL : ids.data(), ids.size(),
                           from_text ? prompt.c_str() : NULL, &options, records.data(), &err);
    });
    pieces.resume_jump();
    check_result(code, err);
    return results_to_r(records);
    TORMAVEN_ENTRY_END
}

// Several text prompts in one call.
SEXP r_generate_parallel_ex(SEXP context_handle, SEXP prompts, SEXP max_tokens, SEXP top_k,
                            SEXP top_p, SEXP temperature, SEXP repeat_last_n,
                            SEXP repeat_penalty, SEXP seed, SEXP stop, SEXP callback,
                            SEXP parse_special, SEXP parallel, SEXP grammar, SEXP logprobs) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_generate_parallel_ex_fn generate_parallel_ex =
        require_extension(tormaven_ext.generate_parallel_ex, kFeature);
    require_extension(tormaven_ext.free_generate_result, kFeature);
    void* context = context_address(context_handle);
    if (TYPEOF(prompts) != STRSXP) throw error("prompts must be a character vector");
    if (XLENGTH(prompts) > INT_MAX) {
        throw error("Too many prompts: at most 2147483647 can be generated in one call");
    }
    int32_t n = (int32_t)XLENGTH(prompts);
    std::vector<const char*> prompt_texts;
    prompt_texts.reserve(n);
    for (int32_t i = 0; i < n; i++) prompt_texts.push_back(CHAR(STRING_ELT(prompts, i)));
    std::vector<const char*> stop_texts;
    piece_scope pieces;
    tormaven_generate_options options =
        make_options(max_tokens, top_k, top_p, temperature, repeat_last_n, repeat_penalty, seed,
                     stop, callback, pieces, true, parse_special, grammar, logprobs, stop_texts);
    options.parallel = as_single_logical(parallel);
    result_records records((size_t)n);
    const char* err = NULL;
    generating_context busy(context);
    tormaven_error_code code = backend_call([&]() {
        return generate_parallel_ex(context, n > 0 ? prompt_texts.data() : NULL, n, &options,
                                    records.data(), &err);
    });
    pieces.resume_jump();
    check_result(code, err);
    return results_to_r(records);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
