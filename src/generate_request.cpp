// Generation from R: one routine per call shape (one prompt, given as text
// or token ids; several text prompts), each handed the request as a named
// list of the fields of TORMAVEN_GENERATION_FIELDS. The list is converted
// once, field by field by each field's C type, into the backend's request
// record; the R functions have checked every value, so the conversions only
// convert. Whether the backend runs it through generate_with or through the
// plain functions was decided when the backend loaded (tormaven_caps).
#include <stddef.h>

#include <deque>

#include "generate.h"
#include "piece_callback.h"

using namespace tormaven;

namespace {

// The request record built from R's list, and what it points into: the
// converted stop strings, the grammar's text, the piece callback's guard.
class request_record {
  public:
    request_record(SEXP fields, bool with_index) : fields_(fields), with_index_(with_index) {
        memset(&record_, 0, sizeof record_);
        record_.size = sizeof record_;
#define TORMAVEN_CONVERT_FIELD(name, type, feature) convert(field(#name), record_.name);
        TORMAVEN_GENERATION_FIELDS(TORMAVEN_CONVERT_FIELD)
#undef TORMAVEN_CONVERT_FIELD
    }
    request_record(const request_record&) = delete;
    request_record& operator=(const request_record&) = delete;

    const tormaven_generation_request& get() const { return record_; }

    // Every field that asks for something must be one the loaded backend
    // reads: with generate_with, a field within its request record; without
    // it, a field the plain functions carry.
    void require_backend_support() const {
#define TORMAVEN_CHECK_FIELD(name, type, feature)                         \
    require_field(feature, is_set(record_.name),                          \
                  offsetof(tormaven_generation_request, name) + sizeof(record_.name));
        TORMAVEN_GENERATION_FIELDS(TORMAVEN_CHECK_FIELD)
#undef TORMAVEN_CHECK_FIELD
    }

    // Speculative decoding needs the backend's draft_check, which also
    // refuses a draft model of another vocabulary, with the reason, before
    // anything is generated.
    void check_draft(void* context) const {
        if (record_.draft_model == NULL && !record_.draft_ngram) return;
        require_extension(tormaven_ext.draft_check, "speculative decoding (draft)");
        if (record_.draft_model == NULL) return;
        const char* err = NULL;
        tormaven_error_code code = tormaven_ext.draft_check(context, record_.draft_model, &err);
        check_classed_result(code, err);
    }

    // The seven settings and the flag, as the plain functions take them.
    parallel_settings plain_settings() const {
        parallel_settings s;
        memset(&s, 0, sizeof s);
        s.setting1 = record_.max_tokens;
        s.setting2 = record_.top_k;
        s.setting3 = record_.top_p;
        s.setting4 = record_.temperature;
        s.setting5 = record_.repeat_last_n;
        s.setting6 = record_.repeat_penalty;
        s.setting7 = record_.seed;
        s.parallel = record_.parallel;
        return s;
    }

    // After the backend has returned: a jump out of the piece callback
    // travels on.
    void resume_jump() { pieces_.resume_jump(); }

  private:
    // The list's element `name` (Rcpp's error when it has none).
    SEXP field(const char* name) { return fields_[name]; }

