// Shared pieces of the tormaven backend: error reporting, the model and
// context wrappers, and small helpers used by several translation units.
#pragma once

#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"
#include "platform.hpp"

#include "llama.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tmb {

// Result codes. Any non-zero value means failure; the distinct values only
// help debugging, callers should rely on the message.
enum : int32_t {
    OK = 0,
    ERR_ARGUMENT = 1,   // a null pointer or an out-of-range value
    ERR_IO = 2,         // file missing, unreadable, not writable
    ERR_MODEL = 3,      // the engine refused the model file
    ERR_CONTEXT = 4,    // context creation or decoding failed
    ERR_MEMORY = 5,     // not enough memory
    ERR_NETWORK = 6,    // a download failed
    ERR_TEMPLATE = 7,   // chat template missing or not recognised
    ERR_INTERNAL = 8,   // an unexpected C++ exception
    ERR_INTERRUPTED = 9,  // the host asked to stop (see interrupt_requested)
};

// Stores msg in a per-thread buffer that lives until the next failure on the
// same thread, points *err at it and returns code.
int32_t fail(const char** err, int32_t code, const std::string& msg);

// The last error line the engine logged on this thread (even when logging is
// silenced); appended to failure messages to say why the engine refused.
std::string take_engine_error();

// `message`, followed by the engine's last error line in parentheses when it
// logged one (taken, so it is not reported twice).
std::string with_engine_error(std::string message);

// ------------------------------------------------------------ interrupts
//
// The host registers a check function with tormaven_set_interrupt_check (the
// R package registers one that asks R whether the user pressed Ctrl-C). Long
// work polls interrupt_requested() between steps: decode steps, chunks of a
// long text, the engine's own callbacks (llama.cpp's abort_callback while a
// batch is computed, the model loader's progress_callback), transfers.
//
// The check is called only on the thread that registered it (the host's
// thread, usually the one that called into the backend), at most once every
// few milliseconds, so polling is cheap anywhere. Once it answers non-zero,
// a process-wide atomic flag stays set until the next InterruptScope starts;
// every thread, the engine's worker threads included, sees the flag. Work
// that sees it stops, releases what it allocated and fails with
// interrupted(err).

// True when the host asked to stop: polls the host's check on its thread,
// reads the flag elsewhere.
bool interrupt_requested();

// Clears the flag for the span of one long operation (on entry and on exit),
// so that a stop request never leaks into the next call.
class InterruptScope {
  public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// The nesting of InterruptScopes on this thread, and putting it back (to
// 0: the flag is cleared too); see CallFrame.
int interrupt_scope_depth();
void restore_interrupt_scope_depth(int depth);

// While alive, interrupt_requested() answers false (a stop request that
// came before stays recorded): for work that must finish once started,
// such as installing a trained model after training was stopped.
class InterruptsHeld {
  public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

// For llama.cpp's abort_callback (context) and progress_callback (model
// loader); data is unused.
bool engine_abort_callback(void* data);
bool engine_progress_callback(float progress, void* data);

// The failure every interrupted call reports.
int32_t interrupted(const char** err);

// Shows message on stderr like an engine error line (verbosity 1 and up),
// for failures the backend finds itself before the engine is asked.
void log_error_line(const std::string& message);

// Makes sure llama_backend_init ran and a CPU device is registered.
int32_t ensure_backend(const char** err);

// The embedding context kept with a model (embed.cpp); released with it.
struct EmbedState;
void embed_state_free(EmbedState* s);
// While alive, copies every line the engine logs on this thread into sink
// (whatever the verbosity).
class LogCapture {
  public:
    explicit LogCapture(std::string& sink);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

  private:
    std::string* previous_;
};

// While alive, every line the engine logs on this thread is shown to fn
// first. fn may throw to abandon the engine call that logs the line, where
// that call catches exceptions and its logging runs with no worker thread
// alive (quantize.cpp); the exception then unwinds through the engine's
// frames as EngineAbort does.
class LogObserver {
  public:
    LogObserver(void (*fn)(void* data, const char* text), void* data);
    ~LogObserver();
    LogObserver(const LogObserver&) = delete;
    LogObserver& operator=(const LogObserver&) = delete;
    void (*fn)(void*, const char*);
    void* data;

