/*
 * The fake backend's generation extension (generate_with,
 * free_generation_result, generation_record_sizes), so that the package's
 * request, callback and result-record code is tested without an engine.
 * Included by fake_backend.c, whose state, scripts and call log it uses.
 *
 * generate_with logs the prompts and every field of the request, then per
 * prompt hands its pieces to the callback (if any) and fills its result
 * record. Script fields (fake_script("generate_with", ...)):
 *   code, err    the result code and message (nothing filled on failure)
 *   pieces       the pieces of every prompt's text (default: a text prompt
 *                gives "out:" and the prompt, ids give "gene" and "rated")
 *   reason       the stop reason when the callback did not stop it
 *                (default 2, max_tokens)
 *   grammar_complete  with a grammar (default 1)
 *   null_text    the 1-based prompt whose record gets no text
 *   fail_text    a call with a prompt of this text fails (code 4 and the
 *                message "prompt failed: <text>"), like a backend refusing
 *                one prompt
 * With logprobs k > 0 each piece is a token: id i (1-based piece number),
 * log-probability -i, and k alternatives with ids 100 * i + j.
 * fake_script("generation_record_sizes", request = , prompt = , result = )
 * makes the backend report smaller records (read when the backend loads).
 */

static int32_t fake_generate_with(void* context, const tormaven_prompt* prompts, int32_t count,
                                  const tormaven_generation_request* request,
                                  tormaven_generation_result* results, const char** err);
static void fake_free_generation_result(tormaven_generation_result* result);
static void fake_generation_record_sizes(uint64_t* request_size, uint64_t* prompt_size,
                                         uint64_t* result_size);

/* The request's fields as the log shows them, by their C type. */
static SEXP field_value(int32_t v) { return Rf_ScalarInteger(v); }
static SEXP field_value_float(float v) { return Rf_ScalarReal(v); }
static SEXP field_value_bool(bool v) { return Rf_ScalarLogical(v); }
static SEXP field_value_strings(tormaven_strings v) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)v.count));
    for (size_t i = 0; i < v.count; i++) SET_STRING_ELT(out, (R_xlen_t)i, Rf_mkChar(v.items[i]));
    UNPROTECT(1);
    return out;
}
static SEXP field_value_callback(tormaven_piece_callback v) { return Rf_ScalarLogical(v.fn != NULL); }
static SEXP field_value_text(const char* v) { return text_or_null(v); }
/* A handle (the draft model): whether one was given. */
static SEXP field_value_handle(void* v) { return Rf_ScalarLogical(v != NULL); }
/* Images: NULL for none, else a list of the bytes, with the attribute
 * "size" (width, height) on pixel images. */
static SEXP field_value_images(tormaven_images v) {
    if (v.count == 0) return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, (R_xlen_t)v.count));
    for (size_t i = 0; i < v.count; i++) {
        SEXP raw = Rf_allocVector(RAWSXP, (R_xlen_t)v.items[i].size);
        SET_VECTOR_ELT(out, (R_xlen_t)i, raw);
        if (v.items[i].size > 0) memcpy(RAW(raw), v.items[i].data, v.items[i].size);
        if (v.items[i].width > 0) {
            SEXP wh = PROTECT(Rf_allocVector(INTSXP, 2));
            INTEGER(wh)[0] = (int)v.items[i].width;
            INTEGER(wh)[1] = (int)v.items[i].height;
            Rf_setAttrib(raw, Rf_install("size"), wh);
            UNPROTECT(1);
        }
    }
    UNPROTECT(1);
    return out;
}
/* Counts: an integer vector. */
static SEXP field_value_sizes(tormaven_sizes v) {
    SEXP out = Rf_allocVector(INTSXP, (R_xlen_t)v.count);
    for (size_t i = 0; i < v.count; i++) INTEGER(out)[i] = (int)v.items[i];
    return out;
}
#define FAKE_FIELD_VALUE(x)                              \
    _Generic((x), int32_t: field_value,                  \
             float: field_value_float,                   \
             bool: field_value_bool,                     \
             tormaven_strings: field_value_strings,      \
             tormaven_piece_callback: field_value_callback, \
             const char*: field_value_text,              \
             void*: field_value_handle,                  \
             tormaven_images: field_value_images,        \
             tormaven_sizes: field_value_sizes)(x)