    void convert(SEXP value, int32_t& out) { out = as_single_integer(value); }
    void convert(SEXP value, float& out) { out = as_single_float(value); }
    void convert(SEXP value, bool& out) { out = as_single_logical(value); }
    void convert(SEXP value, tormaven_strings& out) {
        string_vectors_.emplace_back(value);
        const std::vector<const char*>& items =
            string_pointers_.emplace_back(prompt_pointers(string_vectors_.back()));
        out.items = items.empty() ? NULL : items.data();
        out.count = items.size();
    }
    void convert(SEXP value, const char*& out) {
        if (Rf_isNull(value)) return;
        out = texts_.emplace_back(as_single_string(value)).c_str();
    }
    // A model handle (a live one: the entry tests), or NULL for none. The
    // list keeps the handle, and so the model, alive for the call.
    void convert(SEXP value, void*& out) {
        if (!Rf_isNull(value)) out = loaded_model(value);
    }
    void convert(SEXP value, tormaven_images& out) {
        if (Rf_isNull(value)) return;
        out = images_.emplace_back(value).get();
    }
    // Counts: a vector of whole numbers, none negative or NA.
    void convert(SEXP value, tormaven_sizes& out) {
        Rcpp::IntegerVector counts(value);
        std::vector<size_t>& items = sizes_.emplace_back((size_t)counts.size());
        for (R_xlen_t i = 0; i < counts.size(); i++) {
            if (counts[i] == NA_INTEGER || counts[i] < 0) throw error("image counts must be whole numbers of 0 or more");
            items[(size_t)i] = (size_t)counts[i];
        }
        out.items = items.empty() ? NULL : items.data();
        out.count = items.size();
    }
    void convert(SEXP value, tormaven_piece_callback& out) {
        piece_guard* guard = pieces_.attach(value, with_index_);
        if (guard != NULL) out = tormaven_piece_callback{&piece_to_r, guard};
    }

    static bool is_set(int32_t v) { return v != 0; }
    static bool is_set(float v) { return v != 0; }
    static bool is_set(bool v) { return v; }
    static bool is_set(const tormaven_strings& v) { return v.count > 0; }
    static bool is_set(const char* v) { return v != NULL && v[0] != '\0'; }
    static bool is_set(const void* v) { return v != NULL; }
    static bool is_set(const tormaven_piece_callback& v) { return v.fn != NULL; }
    static bool is_set(const tormaven_images& v) { return v.count > 0; }
    static bool is_set(const tormaven_sizes& v) { return v.count > 0; }

    static void require_field(const char* feature, bool set, size_t end) {
        if (feature == NULL || !set) return;
        if (!tormaven_caps.generation) missing_extension(feature);
        if (end > tormaven_caps.request_size) {
            throw error(std::string("The loaded backend is too old for ") + feature +
                        ": install a newer one (install_tormaven())");
        }
    }

    // The list stays protected for the record's life: the callback lives in
    // it (a value that was not a list is converted by Rcpp into a new one).
    Rcpp::List fields_;
    tormaven_generation_request record_;
    bool with_index_;
    // What the record points into (a deque never moves what it holds).
    std::deque<Rcpp::CharacterVector> string_vectors_;
    std::deque<std::vector<const char*>> string_pointers_;
    std::deque<std::string> texts_;
    std::deque<image_list> images_;
    std::deque<std::vector<size_t>> sizes_;
    piece_scope pieces_;
};

// The prompts of one call: texts (pointers into R's strings, which stay
// protected as routine arguments) or one prompt of ids.
struct prompt_list {
    std::vector<const char*> texts;
    std::vector<int32_t> ids;
    bool from_ids = false;
    size_t size() const { return from_ids ? 1 : texts.size(); }
};

// Through the extension: one prompt record per prompt, one result record
// each.
SEXP run_generate_with(void* context, const prompt_list& prompts, request_record& request) {
    std::vector<tormaven_prompt> records(prompts.size());
    for (size_t i = 0; i < records.size(); i++) {
        tormaven_prompt& p = records[i];
        p.size = sizeof p;
        if (prompts.from_ids) {
            p.ids = prompts.ids.empty() ? NULL : prompts.ids.data();
            p.n_ids = prompts.ids.size();
        } else {
            p.text = prompts.texts[i];
        }
    }
    result_records results(records.size());
    const int32_t n = (int32_t)records.size();
    const char* err = NULL;
    generating_context busy(context);
    tormaven_error_code code = backend_call([&]() {
        return tormaven_ext.generate_with(context, n > 0 ? records.data() : NULL, n,
                                          &request.get(), results.data(), &err);
    });
    request.resume_jump();
    check_classed_result(code, err);
    return results_to_r(results);
}

// Through the plain functions: ids to generate, texts to generate_parallel.
SEXP run_plain(void* context, const prompt_list& prompts, const request_record& request) {
    if (prompts.from_ids) {
        return texts_to_r(plain_generate(context, prompts.ids, request.plain_settings()));
    }
    return texts_to_r(plain_generate_parallel(context, prompts.texts, request.plain_settings()));
}

SEXP run_generation(void* context, const prompt_list& prompts, request_record& request) {
    request.require_backend_support();
    request.check_draft(context);
    if (tormaven_caps.generation) return run_generate_with(context, prompts, request);
    return run_plain(context, prompts, request);
}

}  // namespace

