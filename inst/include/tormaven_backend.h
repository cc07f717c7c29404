/*
 * tormaven_backend.h - the C interface between the tormaven R package and a
 * backend library.
 *
 * A backend library exports the 37 functions listed in
 * TORMAVEN_BACKEND_FUNCTIONS below (each may also be exported with one
 * leading underscore). The package opens the library at run time and looks
 * the functions up by name; this header is the one list from which the
 * function types, the table slots and the lookup names are all generated, so
 * that they cannot drift apart. Backends include it too, so a backend whose
 * definitions differ from these types fails to compile.
 *
 * Conventions every backend follows:
 *  - A fallible function returns a tormaven_error_code: 0 for success, any
 *    other value for failure. Its last parameter is the address of a
 *    const char* that the caller sets to NULL; on failure the backend may
 *    store a NUL-terminated message there. The message stays owned by the
 *    backend and must remain readable until the next call into the backend.
 *  - Result out-parameters are set to NULL (or 0) by the caller and read only
 *    when the call returned 0.
 *  - Strings handed out are released through tormaven_free_string, id arrays
 *    through tormaven_free_tokens (also when the count is 0), string arrays
 *    through tormaven_free_string_array with the count that came with them.
 *  - Texts cross as NUL-terminated bytes with no change of encoding.
 *  - tormaven_estimate_model_memory signals failure by returning 0 with a
 *    message stored; tormaven_check_memory_available returns a bool.
 *  - Model and context pointers are opaque; each is released exactly once,
 *    by tormaven_model_free or tormaven_context_free, in any order.
 *
 * This header is valid C99 and C++.
 */
#ifndef TORMAVEN_BACKEND_H
#define TORMAVEN_BACKEND_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tormaven_error_code;

/* What kind of failure a non-zero result code is: X(NAME, value, word).
 * The message stored with the code says what failed; the package's own
 * routines over extensions raise R errors of class tormaven_<word>_error
 * (for instance tormaven_grammar_error), so that R code tells failures
 * apart by class rather than by reading messages. Other backends may use
 * any non-zero code. */
#define TORMAVEN_ERROR_CODES(X)                                               \
    /* a null pointer or an out-of-range value */                            \
    X(ARGUMENT, 1, argument)                                                   \
    /* a file missing, unreadable or not writable */                         \
    X(IO, 2, io)                                                               \
    /* the engine refused the model file */                                  \
    X(MODEL, 3, model)                                                         \
    /* making a context or decoding failed */                                \
    X(CONTEXT, 4, context)                                                     \
    /* not enough memory */                                                  \
    X(MEMORY, 5, memory)                                                       \
    /* a download failed */                                                  \
    X(NETWORK, 6, network)                                                     \
    /* a chat template missing or not recognised */                          \
    X(TEMPLATE, 7, template)                                                   \
    /* an unexpected failure inside the backend */                           \
    X(INTERNAL, 8, internal)                                                   \
    /* the host's interrupt check asked to stop */                           \
    X(INTERRUPTED, 9, interrupted)                                             \
    /* a grammar that does not parse */                                      \
    X(GRAMMAR, 10, grammar)

enum {
#define TORMAVEN_ERROR_ENUM(name, value, word) TORMAVEN_ERROR_##name = value,
    TORMAVEN_ERROR_CODES(TORMAVEN_ERROR_ENUM)
#undef TORMAVEN_ERROR_ENUM
};

/* One chat message as handed to tormaven_apply_chat_template. */
typedef struct chat_message {
    const char* role;
    const char* content;
} chat_message;

/* The generation settings of tormaven_generate, plus the parallel flag,
 * packed for tormaven_generate_parallel. The field names stay as they are,
 * so that backends written against them keep compiling; in our backend they
 * mean, in order: max_tokens, top_k, top_p, temperature, repeat_last_n,
 * repeat_penalty, seed. */
typedef struct parallel_settings {
    int32_t setting1;
    int32_t setting2;
    float setting3;
    float setting4;
    int32_t setting5;
    float setting6;
    int32_t setting7;
    bool parallel;
} parallel_settings;

/* Limits and progress reporting for one download (the extensions
 * download_model_with and resolve_model_with). A zero field takes the
 * backend's default; the plain download functions use the defaults.
 *  - max_bytes: the most bytes the transfer may bring; a transfer is always
 *    bounded by the size the server announced (the file's size for file://)
 *    and by the free space of the target's file system.
 *  - timeout_seconds: the deadline of the whole transfer; negative: none.
 *  - low_speed_bytes, low_speed_seconds: give up when fewer than
 *    low_speed_bytes per second arrive, on average, over low_speed_seconds.
 *  - progress: called on the calling thread with the bytes received so far
 *    and the announced total (0 when unknown), a few times a second and once
 *    at the end; a non-zero answer stops the transfer. May be NULL. */
typedef struct tormaven_download_options {
    uint64_t max_bytes;
    double timeout_seconds;
    double low_speed_bytes;
    double low_speed_seconds;
    int (*progress)(void* data, uint64_t done, uint64_t total);
    void* progress_data;
} tormaven_download_options;

