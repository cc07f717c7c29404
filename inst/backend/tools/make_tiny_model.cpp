// make_tiny_model VOCAB.gguf OUT.gguf [SEED] [--no-chat-template]
//                 [--bert] [--pooling=N] [--shape EMBD,LAYERS,FF,HEADS]
//                 [--f32] [--untied] [--ctx N] [--name TEXT] [--chat-template FILE]
//                 [--keep-tokens FILE] [--add-control TEXT]...
//                 [--reranker] [--lora=RANK] [--split=N] [--projector]
//                 [--vision IMAGE,PATCH,WIDTH,LAYERS]
//
// Writes a tiny llama-architecture model: the tokenizer (every tokenizer.*
// key) is copied from VOCAB.gguf, the weights are seeded pseudo-random
// numbers. The model talks gibberish; it exists so that loading,
// tokenizing, chat templates and generation can be exercised for real
// without a large download. The same seed always gives the same file.
//
// --bert writes a BERT-architecture encoder instead (non-causal attention,
// learned positions, layer norms with biases, no chat template), the shape
// of the usual sentence-embedding models; give it a WordPiece vocabulary
// such as llama.cpp's ggml-vocab-bert-bge.gguf. --pooling=N declares the
// pooling the model's embeddings use (llama.cpp's numbering: 0 none,
// 1 mean, 2 cls, 3 last).
//
// --shape makes a larger model of the same kind (e.g. 1024,8,2816,16 gives
// about 270 MB), for timings where the tiny one is too small to tell.
//
// For a model that is to be trained (the package's demonstration model
// starts as one): --f32 writes F32 weights; --untied adds an output
// projection of its own (the engine's training leaves the token embeddings
// as they are, so a tied output would not be trained); --ctx N sets the
// training context; --name TEXT and --chat-template FILE set general.name
// and the chat template; --keep-tokens FILE keeps only the vocabulary
// entries whose ids FILE lists (one per line, in the new order; special
// token ids follow them) and --add-control TEXT appends a control token
// (repeatable), e.g. ChatML's <|im_start|> and <|im_end|>.
//
// --reranker writes the BERT encoder with a relevance head, as reranking
// models have: pooling "rank" (4) and the classification tensors cls.* and
// cls.output.* that llama.cpp puts on the first token's vector, one score
// out.
//
// --lora=RANK writes, instead of a model, a LoRA adapter of that rank for
// the model the other arguments describe (its architecture and shape; the
// vocabulary file only names nothing here but is still read): A and B
// matrices for every layer's attention query and value projections, random
// (not zero) so that the adapter changes the model's output.
//
// --projector writes, instead of a model, a vision projector for the model
// of the same shape, as llama.cpp's multimodal library (mtmd) reads one: a
// CLIP vision tower (32 x 32 pixel images in 8 x 8 patches, two layers of
// width 32) and a LLaVA-style two-layer MLP ("mlp") into the model's
// embedding width; each image becomes 16 embeddings. --vision gives the
// tower another size: the image side and the patch side in pixels (the
// image a multiple of the patch), its width (feed-forward twice as wide;
// attention heads of 64 dimensions, or 4 heads under a width of 256) and
// its layers; each image becomes (IMAGE / PATCH)^2 embeddings. A wide, deep
// tower takes seconds to encode an image, for timing and interrupting it.
// --split=N writes the model in N parts, OUT-00001-of-0000N.gguf and so on
// (OUT without its .gguf), as llama.cpp's gguf-split does: the first part
// holds every key, each part its share of the tensors and the split.* keys.
#include "ggml.h"
#include "gguf.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int N_EMBD = 64;
int N_LAYER = 2;
int N_HEAD = 4;
int N_HEAD_KV = 4;
int N_FF = 128;
int N_CTX_TRAIN = 512;
ggml_type WEIGHT_TYPE = GGML_TYPE_F16;

// The projector's vision tower (--projector; --vision sets the four).
struct VisionShape {
    int image = 32, patch = 8, width = 32, layers = 2;
    int ff() const { return 2 * width; }
    int heads() const { return width < 256 ? 4 : width / 64; }
    int patches() const { return (image / patch) * (image / patch); }
    // The bytes of its tensors' data.
    size_t bytes(size_t weight_bytes) const {
        const size_t w = static_cast<size_t>(width);
        return static_cast<size_t>(patch) * patch * 3 * w * 2 + w * patches() * 4 +
               layers * ((4 * w * w + 2 * w * ff()) * weight_bytes + (8 * w + ff() + w) * 4) +
               w * N_EMBD * weight_bytes;
    }
};
VisionShape VISION;

