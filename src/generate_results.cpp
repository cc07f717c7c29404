// What a generation gives R: the result records of the extension, or the
// texts of the plain functions, as one list of fields with one element per
// prompt. R marks the texts as UTF-8 (the plain functions' texts only where
// they are valid UTF-8).
#include <stddef.h>

#include "generate.h"

using namespace tormaven;

namespace {

// The word of a stop reason (TORMAVEN_STOP_REASONS of the header), NA for a
// value not in the list.
SEXP stop_reason_word(int32_t reason) {
    switch (reason) {
#define TORMAVEN_STOP_WORD(name, value, word) \
    case TORMAVEN_STOP_##name:                \
        return Rf_mkChar(#word);
        TORMAVEN_STOP_REASONS(TORMAVEN_STOP_WORD)
#undef TORMAVEN_STOP_WORD
        default:
            return NA_STRING;
    }
}

// The log-probabilities of one record: list(id, logprob, text, n_top), each
// of the first three with (1 + n_top) entries per generated token (the
// token, then its alternatives); NULL when the record has none.
SEXP logprobs_to_r(const tormaven_generation_result& r) {
    if (r.logprob_ids == NULL || r.logprobs == NULL || r.logprob_texts == NULL || r.n_logprobs <= 0 ||
        r.n_top < 0) {
        return R_NilValue;
    }
    R_xlen_t n = (R_xlen_t)r.n_logprobs * (1 + (R_xlen_t)r.n_top);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP ids = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(out, 0, ids);
    SEXP values = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(out, 1, values);
    SEXP texts = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(out, 2, texts);
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(r.n_top));
    for (R_xlen_t i = 0; i < n; i++) {
        INTEGER(ids)[i] = r.logprob_ids[i];
        REAL(values)[i] = r.logprobs[i];
        SET_STRING_ELT(texts, i, r.logprob_texts[i] ? Rf_mkChar(r.logprob_texts[i]) : NA_STRING);
    }
    UNPROTECT(1);
    return out;
}

// The end of a result record's field, for the columns below.
#define TORMAVEN_FIELD_END(field) \
    (offsetof(tormaven_generation_result, field) + sizeof(((tormaven_generation_result*)0)->field))

typedef tormaven_generation_result record_t;

// The list's fields, in order: each with its R type, the end of the record
// field it reads (a backend whose records end before it does not fill it,
// and the list goes without it) and how one record sets its element.
struct column {
    const char* name;
    SEXPTYPE type;
    size_t end;
    void (*set)(SEXP column, R_xlen_t i, const record_t& r);
};

const column kColumns[] = {
    {"text", STRSXP, TORMAVEN_FIELD_END(text),
     [](SEXP c, R_xlen_t i, const record_t& r) { SET_STRING_ELT(c, i, Rf_mkChar(r.text)); }},
    {"stop_reason", STRSXP, TORMAVEN_FIELD_END(stop_reason),
     [](SEXP c, R_xlen_t i, const record_t& r) { SET_STRING_ELT(c, i, stop_reason_word(r.stop_reason)); }},
    {"n_prompt_tokens", INTSXP, TORMAVEN_FIELD_END(n_prompt_tokens),
     [](SEXP c, R_xlen_t i, const record_t& r) { INTEGER(c)[i] = r.n_prompt_tokens; }},
    {"n_generated_tokens", INTSXP, TORMAVEN_FIELD_END(n_generated_tokens),
     [](SEXP c, R_xlen_t i, const record_t& r) { INTEGER(c)[i] = r.n_generated_tokens; }},
    {"grammar_complete", LGLSXP, TORMAVEN_FIELD_END(grammar_complete),
     [](SEXP c, R_xlen_t i, const record_t& r) {
         LOGICAL(c)[i] = r.grammar_complete < 0 ? NA_LOGICAL : r.grammar_complete > 0;
     }},
    {"logprobs", VECSXP, TORMAVEN_FIELD_END(logprob_texts),
     [](SEXP c, R_xlen_t i, const record_t& r) { SET_VECTOR_ELT(c, i, logprobs_to_r(r)); }},
};

}  // namespace

namespace tormaven {

result_records::result_records(size_t n) : records_(n) {
    for (tormaven_generation_result& r : records_) {
        memset(&r, 0, sizeof r);
        r.size = sizeof r;
        // A backend whose record ends before this field leaves it: no grammar.
        r.grammar_complete = -1;
    }
}

result_records::~result_records() { release(); }

void result_records::release() {
    if (released_) return;
    released_ = true;
    // The slot is read again: R code run by a piece callback may have
    // emptied the table meanwhile.
    if (tormaven_ext.free_generation_result == NULL) return;
    for (tormaven_generation_result& r : records_) tormaven_ext.free_generation_result(&r);
}

SEXP results_to_r(result_records& records) {
    for (size_t i = 0; i < records.size(); i++) {
        if (records[i].text == NULL) {
            throw error("Unexpected NULL result for prompt at index " + std::to_string(i));
        }
    }
    SEXP out = PROTECT(protect_r([&records]() {
        const R_xlen_t n = (R_xlen_t)records.size();
        std::vector<const column*> used;
        for (const column& c : kColumns) {
            if (c.end <= tormaven_caps.result_size) used.push_back(&c);
        }
        SEXP out = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)used.size()));
        SEXP names = Rf_allocVector(STRSXP, (R_xlen_t)used.size());
        Rf_setAttrib(out, R_NamesSymbol, names);
        for (size_t k = 0; k < used.size(); k++) {
            SET_STRING_ELT(names, (R_xlen_t)k, Rf_mkChar(used[k]->name));
            SEXP values = Rf_allocVector(used[k]->type, n);
            SET_VECTOR_ELT(out, (R_xlen_t)k, values);
            for (R_xlen_t i = 0; i < n; i++) used[k]->set(values, i, records[(size_t)i]);
        }
        UNPROTECT(1);
        return out;
    }));
    records.release();
    UNPROTECT(1);
    return out;
}

SEXP texts_to_r(SEXP texts) {
    return protect_r([texts]() {
        SEXP kept = PROTECT(texts);
        SEXP list = PROTECT(Rf_allocVector(VECSXP, 1));
        SET_VECTOR_ELT(list, 0, kept);
        Rf_setAttrib(list, R_NamesSymbol, Rf_mkString("text"));
        UNPROTECT(2);
        return list;
    });
}

}  // namespace tormaven
