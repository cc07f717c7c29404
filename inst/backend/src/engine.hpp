// The engine as the families use it: starting it, tokenizing, grammars,
// decoding with the context's threads, RPC servers, model files, memory and
// default sizes.
#pragma once

#include "handles.hpp"

#include "llama.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tmb {

// Makes sure llama_backend_init ran and a CPU device is registered.
int32_t ensure_backend(const char** err);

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

// Whether a context of model m with params cp fits in the memory
// available: a failure naming `what` ("a context") when its cache and
// buffers would not, before the engine starts filling gigabytes.
int32_t check_context_memory(const Model* m, const llama_context_params& cp, const std::string& what,
                             const char** err);
// The engine's context for model m with params cp, its abort callback set
// to the host's stop requests; a failure with the engine's reason (an
// assertion of the engine's included) when the engine refuses it.
int32_t init_engine_context(const Model* m, llama_context_params& cp, const std::string& what, llama_context*& out,
                            const char** err);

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
