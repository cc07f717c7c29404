// Text generation: the core every generator runs, and the plain functions
// tormaven_generate (one prompt of ids, seven settings) and
// tormaven_generate_parallel (text prompts, the settings in a record) as
// adapters over it. The extension generate_with is in generate_records.cpp;
// the parts of a run are in generate_sample.cpp, generate_cache.cpp and
// generate_run.cpp (see generate.hpp).
#include "generate.hpp"

#include <cstdlib>
#include <cstring>

using namespace tmb;

namespace tmb {

// The memset comes first because it would wipe size again. A zero field reads as off, so a fresh
// Task has no images, no n-gram drafting and no context shift until someone sets them.
Task::Task() {
    std::memset(&request, 0, sizeof request);
    request.size = sizeof request;
}

// ctx is assigned before the model is checked, so it can be non-null after ERR_MODEL; callers have
// to go by the return code.
int32_t open_context(void* context, Context*& ctx, const char** err) {
    ctx = as_context(context);
    if (!ctx) return fail(err, ERR_ARGUMENT, "context handle is NULL or invalid");
    if (std::string why; !model_usable(ctx->owner, why)) return fail(err, ERR_MODEL, why);
    return OK;
}

// Checks of the request as a whole come before seqs is touched, so a failure there leaves the
// caller's vector as it was. A failure in a later step can leave it partly filled.
int32_t run_task(void* context, const Task& t, const std::vector<tormaven_prompt>& prompts,
                 Context*& ctx, std::vector<Seq>& seqs, const char** err) {
    int32_t rc = open_context(context, ctx, err);
    if (rc != OK) return rc;
    rc = check_settings(t.request, err);
    if (rc != OK) return rc;
    if (t.draft) {
        if (std::string why; !model_usable(t.draft, why)) return fail(err, ERR_MODEL, "the draft model: " + why);
        rc = draft_compatible(ctx->owner, t.draft, err);
        if (rc != OK) return rc;
    }
    const tormaven_images& images = t.request.images;
    const tormaven_sizes& counts = t.request.image_counts;
    // speculative() is also true for n-gram drafting without a draft model, so that is refused
    // with images too.
    if (images.count > 0 && t.speculative())
        return fail(err, ERR_ARGUMENT, "speculative decoding (draft) does not take images");
    // Each prompt's images: all of them for one prompt, else as the counts say.
    std::vector<tormaven_images> own(prompts.size(), tormaven_images{nullptr, 0});
    // The images lie in one flat array in prompt order, and at is the index of the first one not
    // yet given out. With 3 images and counts {2, 0, 1}, prompt 1 gets images 0 and 1, prompt 2
    // none and prompt 3 image 2.
    if (counts.count > 0) {
        if (counts.count != prompts.size())
            return fail(err, ERR_ARGUMENT, "image_counts has " + std::to_string(counts.count) +
                                               " counts for " + std::to_string(prompts.size()) + " prompts");
        size_t at = 0;
        for (size_t i = 0; i < counts.count; ++i) {
            // at never passes images.count, so the subtraction cannot go below zero; comparing at
            // plus the count instead could wrap for a huge count.
            if (counts.items[i] > images.count - at)
                return fail(err, ERR_ARGUMENT, "image_counts asks for more images than the request's " +
                                                   std::to_string(images.count));
            // This is a view into the request's array, not a copy, so that array has to outlive
            // the run.
            own[i] = tormaven_images{images.items + at, counts.items[i]};
            at += counts.items[i];
        }
        // Leftover images are an error rather than ignored: 3 images with counts {1, 1} stop at 2
        // and fail.
        if (at != images.count)
            return fail(err, ERR_ARGUMENT, "image_counts gives " + std::to_string(at) + " of the request's " +
                                               std::to_string(images.count) + " images a prompt");
    } else if (images.count > 0) {
        if (prompts.size() != 1)
            return fail(err, ERR_ARGUMENT, "images go with one prompt; this request has " +
                                               std::to_string(prompts.size()) + " (image_counts says whose they are)");
        own[0] = images;
    }
    // n_keep is looked at only when shifting is on. It must lie from 1 to the context size less 2,
    // so a context of 512 tokens accepts at most 510.
    if (t.request.context_shift) {
        rc = check_context_shift(ctx, t.request.n_keep, err);
        if (rc != OK) return rc;
    }
    // Speculative decoding together with images has already been refused, so just one of the two
    // applies here and the message can name it.
    if (t.request.context_shift && (t.speculative() || images.count > 0))
        return fail(err, ERR_ARGUMENT, std::string("context shift (context_shift) does not go with ") +
                                           (t.speculative() ? "speculative decoding (draft)" : "images"));
    // Clearing before the resize makes each Seq start from its defaults; resize alone would keep
    // the state of sequences already in the vector.
    seqs.clear();
    seqs.resize(prompts.size());
    for (size_t i = 0; i < prompts.size(); ++i) {
        const std::string what =
            prompts.size() == 1 ? std::string("the prompt") : "prompt " + std::to_string(i + 1);
        // The index counts from 0, while the messages number prompts from 1.
        seqs[i].index = static_cast<int32_t>(i);
        rc = prepare_prompt(ctx, prompts[i], own[i], t, what, seqs[i], err);
        if (rc != OK) return rc;
    }
    // The grammar goes on after the loop because each sequence gets its own sampler copy, and by
    // now all of them exist.
    rc = attach_grammar(ctx, t, seqs, err);
    if (rc != OK) return rc;
    return run_all(ctx, seqs, t, err);
}

bool any_interrupted(const std::vector<Seq>& seqs) {
    for (const Seq& s : seqs)
        if (s.reason == TORMAVEN_STOP_INTERRUPTED) return true;
    return false;
}

}  // namespace tmb