/* How resolve_model_ex finds a model (a record that starts with its own
 * size, like the generation records below: fields beyond the caller's size
 * count as zero).
 *  - download: limits and progress of any download (NULL: the defaults).
 *  - token: an access token for the model hub (gated or private
 *    repositories), sent as a bearer token to the hub's own host only; never
 *    stored or shown. NULL or "": none.
 *  - offline: use only what is already in the cache; nothing is fetched. */
typedef struct tormaven_resolve_options {
    uint64_t size;
    const tormaven_download_options* download;
    const char* token;
    bool offline;
} tormaven_resolve_options;

/* How quantize_model works (a record that starts with its own size; fields
 * beyond the caller's size count as zero).
 *  - threads: threads used (<= 0: the usable cores).
 *  - progress: called on the calling thread as each tensor starts, with the
 *    tensors done and their count, and once at the end; a non-zero answer
 *    stops the work. May be NULL. */
typedef struct tormaven_quantize_options {
    uint64_t size;
    int32_t threads;
    int (*progress)(void* data, uint64_t done, uint64_t total);
    void* progress_data;
} tormaven_quantize_options;

/*
 * Generation with a request record: the extension generate_with.
 *
 * A request holds everything a generation needs besides its prompts, one
 * field per setting: the seven sampling settings of tormaven_generate (in
 * its order), then what only the extension can carry (stop strings, a
 * callback for each new piece of text, a grammar, log-probabilities, ...).
 * The prompts come as an array of tormaven_prompt records (text or token
 * ids each); the results go into an array of tormaven_generation_result
 * records, one per prompt, in prompt order.
 *
 * Every record starts with its own size in bytes, which the caller sets to
 * sizeof() of the record as its header declares it. The backend reads and
 * writes only the fields that fit in that size, so fields can be appended
 * in later versions without breaking older callers or backends: a field the
 * caller did not provide counts as off (zero). The arrays of prompts and of
 * results are stepped through by the size of their first record, and all of
 * their records have that size. The sizes the backend itself reads and
 * fills come from generation_record_sizes, which a caller asks once (the R
 * package, when it loads the backend), so that it can refuse what the
 * backend would not read instead of having it silently ignored.
 */

/* Called on the calling thread with each new piece of generated text: whole
 * UTF-8 characters, `length` bytes (not NUL-terminated), for the prompt at
 * 0-based `index`. The pieces of one prompt, concatenated, are exactly the
 * text of its result. A non-zero answer stops that prompt's generation
 * (stop reason TORMAVEN_STOP_CALLBACK). */
typedef int (*tormaven_piece_fn)(void* data, int32_t index, const char* piece, size_t length);

/* A piece callback and the data it is called with; fn NULL: none. */
typedef struct tormaven_piece_callback {
    tormaven_piece_fn fn;
    void* data;
} tormaven_piece_callback;

/* `count` NUL-terminated strings. */
typedef struct tormaven_strings {
    const char* const* items;
    size_t count;
} tormaven_strings;

/* One image for a vision model: when width and height are 0, the bytes of
 * an image file (PNG, JPEG, BMP or GIF); else width * height pixels, three
 * bytes each (red, green, blue), row after row from the top. */
typedef struct tormaven_image {
    const unsigned char* data;
    size_t size;
    uint32_t width;
    uint32_t height;
} tormaven_image;

typedef struct tormaven_images {
    const tormaven_image* items;
    size_t count;
} tormaven_images;

/* `count` sizes. */
typedef struct tormaven_sizes {
    const size_t* items;
    size_t count;
} tormaven_sizes;

/* One prompt: `text`, which the backend tokenizes (special tokens added,
 * special-token text read as the request's parse_special says), or, when
 * text is NULL, the `n_ids` token ids at `ids`. */
typedef struct tormaven_prompt {
    uint64_t size; /* sizeof(tormaven_prompt) */
    const char* text;
    const int32_t* ids;
    size_t n_ids;
} tormaven_prompt;

/*
 * The fields of a generation request, in record order:
 * X(name, C type, feature)
 *
 * `feature` names what the field asks for, as an error that says a backend
 * cannot do it reads; NULL for the settings that tormaven_generate and
 * tormaven_generate_parallel carry as well, so that a request asking
 * nothing else can run on a backend without the extension. A field at its
 * off value (0, false, NULL, no strings, no callback) asks for nothing.
 * New fields are appended at the end; each is one line here, its step in
 * the backend, and its conversion in the package (by its C type).
 */
