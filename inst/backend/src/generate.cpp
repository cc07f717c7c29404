// Text generation: one prompt at a time, and several prompts decoded
// together in one batch per step. The plain functions take the seven
// settings; the extensions (generate_ex, generate_parallel_ex) take the
// options record, which adds stop strings, a callback for each new piece of
// text, and reports why each generation stopped and how many tokens it used.
//
// The work is split over generate_sample.cpp, generate_cache.cpp and
// generate_run.cpp (see generate.hpp); this file holds the exported
// functions and the extension records.
#include "generate.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

using namespace tmb;

namespace {

// ------------------------------------------------- the extension records

// True when the record, of the size its caller declared, holds `field`.
#define TM_HAS_FIELD(record, type, field) \
    ((record)->size >= offsetof(type, field) + sizeof((record)->field))

// Reads an options record of whatever size the caller's header gave it:
// fields beyond that size count as zero.
int32_t read_options(const tormaven_generate_options* given, Settings& st, Output& out,
                     tormaven_generate_options& o, const char** err) {
    if (!given) return fail(err, ERR_ARGUMENT, "options is NULL");
    std::memset(&o, 0, sizeof o);
    std::memcpy(&o, given, std::min<uint64_t>(given->size, sizeof o));
    if (!TM_HAS_FIELD(&o, tormaven_generate_options, seed))
        return fail(err, ERR_ARGUMENT, "the options record is too small");
    st = Settings{o.max_tokens,    o.top_k,          o.top_p, o.temperature,
                  o.repeat_last_n, o.repeat_penalty, o.seed};
    int32_t rc = check_settings(st, err);
    if (rc != OK) return rc;
    if (o.n_stop > 0 && !o.stop) return fail(err, ERR_ARGUMENT, "stop is NULL");
    for (size_t i = 0; i < o.n_stop; ++i) {
        if (!o.stop[i]) return fail(err, ERR_ARGUMENT, "stop string " + std::to_string(i + 1) + " is NULL");
        out.stop.emplace_back(o.stop[i]);
    }
    out.on_piece = o.on_piece;
    out.on_piece_data = o.on_piece_data;
    out.grammar = o.grammar;
    if (o.logprobs < 0) return fail(err, ERR_ARGUMENT, "logprobs is negative");
    out.logprobs = o.logprobs;
    return OK;
}

// The context a generation runs in; fails when the handle is not one or
// its model's mapped file has changed since it was loaded.
int32_t open_context(void* context, Context*& c, const char** err) {
    c = as_context(context);
    if (!c) return fail(err, ERR_ARGUMENT, "context handle is NULL or invalid");
    if (std::string why; !model_usable(c->owner, why)) return fail(err, ERR_MODEL, why);
    return OK;
}

void clear_result(tormaven_generate_result* r) {
    using R = tormaven_generate_result;
    if (TM_HAS_FIELD(r, R, text)) r->text = nullptr;
    if (TM_HAS_FIELD(r, R, stop_reason)) r->stop_reason = 0;
    if (TM_HAS_FIELD(r, R, n_prompt_tokens)) r->n_prompt_tokens = 0;
    if (TM_HAS_FIELD(r, R, n_generated_tokens)) r->n_generated_tokens = 0;
    if (TM_HAS_FIELD(r, R, grammar_complete)) r->grammar_complete = -1;
    if (TM_HAS_FIELD(r, R, logprob_texts)) {
        r->n_logprobs = 0;
        r->n_top = 0;
        r->logprob_ids = nullptr;
        r->logprobs = nullptr;
        r->logprob_texts = nullptr;
    }
}

// A token's piece as valid UTF-8: the bytes of a character it carries only
// part of become U+FFFD.
std::string piece_text(const Model* m, llama_token t) {
    std::string bytes, text;
    append_piece(m, t, bytes);
    append_valid_utf8(bytes, text);
    if (!bytes.empty()) text += "\xEF\xBF\xBD";
    return text;
}

// The pieces of `ids` as malloc'd strings; false when out of memory.
bool hand_out_pieces(const Model* m, const std::vector<int32_t>& ids, char*** out) {
    *out = nullptr;
    if (ids.empty()) return true;
    auto** texts = static_cast<char**>(std::calloc(ids.size(), sizeof(char*)));
    if (!texts) return false;
    for (size_t i = 0; i < ids.size(); ++i) {
        texts[i] = dup_string(piece_text(m, ids[i]));
        if (!texts[i]) {
            for (size_t j = 0; j < i; ++j) std::free(texts[j]);
            std::free(texts);
            return false;
        }
    }
    *out = texts;
    return true;
}

// A malloc'd copy of v (nullptr for an empty v); false when out of memory.
template <typename T>
bool hand_out_array(const std::vector<T>& v, T** out) {
    *out = nullptr;
    if (v.empty()) return true;
    *out = static_cast<T*>(std::malloc(v.size() * sizeof(T)));
    if (!*out) return false;
    std::memcpy(*out, v.data(), v.size() * sizeof(T));
    return true;
}

int32_t check_result_record(const tormaven_generate_result* r, const std::string& what,
                            const char** err) {
    if (!r) return fail(err, ERR_ARGUMENT, what + " is NULL");
    if (!TM_HAS_FIELD(r, tormaven_generate_result, text))
        return fail(err, ERR_ARGUMENT, what + " is too small");
    return OK;
}

int32_t fill_result(tormaven_generate_result* r, const Model* m, const Seq& s, const Output& out,
                    const char** err) {
    using R = tormaven_generate_result;
    int32_t rc = hand_out_string(s.text, &r->text, err);
    if (rc != OK) return rc;
    if (TM_HAS_FIELD(r, R, stop_reason)) r->stop_reason = s.reason;
    if (TM_HAS_FIELD(r, R, n_prompt_tokens)) r->n_prompt_tokens = static_cast<int32_t>(s.prompt.size());
    if (TM_HAS_FIELD(r, R, n_generated_tokens)) r->n_generated_tokens = s.n_gen;
    if (TM_HAS_FIELD(r, R, grammar_complete)) r->grammar_complete = grammar_complete(m, s);
    if (TM_HAS_FIELD(r, R, logprob_texts) && out.logprobs > 0) {
        r->n_logprobs = s.n_lp;
        r->n_top = std::min(out.logprobs, m->n_vocab);
        if (!hand_out_array(s.lp_ids, &r->logprob_ids) || !hand_out_array(s.lp_values, &r->logprobs) ||
            !hand_out_pieces(m, s.lp_ids, &r->logprob_texts)) {
            tormaven_free_generate_result(r);
            return fail(err, ERR_MEMORY, "out of memory");
        }
    }
    return OK;
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_generate(void* context, const int32_t* ids, size_t count,
                                      int32_t max_tokens, int32_t top_k, float top_p,
                                      float temperature, int32_t repeat_last_n,
                                      float repeat_penalty, int32_t seed, char** text_out,
                                      const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    if (!text_out) return fail(err, ERR_ARGUMENT, "text_out is NULL");
    *text_out = nullptr;
    Context* c = nullptr;
    if (int32_t rc = open_context(context, c, err); rc != OK) return rc;
    Settings st{max_tokens, top_k, top_p, temperature, repeat_last_n, repeat_penalty, seed};
    int32_t rc = check_settings(st, err);
    if (rc != OK) return rc;
    std::vector<Seq> seqs(1);
    rc = prepare_ids(c, ids, count, st, seqs[0], err);
    if (rc != OK) return rc;
    rc = run_all(c, seqs, st, Output(), false, err);
    if (rc != OK) return rc;
    if (any_interrupted(seqs)) return interrupted(err);
    return hand_out_string(seqs[0].text, text_out, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_generate_parallel(void* context, const char** prompts, int32_t count,
                                               const parallel_settings* settings, char*** texts_out,
                                               const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    if (!texts_out) return fail(err, ERR_ARGUMENT, "texts_out is NULL");
    *texts_out = nullptr;
    Context* c = nullptr;
    if (int32_t rc = open_context(context, c, err); rc != OK) return rc;
    if (!settings) return fail(err, ERR_ARGUMENT, "settings is NULL");
    if (count < 0) return fail(err, ERR_ARGUMENT, "count is negative");
    if (count == 0) return OK;
    if (!prompts) return fail(err, ERR_ARGUMENT, "prompts is NULL");
    Settings st{settings->setting1, settings->setting2, settings->setting3, settings->setting4,
                settings->setting5, settings->setting6, settings->setting7};
    int32_t rc = check_settings(st, err);
    if (rc != OK) return rc;

    std::vector<Seq> seqs(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        rc = prepare_text(c, prompts[i], true, st, "prompt " + std::to_string(i + 1),
                          seqs[static_cast<size_t>(i)], err);
        if (rc != OK) return rc;
    }
    rc = run_all(c, seqs, st, Output(), settings->parallel, err);
    if (rc != OK) return rc;
    if (any_interrupted(seqs)) return interrupted(err);

    auto** texts = static_cast<char**>(std::calloc(static_cast<size_t>(count), sizeof(char*)));
    if (!texts) return fail(err, ERR_MEMORY, "out of memory");
    for (int32_t i = 0; i < count; ++i) {
        texts[i] = dup_string(seqs[static_cast<size_t>(i)].text);
        if (!texts[i]) {
            tormaven_free_string_array(texts, count);
            return fail(err, ERR_MEMORY, "out of memory");
        }
    }
    *texts_out = texts;
    return OK;
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_generate_ex(void* context, const int32_t* ids, size_t count,
                                         const char* text, const tormaven_generate_options* options,
                                         tormaven_generate_result* result, const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    int32_t rc = check_result_record(result, "result", err);
    if (rc != OK) return rc;
    clear_result(result);
    Context* c = nullptr;
    rc = open_context(context, c, err);
    if (rc != OK) return rc;
    Settings st;
    Output out;
    tormaven_generate_options o;
    rc = read_options(options, st, out, o, err);
    if (rc != OK) return rc;
    std::vector<Seq> seqs(1);
    rc = text ? prepare_text(c, text, o.parse_special, st, "the prompt", seqs[0], err)
              : prepare_ids(c, ids, count, st, seqs[0], err);
    if (rc != OK) return rc;
    rc = attach_grammar(c, out, seqs, err);
    if (rc != OK) return rc;
    rc = run_all(c, seqs, st, out, false, err);
    if (rc != OK) return rc;
    return fill_result(result, c->owner, seqs[0], out, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_generate_parallel_ex(void* context, const char* const* prompts,
                                                  int32_t count,
                                                  const tormaven_generate_options* options,
                                                  tormaven_generate_result* results,
                                                  const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    if (count < 0) return fail(err, ERR_ARGUMENT, "count is negative");
    if (count > 0 && (!prompts || !results))
        return fail(err, ERR_ARGUMENT, "prompts or results is NULL");
    // The records lie the caller's record size apart, which may differ from
    // this backend's own.
    const uint64_t stride = count > 0 ? results[0].size : 0;
    const auto result_at = [results, stride](int32_t i) {
        return reinterpret_cast<tormaven_generate_result*>(reinterpret_cast<char*>(results) +
                                                           static_cast<size_t>(i) * stride);
    };
    if (count > 0 && stride % alignof(tormaven_generate_result) != 0)
        return fail(err, ERR_ARGUMENT, "the result records' size is not a multiple of " +
                                           std::to_string(alignof(tormaven_generate_result)));
    for (int32_t i = 0; i < count; ++i) {
        const std::string what = "result " + std::to_string(i + 1);
        int32_t rc = check_result_record(result_at(i), what, err);
        if (rc != OK) return rc;
        if (result_at(i)->size != stride)
            return fail(err, ERR_ARGUMENT, what + " is not the size of result 1");
        clear_result(result_at(i));
    }
    Context* c = nullptr;
    if (int32_t rc = open_context(context, c, err); rc != OK) return rc;
    Settings st;
    Output out;
    tormaven_generate_options o;
    int32_t rc = read_options(options, st, out, o, err);
    if (rc != OK) return rc;
    std::vector<Seq> seqs(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        Seq& s = seqs[static_cast<size_t>(i)];
        s.index = i;
        rc = prepare_text(c, prompts[i], o.parse_special, st, "prompt " + std::to_string(i + 1), s, err);
        if (rc != OK) return rc;
    }
    rc = attach_grammar(c, out, seqs, err);
    if (rc != OK) return rc;
    rc = run_all(c, seqs, st, out, o.parallel, err);
    if (rc != OK) return rc;
    for (int32_t i = 0; i < count; ++i) {
        rc = fill_result(result_at(i), c->owner, seqs[static_cast<size_t>(i)], out, err);
        if (rc != OK) {
            for (int32_t j = 0; j < i; ++j) tormaven_free_generate_result(result_at(j));
            return rc;
        }
    }
    return OK;
    TM_GUARD_END(err)
}

void tormaven_free_generate_result(tormaven_generate_result* result) {
    if (!result || !TM_HAS_FIELD(result, tormaven_generate_result, text)) return;
    std::free(result->text);
    result->text = nullptr;
    if (!TM_HAS_FIELD(result, tormaven_generate_result, logprob_texts)) return;
    if (result->logprob_texts) {
        const size_t n = static_cast<size_t>(result->n_logprobs) * (1 + static_cast<size_t>(result->n_top));
        for (size_t i = 0; i < n; ++i) std::free(result->logprob_texts[i]);
    }
    std::free(result->logprob_texts);
    std::free(result->logprob_ids);
    std::free(result->logprobs);
    result->logprob_texts = nullptr;
    result->logprob_ids = nullptr;
    result->logprobs = nullptr;
    result->n_logprobs = 0;
    result->n_top = 0;
}

void tormaven_generate_record_sizes(uint64_t* options_size, uint64_t* result_size) {
    if (options_size) *options_size = sizeof(tormaven_generate_options);
    if (result_size) *result_size = sizeof(tormaven_generate_result);
}

}  // extern "C"
