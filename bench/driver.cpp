// The C++ side of the benchmark's engine rows: the same work as the backend's
// generation, written directly on llama.cpp with no backend library and no R.
//
//   driver gen   MODEL LIBDIR PROMPT MAX_TOKENS THREADS N_CTX REPS TEXT_OUT
//       loads MODEL, makes a context, generates once untimed (warm-up), then
//       REPS times timed; prints "gen SECONDS N_GENERATED" per timed run and
//       writes the generated text to TEXT_OUT.
//   driver bgen  MODEL BACKEND PROMPT MAX_TOKENS THREADS N_CTX REPS TEXT_OUT
//       as gen, but through the backend library BACKEND (opened with dlopen,
//       as the package opens it) instead of llama.cpp directly: separates
//       what the backend costs from what R costs.
//   driver first MODEL LIBDIR PROMPT THREADS N_CTX
//       in a fresh process: loads the CPU code, the model, makes a context and
//       generates one token; prints "first SECONDS RSS_AT_START PEAK_RSS".
//   driver bfirst MODEL BACKEND PROMPT THREADS N_CTX
//       as first, through the backend library (dlopen'd, as R opens it).
//   driver embed MODEL LIBDIR TEXTS THREADS REPS OUT
//       embeddings of every line of the file TEXTS with the model's own
//       pooling, normalised, as the backend's embedding extension computes
//       them: an embedding context of the training context's size (at most
//       2048) with n_batch = n_ubatch = n_ctx, one KV buffer, as many
//       sequences per batch as the engine allows; texts packed whole into
//       batches. One untimed run, then REPS timed ones; prints
//       "embed SECONDS N_TEXTS" per timed run and writes the vectors of the
//       last run to OUT as raw floats.
//
// Settings are those of the backend's context_create and generate with the
// values the R side passes: n_batch = n_ubatch = 512, n_seq_max 1, one KV
// buffer (kv_unified), no perf counters, greedy sampling without penalties,
// the prompt tokenized with add_special and parse_special, an end-of-
// generation token ending the run. LIBDIR is the folder of the engine
// libraries the backend uses, where the CPU variants are loaded from.
#include "llama.h"
#include "ggml-backend.h"
#include "tormaven_backend.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double status_bytes(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(f, line)) {
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atof(line.c_str() + n + 1) * 1024.0;
    }
    return -1;
}

void quiet_log(ggml_log_level, const char*, void*) {}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "driver: %s\n", what.c_str());
    std::exit(1);
}

llama_model* load_model(const char* path, const char* libdir) {
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
    ggml_backend_load_all_from_path(libdir);
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = 0;
    llama_model* m = llama_model_load_from_file(path, mp);
    if (!m) die(std::string("cannot load ") + path);
    return m;
}

llama_context* make_context(llama_model* m, int32_t n_ctx, int32_t threads) {
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(n_ctx);
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    cp.n_seq_max = 1;
    cp.kv_unified = true;
    cp.no_perf = true;
    llama_context* c = llama_init_from_model(m, cp);
    if (!c) die("cannot create a context");
    return c;
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
    std::vector<llama_token> ids(text.size() + 8);
    int32_t n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), ids.data(),
                               static_cast<int32_t>(ids.size()), true, true);
    if (n < 0) die("tokenize failed");
    ids.resize(static_cast<size_t>(n));
    return ids;
}

// One greedy generation, as the backend runs a single sequence: clear the
// cache, feed the prompt to the sampler and decode it (in n_batch pieces,
// logits for the last token only), then sample, append the piece and decode
// the sampled token until max_tokens, an end-of-generation token or a full
// context.
int32_t generate(llama_context* ctx, const llama_vocab* vocab, const std::vector<llama_token>& prompt,
                 int32_t max_tokens, std::string& text) {
    llama_memory_clear(llama_get_memory(ctx), true);
    llama_sampler_chain_params sp = llama_sampler_chain_default_params();
    sp.no_perf = true;
    llama_sampler* chain = llama_sampler_chain_init(sp);
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    for (llama_token t : prompt) llama_sampler_accept(chain, t);

    const int32_t n_batch = static_cast<int32_t>(llama_n_batch(ctx));
    const int32_t n_ctx = static_cast<int32_t>(llama_n_ctx(ctx));
    llama_batch batch = llama_batch_init(n_batch, 0, 1);
    auto add = [&](llama_token t, llama_pos pos, bool logits) {
        const int32_t i = batch.n_tokens++;
        batch.token[i] = t;
        batch.pos[i] = pos;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = logits ? 1 : 0;
    };
    llama_pos pos = 0;
    const int32_t n = static_cast<int32_t>(prompt.size());
    for (int32_t i = 0; i < n; ++i) {
        add(prompt[static_cast<size_t>(i)], pos++, i == n - 1);
        if (batch.n_tokens == n_batch || i == n - 1) {
            if (llama_decode(ctx, batch) != 0) die("decoding the prompt failed");
            batch.n_tokens = 0;
        }
    }
    int32_t n_gen = 0;
    int32_t logits_idx = -1;  // the last token of the last batch
    text.clear();
    for (;;) {
        llama_token t = llama_sampler_sample(chain, ctx, logits_idx);
        if (llama_vocab_is_eog(vocab, t)) break;
        char buf[128];
        int32_t k = llama_token_to_piece(vocab, t, buf, sizeof buf, 0, false);
        if (k > 0) text.append(buf, static_cast<size_t>(k));
        ++n_gen;
        if ((max_tokens > 0 && n_gen >= max_tokens) || pos >= n_ctx) break;
        batch.n_tokens = 0;
        add(t, pos++, true);
        if (llama_decode(ctx, batch) != 0) die("decoding failed");
    }
    llama_batch_free(batch);
    llama_sampler_free(chain);
    return n_gen;
}