#define TORMAVEN_GENERATION_FIELDS(X)                                          \
    /* <= 0: until end of generation or a full context */                     \
    X(max_tokens, int32_t, NULL)                                               \
    /* <= 0: off */                                                           \
    X(top_k, int32_t, NULL)                                                    \
    /* <= 0 or >= 1: off */                                                   \
    X(top_p, float, NULL)                                                      \
    /* <= 0: greedy */                                                        \
    X(temperature, float, NULL)                                                \
    /* 0: no penalty; -1 (or more than the context): the context */           \
    X(repeat_last_n, int32_t, NULL)                                            \
    /* 1 (or <= 0): no penalty */                                             \
    X(repeat_penalty, float, NULL)                                             \
    /* < 0: a random seed */                                                  \
    X(seed, int32_t, NULL)                                                     \
    /* several prompts: decode them side by side, else one after another */   \
    X(parallel, bool, NULL)                                                    \
    /* text prompts: special-token text becomes special tokens */             \
    X(parse_special, bool, "special-token text in prompts (parse_special)")    \
    /* generation ends when the text contains one; the text ends before it */ \
    X(stop, tormaven_strings, "stop strings")                                  \
    /* called with each new piece of text */                                  \
    X(callback, tormaven_piece_callback, "streaming (callback)")               \
    /* GBNF, start rule "root": every generated text follows it (NULL or "": \
     * no grammar) */                                                         \
    X(grammar, const char*, "grammars and JSON schemas in generation")         \
    /* > 0: report each generated token's log-probability and this many most \
     * likely alternatives */                                                 \
    X(logprobs, int32_t, "token log-probabilities (logprobs)")                \
    /* speculative decoding with a draft model (a model handle of the same   \
     * vocabulary, see draft_check): it proposes tokens that the model       \
     * checks in one batch; the text is the one plain decoding gives */      \
    X(draft_model, void*, "speculative decoding (draft)")                      \
    /* speculative decoding by n-gram lookup in the prompt and text so far */ \
    X(draft_ngram, bool, "speculative decoding (draft)")                       \
    /* > 0: at most this many drafted tokens a step (0: the default, 16) */  \
    X(draft_max, int32_t, "speculative decoding (draft)")                      \
    /* images for the text prompts, on a model with a projector             \
     * (model_set_projector): each stands at a media marker of its prompt's \
     * text, in order; images beyond the text's markers go before the text; \
     * with several prompts image_counts says whose they are */             \
    X(images, tormaven_images, "images (a vision model's projector)")          \
    /* with context_shift: the tokens at the start of the context a shift     \
     * keeps (at least 1, at most the context's size minus 2) */               \
    X(n_keep, int32_t, NULL)                                                   \
    /* a sequence that reaches the context's end goes on: the first n_keep    \
     * tokens stay, half of the rest is discarded and the cache moved back */ \
    X(context_shift, bool, "context shift (context_shift)")                    \
    /* with images in a request of several prompts: how many of the images   \
     * go with each prompt, one count per prompt (0: none), the images of    \
     * prompt 1 first; without counts the images go with the one prompt */   \
    X(image_counts, tormaven_sizes, "images in several prompts (image_counts)")

typedef struct tormaven_generation_request {
    uint64_t size; /* sizeof(tormaven_generation_request) */
#define TORMAVEN_REQUEST_FIELD(name, type, feature) type name;
    TORMAVEN_GENERATION_FIELDS(TORMAVEN_REQUEST_FIELD)
#undef TORMAVEN_REQUEST_FIELD
} tormaven_generation_request;

/* Why a generation ended: X(NAME, value, word). The package hands R the
 * word (the stop_reason attribute of a generated text). */
#define TORMAVEN_STOP_REASONS(X)                                                  \
    /* the model produced an end-of-generation token */                          \
    X(EOG, 1, eog)                                                                \
    /* max_tokens tokens were generated */                                       \
    X(MAX_TOKENS, 2, max_tokens)                                                  \
    /* the context has no room for another token */                              \
    X(CONTEXT_FULL, 3, context_full)                                              \
    /* a stop string appeared */                                                 \
    X(STRING, 4, stop)                                                            \
    /* the piece callback asked to stop */                                       \
    X(CALLBACK, 5, callback)                                                      \
    /* the host's interrupt check asked to stop */                               \
    X(INTERRUPTED, 6, interrupted)

enum {
#define TORMAVEN_STOP_ENUM(name, value, word) TORMAVEN_STOP_##name = value,
    TORMAVEN_STOP_REASONS(TORMAVEN_STOP_ENUM)
#undef TORMAVEN_STOP_ENUM
};

/* What generation gave for one prompt. */
typedef struct tormaven_generation_result {
    uint64_t size;               /* sizeof(tormaven_generation_result), set by the caller */
    char* text;                  /* the generated text, valid UTF-8 */
    int32_t stop_reason;         /* TORMAVEN_STOP_* */
    int32_t n_prompt_tokens;     /* with images: the positions the prompt takes */
    int32_t n_generated_tokens;  /* tokens sampled, an end-of-generation one excluded */
    int32_t grammar_complete;    /* 1: the text is a whole sentence of the grammar,
                                  * 0: it stopped short, -1: no grammar */
    int32_t n_logprobs;          /* generated tokens described below (0 without
                                  * logprobs) */
    int32_t n_top;               /* alternatives per token */
    /* n_logprobs * (1 + n_top) entries: per token the token itself, then its
     * n_top most likely alternatives, most likely first. Log-probabilities
     * are those of the model's distribution (before penalties, temperature
     * and grammar); texts are the tokens' pieces as valid UTF-8 (the bytes
     * of a partial character become U+FFFD). */
    int32_t* logprob_ids;
    float* logprobs;
    char** logprob_texts;
    /* with speculative decoding: tokens drafted, and those of them the model
     * accepted (each accepted one is a generated token) */
    int32_t n_drafted;
    int32_t n_accepted;
} tormaven_generation_result;

