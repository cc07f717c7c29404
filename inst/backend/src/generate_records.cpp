// The extension generate_with: the request, prompt and result records of
// whatever size the caller's header gave them, read into the one Task and
// prompt list the core runs (generate.cpp), and the results filled from the
// finished sequences.
#include "generate.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

using namespace tmb;

namespace {

// True when the record, of the size its caller declared, holds `field`.
#define TM_HAS_FIELD(record, type, field) \
    ((record)->size >= offsetof(type, field) + sizeof((record)->field))

// The record as this header declares it, from one of the caller's size:
// fields beyond that size read as zero (off).
template <typename R>
R whole_record(const R* given) {
    R r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(&r, given, std::min<uint64_t>(given->size, sizeof r));
    return r;
}

// The request read once into the task.
int32_t read_request(const tormaven_generation_request* given, Task& t, const char** err) {
    if (!given) return fail(err, ERR_ARGUMENT, "request is NULL");
    if (!TM_HAS_FIELD(given, tormaven_generation_request, seed))
        return fail(err, ERR_ARGUMENT, "the request record is too small");
    t.request = whole_record(given);
    const tormaven_generation_request& r = t.request;
    if (r.stop.count > 0 && !r.stop.items) return fail(err, ERR_ARGUMENT, "stop is NULL");
    for (size_t i = 0; i < r.stop.count; ++i) {
        if (!r.stop.items[i])
            return fail(err, ERR_ARGUMENT, "stop string " + std::to_string(i + 1) + " is NULL");
        t.stop.emplace_back(r.stop.items[i]);
    }
    if (r.logprobs < 0) return fail(err, ERR_ARGUMENT, "logprobs is negative");
    if (r.draft_model) {
        t.draft = as_model(r.draft_model);
        if (!t.draft) return fail(err, ERR_ARGUMENT, "draft_model handle is invalid");
        if (r.draft_ngram) return fail(err, ERR_ARGUMENT, "draft_model and draft_ngram are both set");
    }
    if (r.draft_max < 0) return fail(err, ERR_ARGUMENT, "draft_max is negative");
    if (r.images.count > 0 && !r.images.items) return fail(err, ERR_ARGUMENT, "images: items is NULL");
    if (r.image_counts.count > 0 && !r.image_counts.items)
        return fail(err, ERR_ARGUMENT, "image_counts: items is NULL");
    return OK;
}

// An array of caller's records of type R: `count` of them, stepped by the
// size of the first, each of that size and holding at least `least` bytes.
template <typename R>
struct RecordArray {
    R* first;
    uint64_t stride;
    R* at(int32_t i) const {
        return reinterpret_cast<R*>(reinterpret_cast<char*>(first) + static_cast<size_t>(i) * stride);
    }
    int32_t check(int32_t count, size_t least, const char* what, const char** err) const {
        if (count > 1 && stride % alignof(R) != 0)
            return fail(err, ERR_ARGUMENT, std::string("the ") + what + " records' size is not a multiple of " +
                                               std::to_string(alignof(R)));
        for (int32_t i = 0; i < count; ++i) {
            const std::string name = std::string(what) + " " + std::to_string(i + 1);
            if (at(i)->size < least) return fail(err, ERR_ARGUMENT, name + " is too small");
            if (at(i)->size != stride)
                return fail(err, ERR_ARGUMENT, name + " is not the size of " + what + " 1");
        }
        return OK;
    }
};

template <typename R>
RecordArray<R> record_array(R* first, int32_t count) {
    return RecordArray<R>{first, count > 0 ? first->size : 0};
}

void clear_result(tormaven_generation_result* r) {
    using R = tormaven_generation_result;
    const R empty{};
    const uint64_t size = r->size;
    std::memcpy(r, &empty, std::min<uint64_t>(size, sizeof empty));
    r->size = size;
    if (TM_HAS_FIELD(r, R, grammar_complete)) r->grammar_complete = -1;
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

// The one place a finished sequence becomes a result record (the fields
// the record's size holds).
int32_t fill_result(tormaven_generation_result* r, const Model* m, const Seq& s, const Task& t,
                    const char** err) {
    using R = tormaven_generation_result;
    int32_t rc = hand_out_string(s.text, &r->text, err);
    if (rc != OK) return rc;
    if (TM_HAS_FIELD(r, R, stop_reason)) r->stop_reason = s.reason;
    // A prompt with images counts the positions its images take too.
    if (TM_HAS_FIELD(r, R, n_prompt_tokens))
        r->n_prompt_tokens = s.media ? s.media_pos : static_cast<int32_t>(s.prompt.size());
    if (TM_HAS_FIELD(r, R, n_generated_tokens)) r->n_generated_tokens = s.n_gen;
    if (TM_HAS_FIELD(r, R, grammar_complete)) r->grammar_complete = grammar_complete(m, s);
    if (TM_HAS_FIELD(r, R, n_accepted)) {
        r->n_drafted = s.n_drafted;
        r->n_accepted = s.n_accepted;
    }
    if (TM_HAS_FIELD(r, R, logprob_texts) && t.request.logprobs > 0) {
        r->n_logprobs = s.n_lp;
        r->n_top = std::min(t.request.logprobs, m->n_vocab);
        if (!hand_out_array(s.lp_ids, &r->logprob_ids) || !hand_out_array(s.lp_values, &r->logprobs) ||
            !hand_out_pieces(m, s.lp_ids, &r->logprob_texts)) {
            tormaven_free_generation_result(r);
            return fail(err, ERR_MEMORY, "out of memory");
        }
    }
    return OK;
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_generate_with(void* context, const tormaven_prompt* prompts,
                                           int32_t count, const tormaven_generation_request* request,
                                           tormaven_generation_result* results, const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    if (count < 0) return fail(err, ERR_ARGUMENT, "count is negative");
    if (count > 0 && (!prompts || !results))
        return fail(err, ERR_ARGUMENT, "prompts or results is NULL");
    const auto out = record_array(results, count);
    int32_t rc = out.check(count, offsetof(tormaven_generation_result, text) + sizeof(char*),
                           "result", err);
    if (rc != OK) return rc;
    for (int32_t i = 0; i < count; ++i) clear_result(out.at(i));
    const auto in = record_array(const_cast<tormaven_prompt*>(prompts), count);
    rc = in.check(count, offsetof(tormaven_prompt, n_ids) + sizeof(size_t), "prompt", err);
    if (rc != OK) return rc;
    Task t;
    rc = read_request(request, t, err);
    if (rc != OK) return rc;
    std::vector<tormaven_prompt> list;
    for (int32_t i = 0; i < count; ++i) list.push_back(whole_record(in.at(i)));

    Context* c = nullptr;
    std::vector<Seq> seqs;
    rc = run_task(context, t, list, c, seqs, err);
    if (rc != OK) return rc;
    for (int32_t i = 0; i < count; ++i) {
        rc = fill_result(out.at(i), c->owner, seqs[static_cast<size_t>(i)], t, err);
        if (rc != OK) {
            for (int32_t j = 0; j < i; ++j) tormaven_free_generation_result(out.at(j));
            return rc;
        }
    }
    return OK;
    TM_GUARD_END(err)
}

void tormaven_free_generation_result(tormaven_generation_result* result) {
    using R = tormaven_generation_result;
    if (!result || !TM_HAS_FIELD(result, R, text)) return;
    std::free(result->text);
    result->text = nullptr;
    if (!TM_HAS_FIELD(result, R, logprob_texts)) return;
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

void tormaven_generation_record_sizes(uint64_t* request_size, uint64_t* prompt_size,
                                      uint64_t* result_size) {
    if (request_size) *request_size = sizeof(tormaven_generation_request);
    if (prompt_size) *prompt_size = sizeof(tormaven_prompt);
    if (result_size) *result_size = sizeof(tormaven_generation_result);
}

}  // extern "C"
