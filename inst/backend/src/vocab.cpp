// The vocabulary and chat templates: tokenizing, detokenizing, token
// queries and formatting a conversation.
#include "common.hpp"

#include <algorithm>

using namespace tmb;

namespace {

// Ids measured per engine call by tormaven_detokenize.
constexpr size_t kDetokenizeChunk = size_t(1) << 20;

// Tokenizes text into a malloc'd id array handed out through ids_out.
tormaven_error_code tokenize_to_ids(void* model, const char* text, bool add_special,
                                    bool parse_special, int32_t** ids_out, size_t* count_out,
                                    const char** err) {
    TM_GUARD_BEGIN
    if (!ids_out || !count_out) return fail(err, ERR_ARGUMENT, "output pointer is NULL");
    *ids_out = nullptr;
    *count_out = 0;
    // Both outputs were cleared above, so a failure from here on leaves the caller with NULL and a
    // count of 0.
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (!text) return fail(err, ERR_ARGUMENT, "text is NULL");
    // Declared ahead of the tokenizing so that it spans the whole call: on a long text
    // tokenize_text asks for an interrupt before each piece.
    InterruptScope interruptible;
    std::vector<llama_token> toks;
    std::string why;
    // A false return covers a refused size, an engine failure and an interrupt alike. Asking
    // interrupt_requested() again tells the last one apart, so the wording of `why` is not relied
    // on.
    if (!tokenize_text(m, text, add_special, toks, why, parse_special))
        return interrupt_requested() ? interrupted(err) : fail(err, ERR_MODEL, why);
    return hand_out_ids(toks, ids_out, count_out, err);
    TM_GUARD_END(err)
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_tokenize(void* model, const char* text, bool add_special,
                                      int32_t** ids_out, size_t* count_out,
                                      const char** err) {
    // With parse_special true, text that spells a special token becomes that token's id.
    // tormaven_tokenize_special leaves this choice to the caller.
    return tokenize_to_ids(model, text, add_special, /*parse_special=*/true, ids_out, count_out,
                           err);
}

tormaven_error_code tormaven_detokenize(void* model, const int32_t* ids, size_t count,
                                        char** text_out, const char** err) {
    TM_GUARD_BEGIN
    if (!text_out) return fail(err, ERR_ARGUMENT, "text_out is NULL");
    *text_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (count > 0 && !ids) return fail(err, ERR_ARGUMENT, "ids is NULL");
    // All ids are checked before the engine sees one of them. Positions in messages count from 1,
    // as R does: a bad ids[0] is reported at position 1.
    for (size_t i = 0; i < count; ++i) {
        if (ids[i] < 0 || ids[i] >= m->n_vocab)
            return fail(err, ERR_ARGUMENT,
                        "token id " + std::to_string(ids[i]) + " at position " +
                            std::to_string(i + 1) + " is out of range (the vocabulary has " +
                            std::to_string(m->n_vocab) + " tokens: 0.." +
                            std::to_string(m->n_vocab - 1) + ")");
    }
    // The BOS/EOS that tokenizing with add_special put there are dropped
    // here rather than by the engine, so the space the tokenizer prefixed to
    // the text is removed as well and detokenize(tokenize(x)) gives x back.
    size_t skipped = 0;
    // The first id is dropped only if it is the BOS and the vocabulary is set to add one. Moving
    // `ids` forward shifts every later index by one, which `skipped` remembers for the NUL message
    // below.
    if (count > 0 && llama_vocab_get_add_bos(m->vocab) && ids[0] == llama_vocab_bos(m->vocab)) {
        ++ids;
        --count;
        skipped = 1;
    }
    // `count` is tested again because the BOS may have been the only id: it is then 0, and
    // ids[count - 1] would read outside the array.
    if (count > 0 && llama_vocab_get_add_eos(m->vocab) && ids[count - 1] == llama_vocab_eos(m->vocab))
        --count;
    // The engine counts ids and bytes in 32-bit ints. A first call with no
    // room measures the text, the second writes it into a buffer of exactly
    // that size (size_t), so no size is ever guessed or multiplied.
    if (count > static_cast<size_t>(INT32_MAX))
        return fail(err, ERR_ARGUMENT, "too many ids: at most 2147483647 are detokenized at once");
    // Stays empty when no ids are left, for example when the input was a lone BOS that was
    // dropped. The call then succeeds with an empty string.
    std::string out;
    if (count > 0) {
        // Measured in chunks, so that the engine's own 32-bit byte count
        // cannot overflow on a long text; a chunk's measure is at least its
        // share of the whole text (plus the one space the engine strips from
        // the front of the first piece).
        size_t room = 0;
        // Gives the measuring calls a valid address. They pass a length of 0, so nothing is
        // written to it.
        char probe = 0;
        for (size_t i = 0; i < count; i += kDetokenizeChunk) {
            // The last chunk takes what remains: 1048581 ids are measured as 1048576 and then 5.
            const int32_t k = static_cast<int32_t>(std::min(kDetokenizeChunk, count - i));
            const int32_t n = llama_detokenize(m->vocab, ids + i, k, &probe, 0,
                                               /*remove_special=*/false, /*unparse_special=*/false);
            // The engine answers a buffer that is too small with the needed size negated, so -12
            // adds 12 + 1 = 13 bytes. Widening to 64 bits before negating keeps INT32_MIN from
            // overflowing. The extra byte allows for a stripped space and keeps `room` above 0, so
            // &out[0] below points at real storage. Checking the limit after every chunk also
            // makes the later cast of `room` to int32_t valid.
            room += static_cast<size_t>(n < 0 ? -static_cast<int64_t>(n) : n) + 1;
            if (room > static_cast<size_t>(INT32_MAX))
                return fail(err, ERR_ARGUMENT,
                            "the text of these ids is longer than an R string can hold (2^31 - 1 bytes)");
        }
        out.resize(room);
        // The text is written in one call over all ids, not chunk by chunk, because the engine
        // strips a leading space from the start of each call and would lose spaces at the joins.
        // The two flags must match those of the measuring calls, or `room` would not fit this
        // text.
        const int32_t n = llama_detokenize(m->vocab, ids, static_cast<int32_t>(count), &out[0],
                                           static_cast<int32_t>(room), false, false);
        if (n < 0) return fail(err, ERR_MODEL, "detokenization failed");
        out.resize(static_cast<size_t>(n));
    }
    // A C string ends at its first NUL, and so would the R string made from
    // it: a byte token for 0x00 is refused rather than cut the text short.
    const size_t nul = out.find('\0');
    if (nul != std::string::npos) {
        size_t at = 0;
        // The joined text no longer shows which id gave the NUL, so the ids are rendered one at a
        // time until a piece holds one.
        for (size_t i = 0; i < count; ++i) {
            char piece[64];
            const int32_t k = llama_token_to_piece(m->vocab, ids[i], piece, sizeof piece, 0, false);
            if (k > 0 && std::memchr(piece, '\0', static_cast<size_t>(k)) != nullptr) {
                at = i;
                break;
            }
        }
        // With a dropped BOS, the id at index 1 is the caller's third: 1 + 1 + 1 = 3.
        return fail(err, ERR_ARGUMENT,
                    "token id " + std::to_string(ids[at]) + " at position " + std::to_string(at + 1 + skipped) +
                        " stands for a NUL byte, which an R string cannot hold");
    }
    return hand_out_string(out, text_out, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_token_get_text(void* model, int32_t token, char** text_out,
                                            const char** err) {
    TM_GUARD_BEGIN
    if (!text_out) return fail(err, ERR_ARGUMENT, "text_out is NULL");
    *text_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (token < 0 || token >= m->n_vocab)
        return fail(err, ERR_ARGUMENT, "token id " + std::to_string(token) +
                                           " is out of range (the vocabulary has " +
                                           std::to_string(m->n_vocab) + " tokens)");
    // A piece of up to 32 bytes needs one call. A 40-byte piece returns -40, and the second call
    // gets exactly 40 bytes. special=true renders control tokens as their text, whereas
    // tormaven_detokenize leaves them out.
    std::string piece(32, '\0');
    int32_t n = llama_token_to_piece(m->vocab, token, &piece[0], static_cast<int32_t>(piece.size()),
                                     0, /*special=*/true);
    if (n < 0) {
        piece.resize(static_cast<size_t>(-n));
        n = llama_token_to_piece(m->vocab, token, &piece[0], static_cast<int32_t>(piece.size()), 0, true);
    }
    if (n < 0) return fail(err, ERR_MODEL, "cannot render token " + std::to_string(token));
    piece.resize(static_cast<size_t>(n));
    return hand_out_string(piece, text_out, err);
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_apply_chat_template(void* model, const char* tmpl,
                                                 const chat_message* messages, size_t count,
                                                 bool add_assistant, char** text_out,
                                                 const char** err) {
    TM_GUARD_BEGIN
    if (!text_out) return fail(err, ERR_ARGUMENT, "text_out is NULL");
    *text_out = nullptr;
    Model* m = as_model(model);
    // The model is needed only to look up its own template. With an explicit `tmpl` the handle is
    // not used, so it may be NULL.
    if (!tmpl) {
        if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
        tmpl = llama_model_chat_template(m->model, nullptr);
        if (!tmpl)
            return fail(err, ERR_TEMPLATE,
                        "the model has no chat template (no tokenizer.chat_template in its "
                        "metadata); pass a template explicitly");
    }
    if (count > 0 && !messages) return fail(err, ERR_ARGUMENT, "messages is NULL");
    std::vector<llama_chat_message> msgs(count);
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!messages[i].role || !messages[i].content)
            return fail(err, ERR_ARGUMENT,
                        "message " + std::to_string(i + 1) + " has a NULL role or content");
        // Only the pointers are taken, so the caller's strings must stay alive until the template
        // has been applied.
        msgs[i].role = messages[i].role;
        msgs[i].content = messages[i].content;
        total += std::strlen(messages[i].role) + std::strlen(messages[i].content);
    }
    // A first guess at the size: "user" with "Hello" is 9 bytes, giving 9 * 2 + 256 = 274. The
    // constant leaves room for the template's markers and keeps the buffer from being empty when
    // there are no messages.
    std::string buf(total * 2 + 256, '\0');
    int32_t n = llama_chat_apply_template(tmpl, msgs.data(), count, add_assistant, &buf[0],
                                          static_cast<int32_t>(std::min<size_t>(buf.size(), INT32_MAX)));
    if (n < 0)
        return fail(err, ERR_TEMPLATE,
                    "chat template not recognised: only the engine's built-in template "
                    "families are supported (e.g. chatml, llama2, llama3, zephyr, gemma)");
    // The engine returns the full length even when the buffer was too short. A result of 300
    // against 274 bytes means the text was cut, so it is formatted again into exactly 300 bytes.
    if (static_cast<size_t>(n) > buf.size()) {
        buf.assign(static_cast<size_t>(n), '\0');
        n = llama_chat_apply_template(tmpl, msgs.data(), count, add_assistant, &buf[0], n);
        if (n < 0) return fail(err, ERR_TEMPLATE, "chat template could not be applied");
    }
    buf.resize(static_cast<size_t>(n));
    return hand_out_string(buf, text_out, err);
    TM_GUARD_END(err)
}

// Defines one exported getter per special token. An invalid handle gives -1, which is also the
// engine's value for a token the vocabulary lacks, so callers cannot tell the two apart.
#define TM_VOCAB_TOKEN(fn, call)                      \
    int32_t tormaven_##fn(void* model) {              \
        Model* m = as_model(model);                   \
        if (!m) return -1;                            \
        return call(m->vocab);                        \
    }
TM_VOCAB_TOKEN(token_bos, llama_vocab_bos)
TM_VOCAB_TOKEN(token_eos, llama_vocab_eos)
TM_VOCAB_TOKEN(token_sep, llama_vocab_sep)
TM_VOCAB_TOKEN(token_nl, llama_vocab_nl)
TM_VOCAB_TOKEN(token_pad, llama_vocab_pad)
TM_VOCAB_TOKEN(token_eot, llama_vocab_eot)
TM_VOCAB_TOKEN(token_fim_pre, llama_vocab_fim_pre)
TM_VOCAB_TOKEN(token_fim_mid, llama_vocab_fim_mid)
TM_VOCAB_TOKEN(token_fim_suf, llama_vocab_fim_suf)
#undef TM_VOCAB_TOKEN

bool tormaven_add_bos_token(void* model) {
    Model* m = as_model(model);
    // An invalid handle reads the same as a vocabulary that adds no BOS.
    return m ? llama_vocab_get_add_bos(m->vocab) : false;
}

bool tormaven_add_eos_token(void* model) {
    Model* m = as_model(model);
    return m ? llama_vocab_get_add_eos(m->vocab) : false;
}

// The shared check of the per-token queries below: a bad handle and an id outside 0..n_vocab - 1
// both give nullptr, which each query turns into its own fallback value instead of an error
// message.
static Model* model_with_token(void* model, int32_t token) {
    Model* m = as_model(model);
    if (!m || token < 0 || token >= m->n_vocab) return nullptr;
    return m;
}

int32_t tormaven_token_get_attr(void* model, int32_t token) {
    Model* m = model_with_token(model, token);
    // The attributes are bit flags and -1 has every bit set, so a caller must compare with -1
    // before testing single bits.
    return m ? static_cast<int32_t>(llama_vocab_get_attr(m->vocab, token)) : -1;
}

float tormaven_token_get_score(void* model, int32_t token) {
    Model* m = model_with_token(model, token);
    // The fallback 0 can also be a real score, so it does not by itself signal a bad id.
    return m ? llama_vocab_get_score(m->vocab, token) : 0.0f;
}

bool tormaven_token_is_eog(void* model, int32_t token) {
    Model* m = model_with_token(model, token);
    // This covers every token the engine treats as ending a generation, such as an end-of-turn
    // token, not just the EOS.
    return m ? llama_vocab_is_eog(m->vocab, token) : false;
}

bool tormaven_token_is_control(void* model, int32_t token) {
    Model* m = model_with_token(model, token);
    return m ? llama_vocab_is_control(m->vocab, token) : false;
}

// tokenize with parse_special chosen by the caller: false keeps the text of
// special tokens as plain text.
tormaven_error_code tormaven_tokenize_special(void* model, const char* text, bool add_special,
                                              bool parse_special, int32_t** ids_out,
                                              size_t* count_out, const char** err) {
    return tokenize_to_ids(model, text, add_special, parse_special, ids_out, count_out, err);
}

}  // extern "C"