/*
 * Records of the training and evaluation extensions (train, perplexity).
 * Like the generation records, each starts with its own size, set by the
 * caller to sizeof() of the record as its header declares it.
 */

/* What train reports while it runs: after every training window (at most
 * about ten times a second) and when a phase ends. */
enum {
    TORMAVEN_TRAIN_TRAINING = 1,   /* a training window is done */
    TORMAVEN_TRAIN_VALIDATING = 2, /* a validation window is done */
    TORMAVEN_TRAIN_EPOCH_DONE = 3  /* the epoch (and its validation) is done */
};

typedef struct tormaven_train_progress {
    int32_t phase;             /* TORMAVEN_TRAIN_* */
    int32_t epoch;             /* 1-based */
    int32_t epochs;
    int64_t window;            /* windows of this phase done */
    int64_t windows;           /* windows of this phase in all */
    double loss;               /* mean loss of this phase so far (nats per token) */
    double tokens_per_second;  /* of this phase so far */
    double seconds;            /* since this phase started */
} tormaven_train_progress;

/* A non-zero answer stops training as an interrupt does. */
typedef int (*tormaven_train_progress_fn)(void* data, const tormaven_train_progress* progress);

typedef struct tormaven_train_options {
    uint64_t size;                 /* sizeof(tormaven_train_options) */
    const char* const* texts;      /* the training texts, n_texts of them */
    int32_t n_texts;
    const char* const* validation; /* held-out texts (NULL: a share of the windows) */
    int32_t n_validation;
    double validation_share;       /* without held-out texts: the share of the
                                    * windows (the last ones) used for validation */
    int32_t epochs;
    int32_t context_length;        /* tokens per training window */
    int32_t batch;                 /* tokens per optimizer step; divides context_length */
    float learning_rate;           /* at the first step */
    float learning_rate_end;       /* at the last step (cosine decay between) */
    float weight_decay;
    int32_t seed;                  /* order of the windows in each epoch */
    int32_t n_threads;             /* <= 0: the cores other processes leave free */
    const char* scratch_dir;       /* folder for the model's temporary copies */
    const char* checkpoint;        /* written (F32) after every complete epoch; NULL: none */
    tormaven_train_progress_fn progress;
    void* progress_data;
} tormaven_train_options;

/* One epoch of a training run. */
typedef struct tormaven_train_epoch {
    double train_loss;         /* mean cross-entropy per token (nats) */
    double validation_loss;    /* NaN without validation data or when interrupted */
    double validation_accuracy;/* share of tokens predicted exactly (NaN likewise) */
    double tokens;             /* training tokens processed */
    double seconds;            /* training and validation time */
    int32_t steps;             /* optimizer steps taken */
    int32_t complete;          /* 0: stopped (interrupted) during this epoch */
} tormaven_train_epoch;

typedef struct tormaven_perplexity_result {
    uint64_t size;         /* sizeof(tormaven_perplexity_result), set by the caller */
    double perplexity;     /* exp(mean_nll) */
    double mean_nll;       /* mean negative log-likelihood per scored token (nats) */
    double nll_error;      /* standard error of mean_nll */
    int64_t tokens;        /* tokens of the text */
    int64_t scored;        /* tokens scored */
    int32_t chunks;        /* context-sized chunks evaluated */
    int32_t n_ctx;         /* the context size used */
} tormaven_perplexity_result;

/*
 * X(name, result type, parameter list)
 *
 * The backend symbol is tormaven_<name>; the fallback symbol is
 * _tormaven_<name>. The order is the order of the slots in the table.
 *
 * Parameter names say what the package's own backend does with each value;
 * they are not part of the binary interface. The package only forwards the
 * values R code gives it, so another backend may give them its own meaning.
 */