  private:
    LogObserver* previous_;
};

// An engine assertion (GGML_ASSERT / GGML_ABORT) raised on a thread inside a
// CatchEngineAborts scope: the engine's abort callback throws it instead of
// letting abort() end the process. what() is "file:line: assertion text".
struct EngineAbort : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// While alive, engine assertions raised on this thread unwind to the nearest
// handler as EngineAbort (the engine's own loaders catch it as a
// std::exception, clean up and report failure). Used around calls that run
// on the calling thread only: model loading, context creation, GGUF reading.
// Never around decoding, whose assertions can fire on the engine's worker
// threads or inside its thread pool, where unwinding is not sound.
class CatchEngineAborts {
public:
    CatchEngineAborts();
    ~CatchEngineAborts();
    CatchEngineAborts(const CatchEngineAborts&) = delete;
    CatchEngineAborts& operator=(const CatchEngineAborts&) = delete;

private:
    bool previous_;
};

// The message of the last engine assertion caught on this thread since the
// previous call, or "" (cleared by the call).
std::string take_engine_abort();

// ------------------------------------------------------------ calls
//
// Every exported function that reports failures runs inside TM_GUARD_BEGIN
// / TM_GUARD_END, which keep a CallFrame: what this thread's scopes
// (InterruptScope, LogCapture, CatchEngineAborts, a capture of standard
// error) had set when the call began. Their destructors undo what they set
// whichever way a call returns, also when an exception unwinds it. A long
// jump of the host out of a call (R's handler of a C stack overflow, or a
// host callback that does not stop its jumps) runs no destructor: the host
// then calls tormaven_call_abandoned(), which puts this thread's state back
// as the innermost frame kept it, standard error included.
class CallFrame {
  public:
    CallFrame() noexcept;
    ~CallFrame();
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