// One pass over all texts: the vectors of every text, row after row.
void embed_all(llama_context* ctx, const std::vector<std::vector<llama_token>>& inputs, int32_t dim,
               std::vector<float>& out) {
    const int32_t cap = static_cast<int32_t>(llama_n_batch(ctx));
    const int32_t max_seq = static_cast<int32_t>(llama_n_seq_max(ctx));
    out.assign(inputs.size() * static_cast<size_t>(dim), 0.0f);
    llama_batch batch = llama_batch_init(cap, 0, 1);
    std::vector<size_t> in_batch;
    auto flush = [&]() {
        if (batch.n_tokens == 0) return;
        llama_memory_clear(llama_get_memory(ctx), true);
        if (llama_decode(ctx, batch) != 0) die("embedding decode failed");
        for (size_t s = 0; s < in_batch.size(); ++s) {
            const float* e = llama_get_embeddings_seq(ctx, static_cast<llama_seq_id>(s));
            if (!e) die("no pooled embedding");
            float* dst = out.data() + in_batch[s] * static_cast<size_t>(dim);
            double sum = 0.0;
            for (int32_t j = 0; j < dim; ++j) sum += static_cast<double>(e[j]) * e[j];
            const double norm = sum > 0.0 ? 1.0 / std::sqrt(sum) : 0.0;
            for (int32_t j = 0; j < dim; ++j) dst[j] = static_cast<float>(e[j] * norm);
        }
        in_batch.clear();
        batch.n_tokens = 0;
    };
    for (size_t i = 0; i < inputs.size(); ++i) {
        const int32_t n = static_cast<int32_t>(inputs[i].size());
        if (batch.n_tokens + n > cap || static_cast<int32_t>(in_batch.size()) >= max_seq) flush();
        const llama_seq_id seq = static_cast<llama_seq_id>(in_batch.size());
        for (int32_t k = 0; k < n; ++k) {
            const int32_t j = batch.n_tokens++;
            batch.token[j] = inputs[i][static_cast<size_t>(k)];
            batch.pos[j] = k;
            batch.n_seq_id[j] = 1;
            batch.seq_id[j][0] = seq;
            batch.logits[j] = 1;
        }
        in_batch.push_back(i);
    }
    flush();
    llama_batch_free(batch);
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = clock_type::now();
    const double rss_start = status_bytes("VmRSS");
    if (argc < 2) die("usage: driver gen|first ...");
    const std::string mode = argv[1];
    if (mode == "gen" && argc == 10) {
        const int32_t max_tokens = std::atoi(argv[5]);
        const int32_t threads = std::atoi(argv[6]);
        const int32_t n_ctx = std::atoi(argv[7]);
        const int reps = std::atoi(argv[8]);
        llama_model* m = load_model(argv[2], argv[3]);
        const llama_vocab* vocab = llama_model_get_vocab(m);
        llama_context* ctx = make_context(m, n_ctx, threads);
        const std::vector<llama_token> prompt = tokenize(vocab, argv[4]);
        std::string text;
        generate(ctx, vocab, prompt, max_tokens, text);  // warm-up
        for (int r = 0; r < reps; ++r) {
            const auto t0 = clock_type::now();
            const int32_t n_gen = generate(ctx, vocab, prompt, max_tokens, text);
            const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
            std::printf("gen %.9f %d\n", s, n_gen);
        }
        std::ofstream(argv[9], std::ios::binary) << text;
        llama_free(ctx);
        llama_model_free(m);
        llama_backend_free();
        return 0;
    }
    if ((mode == "bgen" && argc == 10) || (mode == "bfirst" && argc == 7)) {
        const bool first = mode == "bfirst";
        void* lib = dlopen(argv[3], RTLD_NOW | RTLD_LOCAL);
        if (!lib) die(dlerror());
#define TAKE(name) auto p_##name = reinterpret_cast<tormaven_##name##_fn>(dlsym(lib, "tormaven_" #name)); \
        if (!p_##name) die("missing tormaven_" #name);
        TAKE(backend_init) TAKE(model_load) TAKE(context_create) TAKE(tokenize) TAKE(generate)
        TAKE(free_string) TAKE(free_tokens) TAKE(context_free) TAKE(model_free)
#undef TAKE
        const int32_t max_tokens = first ? 1 : std::atoi(argv[5]);
        const int32_t threads = std::atoi(argv[first ? 5 : 6]);
        const int32_t n_ctx = std::atoi(argv[first ? 6 : 7]);
        const int reps = first ? 0 : std::atoi(argv[8]);
        const char* err = nullptr;
        void* model = nullptr;
        void* ctx = nullptr;
        int32_t* ids = nullptr;
        size_t n = 0;
        if (p_backend_init(&err) != 0 || p_model_load(argv[2], 0, true, false, &model, &err) != 0 ||
            p_context_create(model, n_ctx, 0, threads, 1, &ctx, &err) != 0 ||
            p_tokenize(model, argv[4], true, &ids, &n, &err) != 0)
            die(err ? err : "backend call failed");
        char* text = nullptr;
        for (int r = 0; r <= reps; ++r) {  // run 0 is the warm-up
            if (text) p_free_string(text);
            text = nullptr;
            const auto t0 = clock_type::now();
            if (p_generate(ctx, ids, n, max_tokens, 0, 1.0f, 0.0f, 0, 1.0f, 1, &text, &err) != 0)
                die(err ? err : "generate failed");
            const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
            if (r > 0) std::printf("bgen %.9f\n", s);
        }
        if (first) {
            const double s = std::chrono::duration<double>(clock_type::now() - start).count();
            std::printf("first %.9f %.0f %.0f\n", s, rss_start, status_bytes("VmHWM"));
        } else {
            std::ofstream(argv[9], std::ios::binary) << text;
        }
        p_free_string(text);
        p_free_tokens(ids);
        p_context_free(ctx);
        p_model_free(model);
        return 0;
    }
    if (mode == "embed" && argc == 8) {
        const int32_t threads = std::atoi(argv[5]);
        const int reps = std::atoi(argv[6]);
        llama_model* m = load_model(argv[2], argv[3]);
        const llama_vocab* vocab = llama_model_get_vocab(m);
        std::vector<std::vector<llama_token>> inputs;
        std::ifstream in(argv[4]);
        std::string line;
        while (std::getline(in, line)) inputs.push_back(tokenize(vocab, line));
        const int32_t train = llama_model_n_ctx_train(m);
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = static_cast<uint32_t>(train > 0 && train < 2048 ? train : 2048);
        cp.n_batch = cp.n_ctx;
        cp.n_ubatch = cp.n_ctx;
        cp.n_seq_max = static_cast<uint32_t>(std::min<size_t>(llama_max_parallel_sequences(), cp.n_ctx));
        cp.kv_unified = true;
        cp.embeddings = true;
        cp.no_perf = true;
        cp.n_threads = threads;
        cp.n_threads_batch = threads;
        llama_context* ctx = llama_init_from_model(m, cp);
        if (!ctx) die("cannot create an embedding context");
        const int32_t dim = llama_model_n_embd_out(m);
        std::vector<float> out;
        embed_all(ctx, inputs, dim, out);  // warm-up
        for (int r = 0; r < reps; ++r) {
            const auto t0 = clock_type::now();
            embed_all(ctx, inputs, dim, out);
            const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
            std::printf("embed %.9f %zu\n", s, inputs.size());
        }
        std::ofstream(argv[7], std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
        llama_free(ctx);
        llama_model_free(m);
        llama_backend_free();
        return 0;
    }
    if (mode == "first" && argc == 7) {
        const int32_t threads = std::atoi(argv[5]);
        const int32_t n_ctx = std::atoi(argv[6]);
        llama_model* m = load_model(argv[2], argv[3]);
        const llama_vocab* vocab = llama_model_get_vocab(m);
        llama_context* ctx = make_context(m, n_ctx, threads);
        std::string text;
        generate(ctx, vocab, tokenize(vocab, argv[4]), 1, text);
        const double s = std::chrono::duration<double>(clock_type::now() - start).count();
        std::printf("first %.9f %.0f %.0f\n", s, rss_start, status_bytes("VmHWM"));
        llama_free(ctx);
        llama_model_free(m);
        llama_backend_free();
        return 0;
    }
    die("usage: driver gen MODEL LIBDIR PROMPT MAX_TOKENS THREADS N_CTX REPS TEXT_OUT | "
        "driver first MODEL LIBDIR PROMPT THREADS N_CTX");
}