#define TORMAVEN_BACKEND_FUNCTIONS(X)                                          \
    X(backend_init, tormaven_error_code, (const char** err))                   \
    X(backend_free, void, (void))                                              \
    X(model_load, tormaven_error_code,                                         \
      (const char* path, int32_t n_gpu_layers, bool use_mmap,                   \
       bool use_mlock, void** model_out, const char** err))                    \
    X(model_load_safe, tormaven_error_code,                                    \
      (const char* path, int32_t n_gpu_layers, bool use_mmap,                   \
       bool use_mlock, bool check_memory, int32_t reserve_mb, void** model_out, \
       const char** err))                                                      \
    X(model_free, void, (void* model))                                         \
    X(context_create, tormaven_error_code,                                     \
      (void* model, int32_t n_ctx, int32_t n_batch, int32_t n_threads,         \
       int32_t n_seq_max, void** context_out, const char** err))               \
    X(context_free, void, (void* context))                                     \
    X(tokenize, tormaven_error_code,                                           \
      (void* model, const char* text, bool add_special, int32_t** ids_out,     \
       size_t* count_out, const char** err))                                   \
    X(detokenize, tormaven_error_code,                                         \
      (void* model, const int32_t* ids, size_t count, char** text_out,         \
       const char** err))                                                      \
    X(apply_chat_template, tormaven_error_code,                                \
      (void* model, const char* tmpl, const chat_message* messages,            \
       size_t count, bool add_assistant, char** text_out, const char** err))   \
    X(generate, tormaven_error_code,                                           \
      (void* context, const int32_t* ids, size_t count, int32_t max_tokens,    \
       int32_t top_k, float top_p, float temperature, int32_t repeat_last_n,   \
       float repeat_penalty, int32_t seed, char** text_out, const char** err)) \
    X(generate_parallel, tormaven_error_code,                                  \
      (void* context, const char** prompts, int32_t count,                     \
       const parallel_settings* settings, char*** texts_out,                   \
       const char** err))                                                      \
    X(free_tokens, void, (int32_t* ids))                                       \
    X(free_string, void, (char* text))                                         \
    X(free_string_array, void, (char** texts, int32_t count))                  \
    X(token_get_text, tormaven_error_code,                                     \
      (void* model, int32_t token, char** text_out, const char** err))         \
    X(token_bos, int32_t, (void* model))                                       \
    X(token_eos, int32_t, (void* model))                                       \
    X(token_sep, int32_t, (void* model))                                       \
    X(token_nl, int32_t, (void* model))                                        \
    X(token_pad, int32_t, (void* model))                                       \
    X(token_eot, int32_t, (void* model))                                       \
    X(add_bos_token, bool, (void* model))                                      \
    X(add_eos_token, bool, (void* model))                                      \
    X(token_fim_pre, int32_t, (void* model))                                   \
    X(token_fim_mid, int32_t, (void* model))                                   \
    X(token_fim_suf, int32_t, (void* model))                                   \
    X(token_get_attr, int32_t, (void* model, int32_t token))                   \
    X(token_get_score, float, (void* model, int32_t token))                    \
    X(token_is_eog, bool, (void* model, int32_t token))                        \
    X(token_is_control, bool, (void* model, int32_t token))                    \
    X(download_model, tormaven_error_code,                                     \
      (const char* model_url, const char* output_path, bool show_progress,     \
       const char** err))                                                      \
    X(resolve_model, tormaven_error_code,                                      \
      (const char* model_url, char** path_out, const char** err))              \
    X(estimate_model_memory, uint64_t, (const char* path, const char** err))   \
    X(check_memory_available, bool, (uint64_t amount, const char** err))       \
    X(set_verbosity, void, (int32_t level))                                    \
    X(model_metadata, tormaven_error_code,                                     \
      (void* model, char*** keys_out, char*** values_out, int32_t* count_out,  \
       const char** err))

/*
 * Optional extension functions, in the same form. The package looks them up
 * (by the same two names) only after the 37 functions above have all been
 * found; any of them may be missing. A missing extension disables only the
 * feature that needs it, which then stops with an R error saying so; a
 * backend written to the 37 functions alone keeps working unchanged.
 *
 * Extensions follow the conventions above. New ones are added at the end.
 */