  private:
    size_t index_;
};

// What tormaven_call_abandoned does.
void abandon_innermost_call();

// Identity of a model file when it was loaded, to notice it being rewritten
// while the engine still maps it (nothing is open for a model read into
// memory, use_mmap = FALSE).
struct FileIdentity {
    platform::WatchedFile file;   // kept open: the mapped file itself
    platform::FileStamp loaded;   // its size and write time at load
};

// A LoRA adapter in use, with the path it was loaded from (adapters.cpp).
struct LoraUse {
    std::string path;  // absolute
    llama_adapter_lora* adapter = nullptr;
    float scale = 1.0f;
};

// The reference count starts at 1 for the caller's handle; every context
// made from the model adds one. The engine model is freed when it drops to 0,
// so model_free and context_free may come in either order.
struct Model {
    static constexpr uint32_t MAGIC = 0x4d4f444cu;  // "MODL"
    uint32_t magic = MAGIC;
    llama_model* model = nullptr;
    const llama_vocab* vocab = nullptr;
    int32_t n_vocab = 0;
    std::string path;  // as given to model_load
    std::string placement;  // devices holding the model's layers (placement_from_log)
    std::atomic<int> refs{1};
    EmbedState* embed = nullptr;
    FileIdentity file;
    // The process that loaded the model, and whether its weights are all
    // in this machine's memory (no GPU, no RPC server): a process made by
    // fork() shares the memory, not the devices' handles and connections.
    int64_t loaded_by = 0;
    bool memory_only = true;
    // Non-array metadata in file order, rendered as text at load (one pass
    // over the header, so model_metadata() is linear in the key count).
    std::vector<std::pair<std::string, std::string>> metadata;
    // LoRA adapters loaded for the model (the engine frees them with it),
    // and those contexts made from it start with.
    std::vector<LoraUse> lora_loaded;
    std::vector<LoraUse> lora_defaults;
    // What saving and training need that the engine does not keep
    // (model_file.hpp): the file's string-valued keys, and its first
    // quantized tensor ("name (type)"; training refuses quantized weights).
    std::vector<std::pair<std::string, std::string>> text_metadata;
    std::string quantized;
    bool trained = false;  // weights trained in this session (tormaven_train)
    Model() = default;
    ~Model() = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
};

// What a context's KV cache holds for one sequence id; kept by generate.cpp.
struct CachedSeq {
    // The tokens whose keys and values the cache holds at positions 0, 1,
    // ... . The cache may hold positions after them (left by a failed
    // decode); generation removes those before it reuses the sequence.
    std::vector<llama_token> tokens;
    // Some of them were decoded in a batch beside other sequences. Their
    // values can then differ in the last bits from a lone sequence's, so a
    // lone generation does not reuse them.
    bool batched = false;
};

// How a context uses threads (threads.cpp).
struct ThreadControl {
    ggml_threadpool* pool = nullptr;  // the engine thread pool attached to the context
    void (*pool_free)(ggml_threadpool*) = nullptr;
    int64_t pool_process = 0;         // the process whose threads the pool holds
    int32_t max = 1;                  // threads the context was made with
    int32_t now = 1;                  // threads in use
    bool adapt = false;               // follow the machine's load (default count only)
    // The current measurement window and the search for a better count.
    double window_wall = 0, window_cpu = 0;
    int64_t window_tokens = 0;
    int32_t calm = 0, calm_needed = 4;
    bool trying = false;
    double before_per_token = 0;
    double last_end = 0;
};

struct Context {
    static constexpr uint32_t MAGIC = 0x43545854u;  // "CTXT"
    uint32_t magic = MAGIC;
    Model* owner = nullptr;
    llama_context* ctx = nullptr;
    int32_t n_ctx = 0;
    int32_t n_batch = 0;
    int32_t n_seq_max = 0;
    std::vector<CachedSeq> cached;  // per sequence id
    ThreadControl threads;
    std::vector<LoraUse> lora;      // the adapters it applies
};

// Empties a context's KV cache and what it remembers of it (its cells were
// computed with other weights, or are about to be replaced).
void forget_cache(Context* c);

// A LoRA scale as text ("0.5", "1").
std::string scale_text(float scale);

// Applies adapters to a context (none: an empty list), emptying its cache
// when they change. OK or a failure through err.
int32_t apply_lora(Context* c, const std::vector<LoraUse>& adapters, const char** err);

void model_release(Model* m);

// False, with a message in why, when the file a model maps has been
// truncated or rewritten since it was loaded: touching the mapping would then
// end the process with SIGBUS or read weights that are not the model's.
// Always true for a model read into memory (use_mmap = FALSE).
bool model_file_unchanged(const Model* m, std::string& why);

// model_file_unchanged, and false with a message when the model holds
// devices (a GPU, RPC servers) and this is a process made by fork() after
// it was loaded (parallel::mclapply): the devices' handles and connections
// belong to the process that loaded it. What every use of a model checks.
bool model_usable(const Model* m, std::string& why);

// Records the identity of m->path for model_file_unchanged. (Windows refuses
// to truncate a mapped file, or to replace or delete it while the engine
// holds it open, but lets it be written in place.)
void record_file_identity(Model* m);
// RPC servers (rpc.cpp). The devices a model load is given: empty for the
// engine's own choice, else the local GPUs and the servers' devices,
// null-terminated.
std::vector<ggml_backend_dev_t> model_devices_for_load();
// True, with a message, when an exchange with an RPC server failed since the
// last look.
bool rpc_exchange_failed(std::string& why);
// Forgets failed exchanges so far (those of releasing objects on a server
// that is gone).
void rpc_forget_failures();
// One line per device from a model load's log: name, where, layers, MiB.
std::string placement_from_log(const std::string& log);

// Casts an opaque handle, returning nullptr when it is null or does not carry
// the expected tag (a cheap guard against passing the wrong kind of handle).
Model* as_model(void* p);
Context* as_context(void* p);

// Copies s into a malloc'd NUL-terminated buffer (nullptr when out of memory).
char* dup_string(const std::string& s);

// Hands s out through *out as a malloc'd copy the caller releases with
// tormaven_free_string; reports out of memory through err.
int32_t hand_out_string(const std::string& s, char** out, const char** err);

// Hands ids out through *ids_out as a malloc'd array (a real block also for
// none) the caller releases with tormaven_free_tokens, and their count;
// reports out of memory through err.
int32_t hand_out_ids(const std::vector<llama_token>& ids, int32_t** ids_out, size_t* count_out,
                     const char** err);

// Key and value strings, as the model facts and metadata queries hand them out.
using string_pairs = std::vector<std::pair<std::string, std::string>>;

// Clears the three outputs of a key and value query; false when one of them
// is NULL (nothing is written then).
bool clear_pair_outputs(char*** keys_out, char*** values_out, int32_t* count_out);

// Hands pairs out as two malloc'd string arrays the caller releases with
// tormaven_free_string_array; nothing is handed out (OK, outputs as
// clear_pair_outputs left them) when there are none. Reports out of memory
// through err.
int32_t hand_out_pairs(const string_pairs& pairs, char*** keys_out, char*** values_out,
                       int32_t* count_out, const char** err);

// A key and value query on a handle: clears the outputs, finds the handle's
// object with `as` (nullptr: the handle is refused with `invalid`) and hands
// out the pairs `facts` gives for it.
template <typename T, typename As, typename Facts>
int32_t pair_query(void* handle, As as, const char* invalid, char*** keys_out, char*** values_out,
                   int32_t* count_out, const char** err, Facts facts) {
    if (!clear_pair_outputs(keys_out, values_out, count_out))
        return fail(err, ERR_ARGUMENT, "output pointer is NULL");
    T* object = as(handle);
    if (!object) return fail(err, ERR_ARGUMENT, invalid);
    return hand_out_pairs(facts(object), keys_out, values_out, count_out, err);
}

// The longest text tokenize_text takes, in bytes (16 MiB: about 4 million
// tokens, more than any context holds).
constexpr size_t kMaxTokenizeBytes = size_t(16) << 20;

// Tokenizes text; with parse_special (what tokenize and generation do) the
// text of special tokens becomes those tokens. Returns false with a message
// when the engine refuses, or when the text is longer than kMaxTokenizeBytes
// or needs more memory than is available. A long text is tokenized in pieces
// with the same ids, polling interrupt_requested() between them; the message
// is then "interrupted".
bool tokenize_text(const Model* m, const std::string& text, bool add_special,
                   std::vector<llama_token>& out, std::string& why, bool parse_special = true);

// The engine's sampler for a GBNF grammar (start rule "root") over the
// model's vocabulary, or nullptr with the parser's message in `why` when
// the grammar does not parse or is beyond the limits of grammar_scan.hpp;
// *code (when given) is then ERR_ARGUMENT, or ERR_INTERRUPTED when the host
// asked to stop while a long grammar was checked.
llama_sampler* make_grammar_sampler(const Model* m, const char* grammar, std::string& why,
                                    int32_t* code = nullptr);

// Applies a grammar's sampler to the candidates a slice at a time, polling
// interrupt_requested() between slices (the engine checks every candidate
// against every way the grammar can go on, which takes long for a large
// grammar). False when the host asked to stop; the candidates are then
// partly filtered.
bool apply_grammar(llama_sampler* grammar, llama_token_data_array& candidates);

// Bytes of the file at path, or -1.
int64_t file_size(const std::string& path);

// Checks that path names a readable regular file that starts with the GGUF
// magic; OK, or a failure with a message naming the file.
int32_t check_model_file(const char* path, const char** err);

// Memory available to the process (MemAvailable from /proc/meminfo on
// Linux); ok is false when it cannot be read, and memory_unreadable() is
// the message for that.
uint64_t mem_available_bytes(bool& ok);
std::string memory_unreadable();

// The thread count of a context made without one: the physical cores this
// process may use, as the engine's own tools count them.
int32_t default_threads();

// Of those, the ones other processes leave free right now (at least 1).
int32_t free_threads_now();

// Attaches an engine thread pool of n_threads to a new context; adapt lets
// the context use fewer while other processes hold the cores. Released
// after llama_free with threads_release.
void threads_attach(Context* c, int32_t n_threads, bool adapt);
void threads_release(Context* c);

// llama_decode for a context: every decode of a context goes through here
// so that its thread count can follow the machine's load. Returns
// DECODE_RPC_FAILED when an exchange with an RPC server holding layers of
// the model failed meanwhile.
int32_t decode(Context* c, const llama_batch& batch);
constexpr int32_t DECODE_RPC_FAILED = -100;

// The context size used when none is asked for: the training context,
// capped at 2048.
int32_t default_n_ctx(int32_t n_ctx_train);

}  // namespace tmb

// Wraps the body of an exported function so no C++ exception crosses the C
// boundary.
#define TM_GUARD_BEGIN              \
    tmb::CallFrame tm_call_frame_;  \
    try {
#define TM_GUARD_END(err)                                                   \
    }                                                                       \
    catch (const tmb::EngineAbort& e) {                                     \
        return tmb::fail(err, tmb::ERR_MODEL,                                 \
                        std::string("the engine rejected the model: ") +    \
                            e.what());                                      \
    }                                                                       \
    catch (const std::bad_alloc&) {                                         \
        return tmb::fail(err, tmb::ERR_MEMORY, "out of memory");              \
    }                                                                       \
    catch (const std::exception& e) {                                       \
        return tmb::fail(err, tmb::ERR_INTERNAL,                              \
                        std::string("internal error: ") + e.what());        \
    }                                                                       \
    catch (...) {                                                           \
        return tmb::fail(err, tmb::ERR_INTERNAL, "internal error");           \
    }