static const char* request_field_names[] = {
#define FAKE_FIELD_NAME(name, type, feature) #name,
    TORMAVEN_GENERATION_FIELDS(FAKE_FIELD_NAME)
#undef FAKE_FIELD_NAME
};
enum { N_REQUEST_FIELDS = sizeof(request_field_names) / sizeof(request_field_names[0]) };

static SEXP request_value(const tormaven_generation_request* r) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, N_REQUEST_FIELDS + 1));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, N_REQUEST_FIELDS + 1));
    int k = 0;
#define FAKE_FIELD_PUT(name, type, feature)              \
    SET_STRING_ELT(names, k, Rf_mkChar(#name));          \
    SET_VECTOR_ELT(out, k++, FAKE_FIELD_VALUE(r->name));
    TORMAVEN_GENERATION_FIELDS(FAKE_FIELD_PUT)
#undef FAKE_FIELD_PUT
    SET_STRING_ELT(names, k, Rf_mkChar("size"));
    SET_VECTOR_ELT(out, k, Rf_ScalarReal((double)r->size));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

/* The prompt records: texts (NA for an ids prompt) and ids (NULL for a text
 * prompt), with the records' size. */
static SEXP prompts_value(const tormaven_prompt* prompts, int32_t count) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP texts = PROTECT(Rf_allocVector(STRSXP, count));
    SEXP ids = PROTECT(Rf_allocVector(VECSXP, count));
    for (int32_t i = 0; i < count; i++) {
        SET_STRING_ELT(texts, i, prompts[i].text ? Rf_mkChar(prompts[i].text) : NA_STRING);
        SET_VECTOR_ELT(ids, i, prompts[i].text ? R_NilValue : ids_value(prompts[i].ids, prompts[i].n_ids));
    }
    SET_VECTOR_ELT(out, 0, texts);
    SET_VECTOR_ELT(out, 1, ids);
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(count > 0 ? (double)prompts[0].size : 0));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("texts"));
    SET_STRING_ELT(names, 1, Rf_mkChar("ids"));
    SET_STRING_ELT(names, 2, Rf_mkChar("size"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(4);
    return out;
}

/* The pieces of prompt p: the scripted ones, else the defaults. */
static SEXP prompt_pieces(const tormaven_prompt* p) {
    SEXP scripted = field(SLOT_generate_with, "pieces");
    if (scripted != NULL && scripted != R_NilValue) return scripted;
    SEXP out = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(out, 0, Rf_mkChar(p->text ? "out:" : "gene"));
    SET_STRING_ELT(out, 1, Rf_mkChar(p->text ? p->text : "rated"));
    UNPROTECT(1);
    return out;
}

/* Fills result r for prompt p: its pieces, through the callback if there
 * is one, make its text. */
static void fake_generate_one(const tormaven_prompt* p, int32_t index,
                              const tormaven_generation_request* request,
                              tormaven_generation_result* r) {
    int slot = SLOT_generate_with;
    SEXP pieces = PROTECT(prompt_pieces(p));
    R_xlen_t n = XLENGTH(pieces), used = 0;
    size_t length = 0;
    int stopped = 0;
    for (; used < n && !stopped; used++) {
        const char* piece = CHAR(STRING_ELT(pieces, used));
        length += strlen(piece);
        if (request->callback.fn != NULL &&
            request->callback.fn(request->callback.data, index, piece, strlen(piece)) != 0)
            stopped = 1;
    }
    if (int_field(slot, "null_text", 0) != index + 1) {
        char* text = (char*)malloc(length + 1);
        text[0] = '\0';
        for (R_xlen_t i = 0; i < used; i++) strcat(text, CHAR(STRING_ELT(pieces, i)));
        r->text = (char*)track(text);
    }
    r->stop_reason = stopped ? TORMAVEN_STOP_CALLBACK : int_field(slot, "reason", TORMAVEN_STOP_MAX_TOKENS);
    r->n_prompt_tokens = (int32_t)(p->text ? strlen(p->text) : p->n_ids);
    r->n_generated_tokens = (int32_t)used;
    r->grammar_complete = request->grammar != NULL && request->grammar[0] != '\0'
                              ? int_field(slot, "grammar_complete", 1)
                              : -1;
    int32_t k = request->logprobs;
    if (k > 0 && used > 0) {
        size_t entries = (size_t)used * (size_t)(1 + k);
        r->n_logprobs = (int32_t)used;
        r->n_top = k;
        r->logprob_ids = (int32_t*)track(malloc(entries * sizeof(int32_t)));
        r->logprobs = (float*)track(malloc(entries * sizeof(float)));
        r->logprob_texts = (char**)track(malloc(entries * sizeof(char*)));
        for (R_xlen_t i = 0; i < used; i++) {
            for (int32_t j = 0; j <= k; j++) {
                size_t e = (size_t)i * (size_t)(1 + k) + (size_t)j;
                r->logprob_ids[e] = j == 0 ? (int32_t)(i + 1) : (int32_t)(100 * (i + 1) + j);
                r->logprobs[e] = (float)-(i + 1) - (float)j;
                r->logprob_texts[e] = tracked_strdup(j == 0 ? CHAR(STRING_ELT(pieces, i)) : "alt");
            }
        }
    }
    UNPROTECT(1);
}

static int32_t fake_generate_with(void* context, const tormaven_prompt* prompts, int32_t count,
                                  const tormaven_generation_request* request,
                                  tormaven_generation_result* results, const char** err) {
    int slot = SLOT_generate_with;
    /* The record is complete before any callback runs: R code in a callback
     * may call the fake again. */
    RECORD(slot, 5);
    put(rec, "context", pointer_text(context));
    put(rec, "count", Rf_ScalarInteger(count));
    put(rec, "prompts", prompts_value(prompts, count));
    put(rec, "request", request_value(request));
    put(rec, "result_size", Rf_ScalarReal(count > 0 ? (double)results[0].size : 0));
    END_RECORD();
    jump_if_scripted(slot);
    if (!succeeded(slot)) return scripted_code(slot, err);
    const char* fail_text = string_field(slot, "fail_text", NULL);
    for (int32_t i = 0; fail_text != NULL && i < count; i++) {
        const tormaven_prompt* p =
            (const tormaven_prompt*)((const char*)prompts + (size_t)i * prompts[0].size);
        if (p->text != NULL && strcmp(p->text, fail_text) == 0) {
            static char message[256];
            snprintf(message, sizeof message, "prompt failed: %s", fail_text);
            *err = message;
            return TORMAVEN_ERROR_CONTEXT;
        }
    }
    /* Both arrays are stepped by the size of their first record. */
    for (int32_t i = 0; i < count; i++) {
        const tormaven_prompt* p =
            (const tormaven_prompt*)((const char*)prompts + (size_t)i * prompts[0].size);
        tormaven_generation_result* r =
            (tormaven_generation_result*)((char*)results + (size_t)i * results[0].size);
        fake_generate_one(p, i, request, r);
    }
    return scripted_code(slot, err);
}

static void fake_free_generation_result(tormaven_generation_result* result) {
    RECORD(SLOT_free_generation_result, 2);
    put(rec, "text", pointer_text(result->text));
    int known = result->text == NULL || untrack(result->text) || quiet;
    put(rec, "known", Rf_ScalarLogical(known));
    END_RECORD();
    if (result->text != NULL && known) free(result->text);
    result->text = NULL;
    if (result->logprob_texts != NULL) {
        size_t entries = (size_t)result->n_logprobs * (size_t)(1 + result->n_top);
        for (size_t i = 0; i < entries; i++) {
            if (untrack(result->logprob_texts[i]) || quiet) free(result->logprob_texts[i]);
        }
    }
    void* arrays[] = {result->logprob_texts, result->logprob_ids, result->logprobs};
    for (int i = 0; i < 3; i++) {
        if (arrays[i] != NULL && (untrack(arrays[i]) || quiet)) free(arrays[i]);
    }
    result->logprob_texts = NULL;
    result->logprob_ids = NULL;
    result->logprobs = NULL;
    result->n_logprobs = 0;
    result->n_top = 0;
}

static void fake_generation_record_sizes(uint64_t* request_size, uint64_t* prompt_size,
                                         uint64_t* result_size) {
    int slot = SLOT_generation_record_sizes;
    if (request_size)
        *request_size = (uint64_t)double_field(slot, "request", sizeof(tormaven_generation_request));
    if (prompt_size) *prompt_size = (uint64_t)double_field(slot, "prompt", sizeof(tormaven_prompt));
    if (result_size)
        *result_size = (uint64_t)double_field(slot, "result", sizeof(tormaven_generation_result));
}