const char* CHATML_TEMPLATE =
    "{% for message in messages %}"
    "{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n'}}"
    "{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}";

// splitmix64: small, fast and identical on every platform (unlike the
// standard library's distributions).
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // uniform in [-1, 1)
    float uniform() { return static_cast<float>((next() >> 40) * (1.0 / 8388608.0) - 1.0); }
};

ggml_tensor* new_weight(ggml_context* ctx, Rng& rng, const char* name, int64_t ne0, int64_t ne1,
                        float scale) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, WEIGHT_TYPE, ne0, ne1);
    ggml_set_name(t, name);
    for (int64_t i = 0; i < ne0 * ne1; ++i) {
        const float v = rng.uniform() * scale;
        if (WEIGHT_TYPE == GGML_TYPE_F32) static_cast<float*>(t->data)[i] = v;
        else static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(v);
    }
    return t;
}

// As new_weight, in F32 (tensors the engine adds to activations directly).
ggml_tensor* new_weight_f32(ggml_context* ctx, Rng& rng, const char* name, int64_t ne0, int64_t ne1,
                            float scale) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name);
    auto* data = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ne0 * ne1; ++i) data[i] = rng.uniform() * scale;
    return t;
}

// A 1-D F32 tensor filled with `value` (norm weights 1, biases 0).
ggml_tensor* new_const(ggml_context* ctx, const char* name, int64_t n, float value) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_name(t, name);
    auto* data = static_cast<float*>(t->data);
    for (int64_t i = 0; i < n; ++i) data[i] = value;
    return t;
}

ggml_tensor* new_norm(ggml_context* ctx, const char* name, int64_t n) { return new_const(ctx, name, n, 1.0f); }

// The BERT encoder's hyperparameters and tensors (llama.cpp's "bert"
// architecture: token, token-type and position embeddings, an embedding
// norm, then per layer biased Q/K/V/output projections, a norm after
// attention, a biased GELU feed-forward and a norm after it).
void add_bert(gguf_context* out, ggml_context* ctx, Rng& rng, int64_t n_vocab) {
    gguf_set_val_str(out, "general.architecture", "bert");
    gguf_set_val_str(out, "general.name", "tormaven tiny bert");
    gguf_set_val_u32(out, "general.file_type", 1);
    gguf_set_val_u32(out, "bert.context_length", N_CTX_TRAIN);
    gguf_set_val_u32(out, "bert.embedding_length", N_EMBD);
    gguf_set_val_u32(out, "bert.block_count", N_LAYER);
    gguf_set_val_u32(out, "bert.feed_forward_length", N_FF);
    gguf_set_val_u32(out, "bert.attention.head_count", N_HEAD);
    gguf_set_val_f32(out, "bert.attention.layer_norm_epsilon", 1e-12f);
    gguf_set_val_bool(out, "bert.attention.causal", false);
    if (gguf_find_key(out, "tokenizer.ggml.token_type_count") < 0)
        gguf_set_val_u32(out, "tokenizer.ggml.token_type_count", 2);

    const float s_proj = 1.0f / std::sqrt(static_cast<float>(N_EMBD));
    const float s_down = 1.0f / std::sqrt(static_cast<float>(N_FF));
    gguf_add_tensor(out, new_weight(ctx, rng, "token_embd.weight", N_EMBD, n_vocab, 1.0f));
    gguf_add_tensor(out, new_weight_f32(ctx, rng, "token_types.weight", N_EMBD, 2, 0.1f));
    gguf_add_tensor(out, new_weight(ctx, rng, "position_embd.weight", N_EMBD, N_CTX_TRAIN, 0.1f));
    gguf_add_tensor(out, new_norm(ctx, "token_embd_norm.weight", N_EMBD));
    gguf_add_tensor(out, new_const(ctx, "token_embd_norm.bias", N_EMBD, 0.0f));
    char name[64];
    for (int il = 0; il < N_LAYER; ++il) {
        auto nm = [&](const char* what) {
            std::snprintf(name, sizeof name, "blk.%d.%s", il, what);
            return name;
        };
        const struct {
            const char* name;
            int64_t in, out;
            float scale;
        } mats[] = {{"attn_q", N_EMBD, N_EMBD, s_proj},     {"attn_k", N_EMBD, N_EMBD, s_proj},
                    {"attn_v", N_EMBD, N_EMBD, s_proj},     {"attn_output", N_EMBD, N_EMBD, s_proj},
                    {"ffn_up", N_EMBD, N_FF, s_proj},       {"ffn_down", N_FF, N_EMBD, s_down}};
        for (const auto& w : mats) {
            gguf_add_tensor(out, new_weight(ctx, rng, nm((std::string(w.name) + ".weight").c_str()), w.in, w.out, w.scale));
            gguf_add_tensor(out, new_const(ctx, nm((std::string(w.name) + ".bias").c_str()), w.out, 0.0f));
        }
        for (const char* norm : {"attn_output_norm", "layer_output_norm"}) {
            gguf_add_tensor(out, new_norm(ctx, nm((std::string(norm) + ".weight").c_str()), N_EMBD));
            gguf_add_tensor(out, new_const(ctx, nm((std::string(norm) + ".bias").c_str()), N_EMBD, 0.0f));
        }
    }
}