namespace {

// The request of the plain functions: the seven settings, nothing else.
Task plain_task(int32_t max_tokens, int32_t top_k, float top_p, float temperature,
                int32_t repeat_last_n, float repeat_penalty, int32_t seed, bool parallel) {
    // What is not set below stays zero from the constructor, so run_task passes over its draft,
    // image and context shift branches.
    Task t;
    tormaven_generation_request& r = t.request;
    r.max_tokens = max_tokens;
    r.top_k = top_k;
    r.top_p = top_p;
    r.temperature = temperature;
    r.repeat_last_n = repeat_last_n;
    r.repeat_penalty = repeat_penalty;
    r.seed = seed;
    r.parallel = parallel;
    // The plain functions read special-token text in prompts as those tokens,
    // as tokenize does.
    r.parse_special = true;
    return t;
}

// Callers fill either text or ids and leave the other null. The record only borrows the pointers.
tormaven_prompt prompt_record(const char* text, const int32_t* ids, size_t n_ids) {
    return tormaven_prompt{sizeof(tormaven_prompt), text, ids, n_ids};
}

// The plain functions report a stop request as a failure, not a shorter text.
int32_t run_plain(void* context, const Task& t, const std::vector<tormaven_prompt>& prompts,
                  std::vector<Seq>& seqs, const char** err) {
    Context* c = nullptr;
    int32_t rc = run_task(context, t, prompts, c, seqs, err);
    if (rc != OK) return rc;
    // run_task returns OK for an interrupted run, so the sequences have to be asked. One
    // interrupted sequence fails the whole call, even if others had finished.
    return any_interrupted(seqs) ? interrupted(err) : OK;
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
    const Task t = plain_task(max_tokens, top_k, top_p, temperature, repeat_last_n,
                              repeat_penalty, seed, false);
    std::vector<Seq> seqs;
    // The list holds one prompt, so after OK seqs has exactly one element and seqs[0] below is
    // valid.
    int32_t rc = run_plain(context, t, {prompt_record(nullptr, ids, count)}, seqs, err);
    if (rc != OK) return rc;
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
    // run_task opens the context again; doing it here as well reports a bad handle ahead of the
    // other arguments, and even when count is 0.
    if (int32_t rc = open_context(context, c, err); rc != OK) return rc;
    if (!settings) return fail(err, ERR_ARGUMENT, "settings is NULL");
    if (count < 0) return fail(err, ERR_ARGUMENT, "count is negative");
    // No prompts is a success with *texts_out left null, so a null array alone does not mean
    // failure.
    if (count == 0) return OK;
    if (!prompts) return fail(err, ERR_ARGUMENT, "prompts is NULL");
    const parallel_settings& s = *settings;
    // The numbered settings are matched by position: max_tokens, top_k, top_p, temperature,
    // repeat_last_n, repeat_penalty, seed.
    const Task t = plain_task(s.setting1, s.setting2, s.setting3, s.setting4, s.setting5,
                              s.setting6, s.setting7, s.parallel);
    std::vector<tormaven_prompt> list;
    for (int32_t i = 0; i < count; ++i) {
        if (!prompts[i]) return fail(err, ERR_ARGUMENT, "prompt " + std::to_string(i + 1) + " is NULL");
        list.push_back(prompt_record(prompts[i], nullptr, 0));
    }
    std::vector<Seq> seqs;
    int32_t rc = run_plain(context, t, list, seqs, err);
    if (rc != OK) return rc;

    // calloc leaves entries not yet filled null, which matters when the array is released half-way
    // with its full count. count is at least 1 here.
    auto** texts = static_cast<char**>(std::calloc(static_cast<size_t>(count), sizeof(char*)));
    if (!texts) return fail(err, ERR_MEMORY, "out of memory");
    for (int32_t i = 0; i < count; ++i) {
        // seqs is in prompt order, so texts[i] answers prompts[i]. The caller's pointer is set
        // only once every copy has succeeded.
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

}  // extern "C"