extern "C" {

// One prompt: a string, or token ids.
SEXP r_generate_with(SEXP context_handle, SEXP prompt, SEXP request) {
    TORMAVEN_ENTRY_BEGIN
    void* context = loaded_context(context_handle);
    prompt_list prompts;
    if (TYPEOF(prompt) == STRSXP && XLENGTH(prompt) == 1) {
        // The plain function generate takes ids only.
        if (!tormaven_caps.generation) missing_extension("text prompts in generate()");
        prompts.texts.push_back(CHAR(STRING_ELT(prompt, 0)));
    } else {
        prompts.ids = as_id_array(prompt);
        prompts.from_ids = true;
    }
    request_record record(request, false);
    return run_generation(context, prompts, record);
    TORMAVEN_ENTRY_END
}

// Several text prompts; the piece callback also gets the prompt's index.
SEXP r_generate_parallel_with(SEXP context_handle, SEXP prompts, SEXP request) {
    TORMAVEN_ENTRY_BEGIN
    void* context = loaded_context(context_handle);
    Rcpp::CharacterVector texts(prompts);
    prompt_list list;
    list.texts = prompt_pointers(texts);
    request_record record(request, true);
    return run_generation(context, list, record);
    TORMAVEN_ENTRY_END
}

// The request R hands these routines, every field at its off value: the
// names and types of TORMAVEN_GENERATION_FIELDS.
SEXP r_tormaven_generation_request(void) {
    TORMAVEN_ENTRY_BEGIN
    return protect_r([]() {
        struct off {
            static SEXP value(int32_t*) { return Rf_ScalarInteger(0); }
            static SEXP value(float*) { return Rf_ScalarReal(0); }
            static SEXP value(bool*) { return Rf_ScalarLogical(FALSE); }
            static SEXP value(tormaven_strings*) { return Rf_allocVector(STRSXP, 0); }
            static SEXP value(const char**) { return R_NilValue; }
            static SEXP value(void**) { return R_NilValue; }
            static SEXP value(tormaven_piece_callback*) { return R_NilValue; }
            static SEXP value(tormaven_images*) { return R_NilValue; }
            static SEXP value(tormaven_sizes*) { return Rf_allocVector(INTSXP, 0); }
        };
        const char* names[] = {
#define TORMAVEN_FIELD_NAME(name, type, feature) #name,
            TORMAVEN_GENERATION_FIELDS(TORMAVEN_FIELD_NAME)
#undef TORMAVEN_FIELD_NAME
        };
        const int n = (int)(sizeof(names) / sizeof(names[0]));
        SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
        SEXP out_names = Rf_allocVector(STRSXP, n);
        Rf_setAttrib(out, R_NamesSymbol, out_names);
        int k = 0;
#define TORMAVEN_FIELD_OFF(name, type, feature) \
    SET_VECTOR_ELT(out, k++, off::value(static_cast<type*>(NULL)));
        TORMAVEN_GENERATION_FIELDS(TORMAVEN_FIELD_OFF)
#undef TORMAVEN_FIELD_OFF
        for (int i = 0; i < n; i++) SET_STRING_ELT(out_names, i, Rf_mkChar(names[i]));
        UNPROTECT(1);
        return out;
    });
    TORMAVEN_ENTRY_END
}

}  // extern "C"