#define TORMAVEN_BACKEND_EXTENSIONS(X)                                         \
    /* Registers the function the backend calls, on the calling thread only,  \
     * between steps of long work (decoding, loading a model, transfers,      \
     * tokenizing long texts). A non-zero answer asks the backend to stop:    \
     * the work is abandoned, everything it allocated is released, and the    \
     * call fails with a message (generate_with instead succeeds              \
     * with the text so far and TORMAVEN_STOP_INTERRUPTED). NULL unregisters  \
     * it. */                                                                 \
    X(set_interrupt_check, void,                                               \
      (int (*check)(void* data), void* data))                                  \
    /* tokenize with a choice: parse_special false reads the text of special  \
     * tokens (e.g. "<s>") as plain text, so user text cannot become control  \
     * tokens; true is what tokenize does. */                                 \
    X(tokenize_special, tormaven_error_code,                                   \
      (void* model, const char* text, bool add_special, bool parse_special,    \
       int32_t** ids_out, size_t* count_out, const char** err))                \
    /* Facts about a model (architecture, size, parameters, vocabulary,       \
     * training context ...) and about a context (the context size, batch,    \
     * threads and sequences in use) as key and value strings, released like  \
     * model_metadata's arrays. */                                            \
    X(model_info, tormaven_error_code,                                         \
      (void* model, char*** keys_out, char*** values_out, int32_t* count_out,  \
       const char** err))                                                      \
    X(context_info, tormaven_error_code,                                       \
      (void* context, char*** keys_out, char*** values_out,                    \
       int32_t* count_out, const char** err))                                  \
    /* Uses the llama.cpp RPC servers in servers ("host:port,host:port"; an   \
     * empty string: none) for the offloaded layers of models loaded from now \
     * on. Fails when a server cannot be reached. */                          \
    X(set_rpc_servers, tormaven_error_code,                                    \
      (const char* servers, const char** err))                                 \
    /* The devices holding a model: one line per device, tab-separated: name, \
     * where (an RPC server's address, or "local"), layers, MiB of weights. */ \
    X(model_devices, tormaven_error_code,                                      \
      (void* model, char** text_out, const char** err))                        \
    /* Embeddings of count texts (a NULL text is skipped: 0 rows), computed   \
     * in batches in an embedding context the backend keeps with the model.   \
     * pooling: -1 the model's own, 0 none (one row per token), 1 mean,       \
     * 2 first token (CLS), 3 last token. normalize scales every row to unit  \
     * Euclidean length. n_ctx (<= 0: the default) bounds the tokens of one   \
     * text, n_threads <= 0 uses the usable cores. On success *values_out     \
     * holds the rows one after another (*dim_out floats each), *rows_out the \
     * number of rows of each text and *pooling_out the pooling used; both    \
     * arrays are released with tormaven_free_embeddings (also when empty). */ \
    X(embed, tormaven_error_code,                                              \
      (void* model, const char** texts, int32_t count, int32_t pooling,        \
       bool normalize, int32_t n_ctx, int32_t n_threads, float** values_out,   \
       int32_t** rows_out, int32_t* dim_out, int32_t* pooling_out,             \
       const char** err))                                                      \
    X(free_embeddings, void, (float* values, int32_t* rows))                   \
    /* A JSON schema (JSON text) turned into a GBNF grammar by llama.cpp's    \
     * own converter; fails with the converter's message for invalid JSON or \
     * a schema it cannot convert. Release the text with free_string. */      \
    X(json_schema_to_grammar, tormaven_error_code,                             \
      (const char* schema, char** grammar_out, const char** err))              \
    /* Checks that a GBNF grammar (start rule "root") parses for the model's  \
     * vocabulary; fails with the parser's message when it does not. */       \
    X(grammar_check, tormaven_error_code,                                      \
      (void* model, const char* grammar, const char** err)) \
    /* download_model and resolve_model with limits and a progress callback   \
     * (see tormaven_download_options); a null options pointer means the      \
     * defaults, which the two plain functions use as well. */                \
    X(download_model_with, tormaven_error_code,                                \
      (const char* model_url, const char* output_path,                         \
       const tormaven_download_options* options, const char** err))            \
    X(resolve_model_with, tormaven_error_code,                                 \
      (const char* model_url, const tormaven_download_options* options,        \
       char** path_out, const char** err))                                     \
    /* Generation of `count` prompts with a request record (see           \
     * tormaven_generation_request): on success the `count` result records \
     * at `results` (each with its size set) are filled in prompt order;    \
     * release each with free_generation_result. A stop request of the     \
     * host's interrupt check ends generation with the text so far and      \
     * TORMAVEN_STOP_INTERRUPTED, not with a failure. */                    \
    X(generate_with, tormaven_error_code,                                      \
      (void* context, const tormaven_prompt* prompts, int32_t count,           \
       const tormaven_generation_request* request,                             \
       tormaven_generation_result* results, const char** err))                 \
    /* Releases what the backend stored in a result record and clears those   \
     * fields; a record that holds nothing is fine. */                        \
    X(free_generation_result, void, (tormaven_generation_result* result))      \
    /* The sizes of tormaven_generation_request, tormaven_prompt and          \
     * tormaven_generation_result this backend was built with: fields that   \
     * end beyond them are not read (request, prompt) or not filled (result). \
     * NULL pointers are skipped. */                                          \
    X(generation_record_sizes, void,                                           \
      (uint64_t* request_size, uint64_t* prompt_size, uint64_t* result_size))  \
    /* resolve_model_with that also takes references to a model hub:         \
     * "hf:owner/repo" with an optional ":QUANT" (the file that quantisation  \
     * names, picked as llama.cpp's -hf option picks it), "hf:owner/repo/     \
     * path/file.gguf", and the same after "hf.co/" or "huggingface.co/".     \
     * The hub is MODEL_ENDPOINT (or HF_ENDPOINT), else huggingface.co. A     \
     * file split in parts is fetched whole and the first part's path given. \
     * See tormaven_resolve_options. */                                       \
    X(resolve_model_ex, tormaven_error_code,                                   \
      (const char* reference, const tormaven_resolve_options* options,         \
       char** path_out, const char** err))                                     \
    /* LoRA adapters (GGUF files made for this model's base model) with a     \
     * scale each: model_set_lora loads them and keeps them with the model   \
     * as the adapters contexts made from it start with; context_set_lora    \
     * sets the adapters a context applies from now on (loading those not    \
     * yet loaded), emptying its cache when they change. count 0: none. An   \
     * adapter made for another base model is refused with the engine's      \
     * reason. */                                                             \
    X(model_set_lora, tormaven_error_code,                                     \
      (void* model, const char* const* paths, const float* scales,             \
       int32_t count, const char** err))                                       \
    X(context_set_lora, tormaven_error_code,                                   \
      (void* context, const char* const* paths, const float* scales,           \
       int32_t count, const char** err))                                       \
    /* Saves what a context's cache holds (the engine's state, the tokens it  \
     * was computed from, and what it fits: the model, the context size, the \
     * LoRA adapters) with extra_size bytes of the caller's own to the file   \
     * path, which is written whole or not at all. */                         \
    X(context_save, tormaven_error_code,                                       \
      (void* context, const char* path, const void* extra, size_t extra_size,  \
       const char** err))                                                      \
    /* Restores a context from a file of context_save. A damaged file, or one \
     * saved with another model, context size or adapters, fails with what   \
     * differs; the context then holds nothing of it. The caller's bytes     \
     * come back in *extra_out (NUL-terminated, released with free_string),  \
     * their count in *extra_size_out. */                                     \
    X(context_load, tormaven_error_code,                                       \
      (void* context, const char* path, char** extra_out,                      \
       size_t* extra_size_out, const char** err))                              \
    /* Relevance scores of count documents for a query from a reranking       \
     * model (one that declares pooling "rank"), from its own head. n_ctx      \
     * bounds the tokens of one query and document (<= 0: the default),      \
     * n_threads <= 0 uses the usable cores. *scores_out holds count floats   \
     * (NaN for a pair with no tokens), released with                         \
     * free_embeddings(scores, NULL). */                                      \
    X(rerank, tormaven_error_code,                                             \
      (void* model, const char* query, const char* const* documents,           \
       int32_t count, int32_t n_ctx, int32_t n_threads, float** scores_out,    \
       const char** err))                                                      \
    /* Writes the model file input quantized to `type` (a name of             \
     * quantize_types, any case) to output, through a temporary file beside   \
     * it renamed once complete. See tormaven_quantize_options. */            \
    X(quantize_model, tormaven_error_code,                                     \
      (const char* input, const char* output, const char* type,                \
       const tormaven_quantize_options* options, const char** err))            \
    /* The types quantize_model takes, one a line: the name, a tab, the       \
     * engine's description. Release the text with free_string. */           \
    X(quantize_types, tormaven_error_code, (char** text_out, const char** err)) \
    /* The caller's bytes in a file of context_save, without a context: the   \
     * file is checked as context_load checks it before it compares it with  \
     * a context. Released and counted as context_load's. */                 \
    X(state_text, tormaven_error_code,                                         \
      (const char* path, char** text_out, size_t* size_out, const char** err)) \
    /* Trains all weights of a copy of the model on the texts through the     \
     * engine's optimizer (AdamW) and hands the trained model out through     \
     * model_out: a new model, released with model_free, whose metadata is   \
     * the original's; the original is untouched. Texts are tokenized with    \
     * the model's special tokens (and an end-of-text token after each),      \
     * joined and cut into windows of context_length + 1 tokens. epochs_out  \
     * has room for options->epochs records; *n_epochs_out says how many      \
     * were filled. Stopped by the host's interrupt check or the progress     \
     * callback, it still succeeds, with the weights of the last complete     \
     * optimizer step and the last record marked incomplete. Fails, with the  \
     * original untouched, for models the engine cannot train (quantized      \
     * weights, other architectures) and for texts too short for a window. */ \
    X(train, tormaven_error_code,                                              \
      (void* model, const tormaven_train_options* options,                     \
       tormaven_train_epoch* epochs_out, int32_t* n_epochs_out,                \
       void** model_out, const char** err))                                    \
    /* Perplexity of the text as llama.cpp's perplexity tool computes it:     \
     * the tokens (special tokens added) in chunks of n_ctx, each decoded     \
     * from a beginning-of-text token, the second half of every chunk scored. \
     * Needs at least 2 * n_ctx tokens. n_ctx <= 0: the training context,     \
     * at most 512. */                                                        \
    X(perplexity, tormaven_error_code,                                         \
      (void* model, const char* text, int32_t n_ctx, int32_t n_threads,        \
       tormaven_perplexity_result* result, const char** err))                  \
    /* Writes the model to a GGUF file at path with its weights as type       \
     * ("f32", "f16" or "q8_0", the engine's quantizer deciding per tensor)   \
     * and the metadata of the file it came from. The file appears whole or   \
     * not at all. */                                                         \
    X(model_save, tormaven_error_code,                                         \
      (void* model, const char* path, const char* type, const char** err))         \
    /* A conversation rendered with a chat template as the model wrote it    \
     * (llama.cpp's chat library and its Jinja engine), JSON in and out.     \
     * The request holds "messages" (OpenAI's chat format: role, content,    \
     * tool_calls, tool_call_id, reasoning_content), "tools", "tool_choice", \
     * "template" (null: the model's own; a template name the model file     \
     * has; a name of the engine's built-in formats; else Jinja source) and  \
     * switches ("add_generation_prompt", "enable_thinking", "reasoning",    \
     * "kwargs", "prompt_only", "bounds"). The result holds the "prompt" and \
     * what reading the reply needs ("format", "parser", "grammar" ...), or  \
     * "builtin" (a built-in format's name: apply_chat_template renders it)  \
     * or "no_template". A hostile template fails within bounded steps and   \
     * memory. Release the text with free_string. */                         \
    X(chat_render, tormaven_error_code,                                        \
      (void* model, const char* request, char** result_out, const char** err)) \
    /* A model's reply read into "content", "reasoning_content" and          \
     * "tool_calls" by the parser chat_render gave (JSON in and out: "text", \
     * "format", "parser", "generation_prompt", "reasoning"). */             \
    X(chat_parse, tormaven_error_code,                                         \
      (const char* request, char** result_out, const char** err))              \
    /* The host's long jump (R's error handling) has just left the innermost  \
     * call on this thread without returning: the backend puts back what     \
     * that call had changed for its span (standard error, the engine's log,  \
     * interrupt and assertion handling). Memory the call held is lost. */    \
    X(call_abandoned, void, (void))                                            \
    /* tokenize (special tokens added as add_special says) where the text of  \
     * special tokens is read as those tokens except inside the n_spans byte  \
     * ranges [spans[2i], spans[2i + 1]) of the text, in order and not        \
     * overlapping: the messages a chat template placed, which stay plain     \
     * text. Without spans it is tokenize. */                                 \
    X(tokenize_spans, tormaven_error_code,                                     \
      (void* model, const char* text, const int32_t* spans, size_t n_spans,    \
       bool add_special, int32_t** ids_out, size_t* count_out,                 \
       const char** err))                                                      \
    /* Whether draft_model can draft for the model of context in speculative  \
     * decoding (the request's draft_model): the same vocabulary, as          \
     * llama.cpp's speculative code requires it (type, begin and end tokens,  \
     * sizes, token texts); fails with what differs. With this extension the  \
     * backend reads the request's draft fields. */                           \
    X(draft_check, tormaven_error_code,                                        \
      (void* context, void* draft_model, const char** err))                   \
    /* A vision model's projector (an "mmproj" GGUF file of llama.cpp's       \
     * multimodal library, made for this model) loaded and kept with the     \
     * model, so that generation requests on its contexts can carry images;  \
     * it replaces one set before. *marker_out receives the text that stands \
     * for an image in a prompt (release with free_string). A file that is   \
     * not a projector, or one made for another model, fails, and the model  \
     * keeps what it had. */                                                  \
    X(model_set_projector, tormaven_error_code,                                \
      (void* model, const char* path, char** marker_out, const char** err))  \
    /* The positions a text prompt with images takes in a context of the     \
     * model, laid out as generation lays it out: its text's tokens (special \
     * tokens added, special-token text read as parse_special says) and the \
     * positions of each image, which the projector decides. Fails as a     \
     * generation request with the same prompt and images would. */         \
    X(prompt_positions, tormaven_error_code,                                   \
      (void* model, const char* text, const tormaven_images* images,           \
       bool parse_special, int32_t* n_out, const char** err))