// Keeps only the vocabulary entries `keep` (old ids, in their new order) of
// the tokenizer keys in `out` and appends the control tokens `added`.
// Special token ids (tokenizer.ggml.*_token_id) follow their tokens; one
// whose token is not kept is removed. False with a message in `why`.
bool reshape_vocab(gguf_context* out, std::vector<int64_t> keep, const std::vector<std::string>& added,
                   std::string& why) {
    const int64_t tok = gguf_find_key(out, "tokenizer.ggml.tokens");
    const int64_t sc = gguf_find_key(out, "tokenizer.ggml.scores");
    const int64_t ty = gguf_find_key(out, "tokenizer.ggml.token_type");
    if (tok < 0 || sc < 0 || ty < 0 || gguf_find_key(out, "tokenizer.ggml.merges") >= 0) {
        why = "--keep-tokens and --add-control need a vocabulary with tokens, scores and token "
              "types and without merges (SentencePiece)";
        return false;
    }
    const int64_t n = static_cast<int64_t>(gguf_get_arr_n(out, tok));
    if (keep.empty())
        for (int64_t i = 0; i < n; ++i) keep.push_back(i);
    std::vector<int64_t> new_id(static_cast<size_t>(n), -1);
    std::vector<std::string> texts;
    std::vector<float> scores;
    std::vector<int32_t> types;
    const float* old_scores = static_cast<const float*>(gguf_get_arr_data(out, sc));
    const int32_t* old_types = static_cast<const int32_t*>(gguf_get_arr_data(out, ty));
    for (int64_t id : keep) {
        if (id < 0 || id >= n || new_id[static_cast<size_t>(id)] >= 0) {
            why = "token id " + std::to_string(id) + " is out of range or listed twice";
            return false;
        }
        new_id[static_cast<size_t>(id)] = static_cast<int64_t>(texts.size());
        texts.push_back(gguf_get_arr_str(out, tok, static_cast<size_t>(id)));
        scores.push_back(old_scores[id]);
        types.push_back(old_types[id]);
    }
    for (const std::string& text : added) {
        texts.push_back(text);
        scores.push_back(0.0f);
        types.push_back(3);  // control
    }
    std::vector<std::pair<std::string, int64_t>> specials;
    for (int64_t i = 0; i < gguf_get_n_kv(out); ++i) {
        const std::string key = gguf_get_key(out, i);
        const gguf_type t = gguf_get_kv_type(out, i);
        if (key.size() > 9 && key.compare(key.size() - 9, 9, "_token_id") == 0 &&
            (t == GGUF_TYPE_UINT32 || t == GGUF_TYPE_INT32))
            specials.emplace_back(key, t == GGUF_TYPE_UINT32 ? gguf_get_val_u32(out, i) : gguf_get_val_i32(out, i));
    }
    for (const auto& sp : specials) {
        const int64_t id = sp.second >= 0 && sp.second < n ? new_id[static_cast<size_t>(sp.second)] : -1;
        if (id < 0) gguf_remove_key(out, sp.first.c_str());
        else gguf_set_val_u32(out, sp.first.c_str(), static_cast<uint32_t>(id));
    }
    std::vector<const char*> ptrs;
    for (const std::string& t : texts) ptrs.push_back(t.c_str());
    gguf_set_arr_str(out, "tokenizer.ggml.tokens", ptrs.data(), ptrs.size());
    gguf_set_arr_data(out, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
    gguf_set_arr_data(out, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    return true;
}

// The whole file at path, or false.
bool read_file(const char* path, std::string& text) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The classification head of a reranker on the BERT encoder.
void add_rank_head(gguf_context* out, ggml_context* ctx, Rng& rng) {
    const float s = 1.0f / std::sqrt(static_cast<float>(N_EMBD));
    gguf_add_tensor(out, new_weight(ctx, rng, "cls.weight", N_EMBD, N_EMBD, s));
    gguf_add_tensor(out, new_const(ctx, "cls.bias", N_EMBD, 0.0f));
    gguf_add_tensor(out, new_weight(ctx, rng, "cls.output.weight", N_EMBD, 1, s));
    gguf_add_tensor(out, new_const(ctx, "cls.output.bias", 1, 0.0f));
}

// A LoRA adapter for the query and value projections of every layer.
void add_lora(gguf_context* out, ggml_context* ctx, Rng& rng, const char* arch, int rank) {
    gguf_set_val_str(out, "general.architecture", arch);
    gguf_set_val_str(out, "general.type", "adapter");
    gguf_set_val_str(out, "general.name", "tormaven tiny lora");
    gguf_set_val_str(out, "adapter.type", "lora");
    gguf_set_val_f32(out, "adapter.lora.alpha", static_cast<float>(rank));
    const int64_t n_embd_kv = static_cast<int64_t>(N_EMBD / N_HEAD) * N_HEAD_KV;
    char name[64];
    for (int il = 0; il < N_LAYER; ++il) {
        const struct {
            const char* what;
            int64_t n_out;
        } targets[] = {{"attn_q", N_EMBD}, {"attn_v", std::strcmp(arch, "bert") == 0 ? N_EMBD : n_embd_kv}};
        for (const auto& t : targets) {
            // A: n_embd x rank, B: rank x n_out, as llama.cpp's converter writes them.
            std::snprintf(name, sizeof name, "blk.%d.%s.weight.lora_a", il, t.what);
            gguf_add_tensor(out, new_weight_f32(ctx, rng, name, N_EMBD, rank, 0.5f));
            std::snprintf(name, sizeof name, "blk.%d.%s.weight.lora_b", il, t.what);
            gguf_add_tensor(out, new_weight_f32(ctx, rng, name, rank, t.n_out, 0.5f));
        }
    }
}

// A vision projector (--projector): the keys and tensors llama.cpp's CLIP
// loader requires of an "mlp" projector, random weights, zero biases and
// unit norms.
void add_projector(gguf_context* out, ggml_context* ctx, Rng& rng) {
    const int V = VISION.width, FF = VISION.ff(), HEADS = VISION.heads(), LAYERS = VISION.layers,
              IMAGE = VISION.image, PATCH = VISION.patch;
    const int n_patches = (IMAGE / PATCH) * (IMAGE / PATCH);
    gguf_set_val_str(out, "general.architecture", "clip");
    gguf_set_val_str(out, "general.name", "tormaven tiny projector");
    gguf_set_val_str(out, "clip.projector_type", "mlp");
    gguf_set_val_bool(out, "clip.has_vision_encoder", true);
    gguf_set_val_bool(out, "clip.use_gelu", true);
    gguf_set_val_u32(out, "clip.vision.image_size", IMAGE);
    gguf_set_val_u32(out, "clip.vision.patch_size", PATCH);
    gguf_set_val_u32(out, "clip.vision.embedding_length", V);
    gguf_set_val_u32(out, "clip.vision.feed_forward_length", FF);
    gguf_set_val_u32(out, "clip.vision.block_count", LAYERS);
    gguf_set_val_u32(out, "clip.vision.projection_dim", static_cast<uint32_t>(N_EMBD));
    gguf_set_val_u32(out, "clip.vision.attention.head_count", HEADS);
    gguf_set_val_f32(out, "clip.vision.attention.layer_norm_epsilon", 1e-5f);
    const float half[3] = {0.5f, 0.5f, 0.5f};
    gguf_set_arr_data(out, "clip.vision.image_mean", GGUF_TYPE_FLOAT32, half, 3);
    gguf_set_arr_data(out, "clip.vision.image_std", GGUF_TYPE_FLOAT32, half, 3);

    // The patch embedding is a convolution kernel: PATCH x PATCH x 3 -> V.
    ggml_tensor* patch = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, PATCH, PATCH, 3, V);
    ggml_set_name(patch, "v.patch_embd.weight");
    const float s_patch = 1.0f / std::sqrt(static_cast<float>(PATCH * PATCH * 3));
    for (int64_t i = 0; i < ggml_nelements(patch); ++i)
        static_cast<ggml_fp16_t*>(patch->data)[i] = ggml_fp32_to_fp16(rng.uniform() * s_patch);
    gguf_add_tensor(out, patch);
    gguf_add_tensor(out, new_weight_f32(ctx, rng, "v.position_embd.weight", V, n_patches, 0.1f));
    const float s_v = 1.0f / std::sqrt(static_cast<float>(V));
    const float s_ff = 1.0f / std::sqrt(static_cast<float>(FF));
    char name[64];
    for (int il = 0; il < LAYERS; ++il) {
        auto nm = [&](const char* what, const char* part) {
            std::snprintf(name, sizeof name, "v.blk.%d.%s.%s", il, what, part);
            return name;
        };
        for (const char* what : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            gguf_add_tensor(out, new_weight(ctx, rng, nm(what, "weight"), V, V, s_v));
            gguf_add_tensor(out, new_const(ctx, nm(what, "bias"), V, 0.0f));
        }
        for (const char* what : {"ln1", "ln2"}) {
            gguf_add_tensor(out, new_norm(ctx, nm(what, "weight"), V));
            gguf_add_tensor(out, new_const(ctx, nm(what, "bias"), V, 0.0f));
        }
        gguf_add_tensor(out, new_weight(ctx, rng, nm("ffn_up", "weight"), V, FF, s_v));
        gguf_add_tensor(out, new_const(ctx, nm("ffn_up", "bias"), FF, 0.0f));
        gguf_add_tensor(out, new_weight(ctx, rng, nm("ffn_down", "weight"), FF, V, s_ff));
        gguf_add_tensor(out, new_const(ctx, nm("ffn_down", "bias"), V, 0.0f));
    }
    gguf_add_tensor(out, new_weight(ctx, rng, "mm.0.weight", V, N_EMBD, s_v));
    gguf_add_tensor(out, new_const(ctx, "mm.0.bias", N_EMBD, 0.0f));
    gguf_add_tensor(out, new_weight(ctx, rng, "mm.2.weight", N_EMBD, N_EMBD, 1.0f / std::sqrt(static_cast<float>(N_EMBD))));
    gguf_add_tensor(out, new_const(ctx, "mm.2.bias", N_EMBD, 0.0f));
}

// Writes out to path through a temporary name, so an interrupted run never
// leaves half a file behind.
bool write_file(gguf_context* out, const std::string& path) {
    const std::string tmp = path + ".tmp";
    if (!gguf_write_to_file(out, tmp.c_str(), /*only_meta=*/false)) {
        std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
        std::remove(tmp.c_str());
        return false;
    }
    // rename() does not replace an existing file on Windows, and a build
    // folder kept from an earlier run holds the previous model.
    if (std::rename(tmp.c_str(), path.c_str()) != 0 &&
        (std::remove(path.c_str()) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)) {
        std::fprintf(stderr, "cannot rename %s to %s\n", tmp.c_str(), path.c_str());
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// The model in n parts named as llama.cpp names them: the first holds every
// key, the tensors (whose data are in ctx) are shared out in order.
bool write_split(gguf_context* whole, ggml_context* ctx, const std::string& out_path, int n) {
    std::string prefix = out_path;
    if (prefix.size() > 5 && prefix.compare(prefix.size() - 5, 5, ".gguf") == 0) prefix.resize(prefix.size() - 5);
    const int64_t n_tensors = gguf_get_n_tensors(whole);
    bool ok = true;
    for (int part = 0; part < n && ok; ++part) {
        gguf_context* g = gguf_init_empty();
        if (part == 0) gguf_set_kv(g, whole);
        gguf_set_val_u16(g, "split.no", static_cast<uint16_t>(part));
        gguf_set_val_u16(g, "split.count", static_cast<uint16_t>(n));
        gguf_set_val_i32(g, "split.tensors.count", static_cast<int32_t>(n_tensors));
        for (int64_t i = n_tensors * part / n; i < n_tensors * (part + 1) / n; ++i)
            gguf_add_tensor(g, ggml_get_tensor(ctx, gguf_get_tensor_name(whole, i)));
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, "-%05d-of-%05d.gguf", part + 1, n);
        ok = write_file(g, prefix + suffix);
        gguf_free(g);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> pos;
    bool with_template = true;
    bool bert = false;
    bool untied = false;
    int pooling = -1;
    std::string name = "tormaven tiny chat", chat_template = CHATML_TEMPLATE;
    std::vector<int64_t> keep;
    std::vector<std::string> added;
    bool reranker = false;
    int lora_rank = 0;
    int split = 1;
    bool projector = false;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--f32") == 0) {
            WEIGHT_TYPE = GGML_TYPE_F32;
        } else if (std::strcmp(argv[i], "--untied") == 0) {
            untied = true;
        } else if (std::strcmp(argv[i], "--ctx") == 0 && has_value) {
            N_CTX_TRAIN = std::atoi(argv[++i]);
            if (N_CTX_TRAIN <= 0) {
                std::fprintf(stderr, "--ctx wants a positive number\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--name") == 0 && has_value) {
            name = argv[++i];
        } else if (std::strcmp(argv[i], "--chat-template") == 0 && has_value) {
            chat_template.clear();
            if (!read_file(argv[++i], chat_template)) {
                std::fprintf(stderr, "cannot read %s\n", argv[i]);
                return 1;
            }
        } else if (std::strcmp(argv[i], "--keep-tokens") == 0 && has_value) {
            std::string ids;
            if (!read_file(argv[++i], ids)) {
                std::fprintf(stderr, "cannot read %s\n", argv[i]);
                return 1;
            }
            char* p = &ids[0];
            char* end = p + ids.size();
            while (p < end) {
                char* next = nullptr;
                const long long id = std::strtoll(p, &next, 10);
                if (next == p) break;
                keep.push_back(id);
                p = next;
            }
        } else if (std::strcmp(argv[i], "--add-control") == 0 && has_value) {
            added.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--no-chat-template") == 0) {
            with_template = false;
        } else if (std::strcmp(argv[i], "--bert") == 0) {
            bert = true;
        } else if (std::strncmp(argv[i], "--pooling=", 10) == 0) {
            pooling = std::atoi(argv[i] + 10);
        } else if (std::strcmp(argv[i], "--projector") == 0) {
            projector = true;
        } else if (std::strcmp(argv[i], "--vision") == 0 && has_value) {
            VisionShape v;
            if (std::sscanf(argv[++i], "%d,%d,%d,%d", &v.image, &v.patch, &v.width, &v.layers) != 4 ||
                v.image <= 0 || v.patch <= 0 || v.image % v.patch != 0 || v.width <= 0 || v.width % 4 != 0 ||
                (v.width >= 256 && v.width % 64 != 0) || v.layers <= 0) {
                std::fprintf(stderr, "--vision wants IMAGE,PATCH,WIDTH,LAYERS with IMAGE a multiple of PATCH and "
                                     "WIDTH a multiple of 4 (of 64 from 256)\n");
                return 2;
            }
            VISION = v;
        } else if (std::strcmp(argv[i], "--reranker") == 0) {
            bert = reranker = true;
            pooling = 4;
        } else if (std::strncmp(argv[i], "--lora=", 7) == 0) {
            lora_rank = std::atoi(argv[i] + 7);
            if (lora_rank <= 0) {
                std::fprintf(stderr, "--lora wants a rank of 1 or more\n");
                return 2;
            }
        } else if (std::strncmp(argv[i], "--split=", 8) == 0) {
            split = std::atoi(argv[i] + 8);
            if (split < 1 || split > 99) {
                std::fprintf(stderr, "--split wants 1 to 99 parts\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc) {
            int e = 0, l = 0, f = 0, h = 0;
            if (std::sscanf(argv[++i], "%d,%d,%d,%d", &e, &l, &f, &h) != 4 || e <= 0 || l <= 0 ||
                f <= 0 || h <= 0 || e % h != 0) {
                std::fprintf(stderr, "--shape wants EMBD,LAYERS,FF,HEADS with EMBD a multiple of HEADS\n");
                return 2;
            }
            N_EMBD = e, N_LAYER = l, N_FF = f, N_HEAD = N_HEAD_KV = h;
        } else {
            pos.push_back(argv[i]);
        }
    }
    if (pos.size() < 2 || pos.size() > 3) {
        std::fprintf(stderr, "usage: %s VOCAB.gguf OUT.gguf [SEED] [--no-chat-template] [--bert] [--pooling=N]\n"
                     "       [--shape E,L,F,H] [--f32] [--untied] [--ctx N] [--name TEXT]\n"
                     "       [--chat-template FILE] [--keep-tokens FILE] [--add-control TEXT]...\n"
                     "       [--reranker] [--lora=RANK] [--split=N] [--projector]\n"
                     "       [--vision IMAGE,PATCH,WIDTH,LAYERS]\n", argv[0]);
        return 2;
    }
    const char* vocab_path = pos[0];
    const char* out_path = pos[1];
    const uint64_t seed = pos.size() > 2 ? std::strtoull(pos[2], nullptr, 10) : 42;

    gguf_init_params gp = {/*no_alloc=*/true, /*ctx=*/nullptr};
    gguf_context* vocab = gguf_init_from_file(vocab_path, gp);
    if (!vocab) {
        std::fprintf(stderr, "cannot read vocabulary file %s\n", vocab_path);
        return 1;
    }
    const int64_t tok_id = gguf_find_key(vocab, "tokenizer.ggml.tokens");
    if (tok_id < 0) {
        std::fprintf(stderr, "%s has no tokenizer.ggml.tokens\n", vocab_path);
        return 1;
    }
    int64_t n_vocab = static_cast<int64_t>(gguf_get_arr_n(vocab, tok_id));

    gguf_context* out = gguf_init_empty();
    // Copy everything, then keep only the tokenizer keys.
    gguf_set_kv(out, vocab);
    for (int64_t i = gguf_get_n_kv(out) - 1; i >= 0; --i) {
        const std::string key = gguf_get_key(out, i);
        if (key.rfind("tokenizer.", 0) != 0 || key == "tokenizer.chat_template")
            gguf_remove_key(out, key.c_str());
    }
    gguf_free(vocab);
    std::string why;
    if ((!keep.empty() || !added.empty()) && !reshape_vocab(out, keep, added, why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    n_vocab = static_cast<int64_t>(gguf_get_arr_n(out, gguf_find_key(out, "tokenizer.ggml.tokens")));

    const int64_t n_embd_kv = static_cast<int64_t>(N_EMBD / N_HEAD) * N_HEAD_KV;
    const size_t wb = ggml_type_size(WEIGHT_TYPE);
    size_t bytes = 0;
    bytes += static_cast<size_t>(n_vocab) * N_EMBD * wb * (untied ? 2 : 1);
    bytes += static_cast<size_t>(N_CTX_TRAIN + 4) * N_EMBD * wb;  // BERT positions and token types
    bytes += static_cast<size_t>(N_LAYER) * (2 * N_EMBD * N_EMBD + 2 * N_EMBD * n_embd_kv + 3 * N_EMBD * N_FF) * wb;
    bytes += static_cast<size_t>(N_LAYER) * (12 * N_EMBD + 2 * N_FF) * 4 + 2 * N_EMBD * 4;  // norms, biases
    bytes += static_cast<size_t>(N_EMBD) * (N_EMBD + 2) * 2 + 8 * N_EMBD;  // a reranker's head
    bytes += static_cast<size_t>(N_LAYER) * 4 * static_cast<size_t>(lora_rank) * (N_EMBD + N_FF) * 4;  // LoRA
    bytes += static_cast<size_t>(N_EMBD) * (N_EMBD + 40) * 4 + (256 << 10);  // a projector
    if (projector) bytes += VISION.bytes(wb);
    bytes += (16 * static_cast<size_t>(N_LAYER + VISION.layers) + 64) * ggml_tensor_overhead() + (1 << 20);
    ggml_init_params ip = {bytes, nullptr, /*no_alloc=*/false};
    ggml_context* ctx = ggml_init(ip);
    if (!ctx) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }

    Rng rng{seed};
    if (projector) {
        gguf_free(out);
        out = gguf_init_empty();
        add_projector(out, ctx, rng);
    } else if (lora_rank > 0) {
        gguf_free(out);
        out = gguf_init_empty();
        add_lora(out, ctx, rng, bert ? "bert" : "llama", lora_rank);
    } else if (bert) {
        add_bert(out, ctx, rng, n_vocab);
        if (reranker) {
            gguf_set_val_str(out, "general.name", "tormaven tiny reranker");
            add_rank_head(out, ctx, rng);
        }
    } else {
        gguf_set_val_str(out, "general.architecture", "llama");
        gguf_set_val_str(out, "general.name", name.c_str());
        gguf_set_val_u32(out, "general.file_type", WEIGHT_TYPE == GGML_TYPE_F32 ? 0 : 1);  // all F32 / mostly F16
        gguf_set_val_u32(out, "llama.vocab_size", static_cast<uint32_t>(n_vocab));
        gguf_set_val_u32(out, "llama.context_length", N_CTX_TRAIN);
        gguf_set_val_u32(out, "llama.embedding_length", N_EMBD);
        gguf_set_val_u32(out, "llama.block_count", N_LAYER);
        gguf_set_val_u32(out, "llama.feed_forward_length", N_FF);
        gguf_set_val_u32(out, "llama.attention.head_count", N_HEAD);
        gguf_set_val_u32(out, "llama.attention.head_count_kv", N_HEAD_KV);
        gguf_set_val_u32(out, "llama.rope.dimension_count", N_EMBD / N_HEAD);
        gguf_set_val_f32(out, "llama.rope.freq_base", 10000.0f);
        gguf_set_val_f32(out, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
        if (with_template) gguf_set_val_str(out, "tokenizer.chat_template", chat_template.c_str());

        const float s_embd = 1.0f;
        const float s_proj = 1.0f / std::sqrt(static_cast<float>(N_EMBD));
        const float s_down = 1.0f / std::sqrt(static_cast<float>(N_FF));
        // The output projection is tied to the token embeddings (the engine
        // reuses token_embd.weight when output.weight is absent), unless
        // --untied gives it one of its own.
        gguf_add_tensor(out, new_weight(ctx, rng, "token_embd.weight", N_EMBD, n_vocab, s_embd));
        gguf_add_tensor(out, new_norm(ctx, "output_norm.weight", N_EMBD));
        if (untied) gguf_add_tensor(out, new_weight(ctx, rng, "output.weight", N_EMBD, n_vocab, s_proj));
        char name[64];
        for (int il = 0; il < N_LAYER; ++il) {
            auto nm = [&](const char* what) {
                std::snprintf(name, sizeof name, "blk.%d.%s.weight", il, what);
                return name;
            };
            gguf_add_tensor(out, new_norm(ctx, nm("attn_norm"), N_EMBD));
            gguf_add_tensor(out, new_weight(ctx, rng, nm("attn_q"), N_EMBD, N_EMBD, s_proj));
            gguf_add_tensor(out, new_weight(ctx, rng, nm("attn_k"), N_EMBD, n_embd_kv, s_proj));
            gguf_add_tensor(out, new_weight(ctx, rng, nm("attn_v"), N_EMBD, n_embd_kv, s_proj));
            gguf_add_tensor(out, new_weight(ctx, rng, nm("attn_output"), N_EMBD, N_EMBD, s_proj));
            gguf_add_tensor(out, new_norm(ctx, nm("ffn_norm"), N_EMBD));
            gguf_add_tensor(out, new_weight(ctx, rng, nm("ffn_gate"), N_EMBD, N_FF, s_proj));
            gguf_add_tensor(out, new_weight(ctx, rng, nm("ffn_up"), N_EMBD, N_FF, s_proj));
            gguf_add_tensor(out, new_weight(ctx, rng, nm("ffn_down"), N_FF, N_EMBD, s_down));
        }
    }
    if (pooling >= 0 && lora_rank == 0 && !projector) {
        const std::string key = std::string(bert ? "bert" : "llama") + ".pooling_type";
        gguf_set_val_u32(out, key.c_str(), static_cast<uint32_t>(pooling));
    }

    const bool ok = split > 1 ? write_split(out, ctx, out_path, split) : write_file(out, out_path);
    gguf_free(out);
    ggml_free(ctx);
    if (!ok) return 1;
    if (projector) {
        std::printf("%s: vision projector (mlp) for n_embd %d, %d x %d pixel images in %d x %d patches, "
                    "%d layers of width %d\n",
                    out_path, N_EMBD, VISION.image, VISION.image, VISION.patch, VISION.patch, VISION.layers,
                    VISION.width);
        return 0;
    }
    std::printf("%s: %s%s, %lld tokens, %d layers, n_embd %d%s\n", out_path, bert ? "bert" : "llama",
                lora_rank > 0 ? " LoRA adapter" : reranker ? " reranker" : "",
                static_cast<long long>(n_vocab), N_LAYER, N_EMBD,
                split > 1 ? (", in " + std::to_string(split) + " parts").c_str() : "");
    return 0;
}
