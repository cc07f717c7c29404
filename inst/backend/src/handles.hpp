// The model and context behind the opaque handles, and what they keep:
// the model file's identity, the KV cache's tokens per sequence, the thread
// pool's state.
#pragma once

#define TORMAVEN_BACKEND_BUILD
#include "tormaven_backend.h"
#include "platform.hpp"

#include "llama.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tmb {

// The embedding context kept with a model (embed.cpp); released with it.
struct EmbedState;
void embed_state_free(EmbedState* s);
// The chat templates parsed for a model (chat_render.cpp); released with it.
struct ChatTemplates;
void chat_templates_free(ChatTemplates* t);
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
    ChatTemplates* chat = nullptr;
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
// Casts an opaque handle, returning nullptr when it is null or does not carry
// the expected tag (a cheap guard against passing the wrong kind of handle).
Model* as_model(void* p);
Context* as_context(void* p);

}  // namespace tmb