/* One function-pointer type per backend function: tormaven_<name>_fn. */
#define TORMAVEN_DECLARE_FN_TYPE(name, result, params) \
    typedef result(*tormaven_##name##_fn) params;
TORMAVEN_BACKEND_FUNCTIONS(TORMAVEN_DECLARE_FN_TYPE)
TORMAVEN_BACKEND_EXTENSIONS(TORMAVEN_DECLARE_FN_TYPE)
#undef TORMAVEN_DECLARE_FN_TYPE

/* Prototypes of the functions a backend library defines and exports. Only a
 * backend sees them (it defines TORMAVEN_BACKEND_BUILD before including this
 * header): the package itself reaches the backend through its table only. */
#ifdef TORMAVEN_BACKEND_BUILD
#if defined(_WIN32)
#define TORMAVEN_BACKEND_EXPORT __declspec(dllexport)
#else
#define TORMAVEN_BACKEND_EXPORT __attribute__((visibility("default")))
#endif
#define TORMAVEN_DECLARE_FN(name, result, params) \
    TORMAVEN_BACKEND_EXPORT result tormaven_##name params;
TORMAVEN_BACKEND_FUNCTIONS(TORMAVEN_DECLARE_FN)
TORMAVEN_BACKEND_EXTENSIONS(TORMAVEN_DECLARE_FN)
#undef TORMAVEN_DECLARE_FN
#endif /* TORMAVEN_BACKEND_BUILD */

#ifdef __cplusplus
}
#endif

#endif /* TORMAVEN_BACKEND_H */
