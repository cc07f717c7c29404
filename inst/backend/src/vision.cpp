// Images for vision models through llama.cpp's multimodal library (mtmd):
// the extension model_set_projector, and the steps generation takes for a
// prompt with images; see vision.hpp.
#include "vision.hpp"

#include "gguf_check.hpp"
#include "mtmd-helper.h"
#include "stb/stb_image.h"

#include <climits>
#include <cstring>

namespace tmb {

Projector::~Projector() {
    if (ctx) mtmd_free(ctx);
}

void projector_free(Projector* p) { delete p; }

namespace {

// The largest image read: decoding allocates 3 bytes per pixel at once (and
// the projector's preprocessing a few floats per pixel), so a file that
// claims a huge size is refused before it is decoded.
constexpr uint64_t MAX_PIXELS = uint64_t{1} << 25;  // 33.5 million, 96 MiB of RGB

struct BitmapDeleter {
    void operator()(mtmd_bitmap* b) const { mtmd_bitmap_free(b); }
};
using BitmapPtr = std::unique_ptr<mtmd_bitmap, BitmapDeleter>;

struct StbiDeleter {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
};

// The image file formats read, by their first bytes. The decoder knows a
// few more whose files have no signature (TGA), which would turn arbitrary
// bytes into an image.
const char* file_format(const unsigned char* d, size_t n) {
    if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return "PNG";
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return "JPEG";
    if (n >= 2 && d[0] == 'B' && d[1] == 'M') return "BMP";
    if (n >= 6 && (std::memcmp(d, "GIF87a", 6) == 0 || std::memcmp(d, "GIF89a", 6) == 0)) return "GIF";
    return nullptr;
}

int32_t too_large(const std::string& what, uint64_t w, uint64_t h, const char** err) {
    return fail(err, ERR_ARGUMENT,
                what + " has " + std::to_string(w) + " x " + std::to_string(h) +
                    " pixels, more than the " + std::to_string(MAX_PIXELS) + " an image may have");
}

int32_t read_image(const tormaven_image& im, const std::string& what, BitmapPtr& out, const char** err) {
    if (!im.data || im.size == 0) return fail(err, ERR_ARGUMENT, what + " is empty");
    if (im.width != 0 || im.height != 0) {
        if (im.width == 0 || im.height == 0)
            return fail(err, ERR_ARGUMENT, what + " has a width or a height of 0");
        const uint64_t pixels = uint64_t{im.width} * im.height;
        if (pixels > MAX_PIXELS) return too_large(what, im.width, im.height, err);
        if (im.size != pixels * 3)
            return fail(err, ERR_ARGUMENT,
                        what + " has " + std::to_string(im.size) + " bytes, but " +
                            std::to_string(im.width) + " x " + std::to_string(im.height) +
                            " RGB pixels need " + std::to_string(pixels * 3));
        out.reset(mtmd_bitmap_init(im.width, im.height, im.data));
    } else {
        const char* format = file_format(im.data, im.size);
        if (!format)
            return fail(err, ERR_ARGUMENT,
                        what + " is not an image file of a known format (PNG, JPEG, BMP or GIF)");
        if (im.size > static_cast<size_t>(INT_MAX)) return fail(err, ERR_ARGUMENT, what + " is too large a file");
        const int n = static_cast<int>(im.size);
        auto damaged = [&]() {
            const char* why = stbi_failure_reason();
            return fail(err, ERR_ARGUMENT,
                        what + " is a damaged " + format + " file" + (why ? std::string(" (") + why + ")" : ""));
        };
        int x = 0, y = 0, comp = 0;
        if (!stbi_info_from_memory(im.data, n, &x, &y, &comp)) return damaged();
        if (x <= 0 || y <= 0) return damaged();
        if (static_cast<uint64_t>(x) * static_cast<uint64_t>(y) > MAX_PIXELS)
            return too_large(what, static_cast<uint64_t>(x), static_cast<uint64_t>(y), err);
        std::unique_ptr<unsigned char, StbiDeleter> pixels(stbi_load_from_memory(im.data, n, &x, &y, &comp, 3));
        if (!pixels) return damaged();
        out.reset(mtmd_bitmap_init(static_cast<uint32_t>(x), static_cast<uint32_t>(y), pixels.get()));
    }
    if (!out) return fail(err, ERR_MEMORY, "out of memory reading " + what);
    return OK;
}

// A slice of the encoder's graph lasts about this long: long enough that
// the extra graph computes do not show in the encoding's time (each starts
// the backend's compute threads and waits for all of them: tens of
// microseconds on idle cores, more on busy ones), short enough that a stop
// request ends the encoding at once for a person. A slice outside the
// range doubles or halves the next one's nodes (a projector's layer is some
// 25 to 40 nodes, of which a few matrix products carry nearly all the
// time; a small projector's whole graph soon becomes one slice).
constexpr auto SLICE_SHORTEST = std::chrono::milliseconds(25);
constexpr auto SLICE_LONGEST = std::chrono::milliseconds(100);
constexpr uint32_t SLICE_MOST_NODES = 1u << 16;

// The scheduler's eval callback (ggml_backend_sched_eval_callback), on the
// thread that encodes; see EncodeSlices.
bool encode_slice(ggml_tensor*, bool ask, void* data) {
    EncodeSlices& s = *static_cast<EncodeSlices*>(data);
    if (ask) {
        if (s.stopped) return true;
        if (s.left == s.every) s.started = std::chrono::steady_clock::now();
        return --s.left == 0;
    }
    if (s.stopped || interrupt_requested()) {
        s.stopped = true;
        return false;
    }
    const auto took = std::chrono::steady_clock::now() - s.started;
    if (took < SLICE_SHORTEST && s.every < SLICE_MOST_NODES) s.every *= 2;
    else if (took > SLICE_LONGEST && s.every > 1) s.every /= 2;
    s.left = s.every;
    return true;
}

size_t count_markers(const std::string& text, const std::string& marker) {
    size_t n = 0;
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + marker.size())) ++n;
    return n;
}

}  // namespace

int32_t media_chunks(const Model* m, const char* text, const tormaven_images& images, bool parse_special,
                     const std::string& what, std::shared_ptr<mtmd_input_chunks>& out, const char** err) {
    const Projector* pj = m->projector;
    if (!pj)
        return fail(err, ERR_ARGUMENT,
                    "the model has no projector for images: load the vision model with its projector "
                    "(model_set_projector)");
    if (!text) return fail(err, ERR_ARGUMENT, what + ": images go with a text prompt, not token ids");
    if (images.count > 0 && !images.items) return fail(err, ERR_ARGUMENT, "images: items is NULL");

    std::vector<BitmapPtr> bitmaps(images.count);
    std::vector<const mtmd_bitmap*> list(images.count);
    const bool alone = what == "the prompt";
    for (size_t i = 0; i < images.count; ++i) {
        const std::string name = alone ? (images.count == 1 ? std::string("the image") : "image " + std::to_string(i + 1))
                                       : what + ", image " + std::to_string(i + 1);
        if (int32_t rc = read_image(images.items[i], name, bitmaps[i], err); rc != OK) return rc;
        list[i] = bitmaps[i].get();
    }
    std::string full = text;
    const size_t n_markers = count_markers(full, pj->marker);
    if (n_markers > images.count)
        return fail(err, ERR_ARGUMENT,
                    what + " has " + std::to_string(n_markers) + " image markers but " +
                        std::to_string(images.count) + " image" + (images.count == 1 ? "" : "s") + " came with it");
    std::string before;
    for (size_t i = n_markers; i < images.count; ++i) before += pj->marker;
    full = before + full;

    std::shared_ptr<mtmd_input_chunks> chunks(mtmd_input_chunks_init(), mtmd_input_chunks_free);
    if (!chunks) return fail(err, ERR_MEMORY, "out of memory");
    const mtmd_input_text input{full.c_str(), full.size(), true, parse_special};
    take_engine_error();
    const int32_t rc = mtmd_tokenize(pj->ctx, chunks.get(), &input, list.data(), list.size());
    if (rc != 0)
        return fail(err, ERR_ARGUMENT, with_engine_error(what + ": its images could not be prepared for the projector"));
    out = std::move(chunks);
    return OK;
}

int32_t prepare_media_prompt(const Context* c, const tormaven_prompt& p, const tormaven_images& images,
                             const Task& t, const std::string& what, Seq& s, const char** err) {
    const Model* m = c->owner;
    std::shared_ptr<mtmd_input_chunks> chunks;
    if (int32_t rc = media_chunks(m, p.text, images, t.request.parse_special, what, chunks, err); rc != OK)
        return rc;

    s.prompt.clear();
    const size_t n_chunks = mtmd_input_chunks_size(chunks.get());
    for (size_t i = 0; i < n_chunks; ++i) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.get(), i);
        if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_TEXT) continue;
        size_t n = 0;
        const llama_token* ids = mtmd_input_chunk_get_tokens_text(chunk, &n);
        s.prompt.insert(s.prompt.end(), ids, ids + n);
    }
    if (n_chunks == 0 || mtmd_input_chunk_get_type(mtmd_input_chunks_get(chunks.get(), n_chunks - 1)) !=
                             MTMD_INPUT_CHUNK_TYPE_TEXT)
        return fail(err, ERR_ARGUMENT, what + " ends with an image: text must follow the last image");
    const llama_pos n_pos = mtmd_helper_get_n_pos(chunks.get());
    if (n_pos > c->n_ctx)
        return fail(err, ERR_CONTEXT,
                    what + " has " + std::to_string(n_pos) + " positions with its images but the context holds only " +
                        std::to_string(c->n_ctx));
    s.media = std::move(chunks);
    s.media_pos = n_pos;
    s.chain = make_chain(m, t.request, c->n_ctx);
    return OK;
}

int32_t eval_media_prompt(Context* c, Seq& s, llama_seq_id id, const char** err) {
    Projector* pj = c->owner->projector;
    const mtmd_input_chunks* chunks = s.media.get();
    const size_t n_chunks = mtmd_input_chunks_size(chunks);
    pj->slices.stopped = false;
    llama_pos n_past = 0;
    take_engine_error();
    // Chunk by chunk, as mtmd_helper_eval_chunks goes, but with an image's
    // encoding and decoding apart: an encoder graph cut short by a stop
    // request still counts as computed, and its embeddings must not reach
    // the context.
    for (size_t i = 0; i < n_chunks; ++i) {
        if (interrupt_requested()) return interrupted(err);
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks, i);
        int32_t rc = 0;
        if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
            rc = mtmd_helper_eval_chunk_single(pj->ctx, c->ctx, chunk, n_past, id, c->n_batch, i + 1 == n_chunks,
                                               &n_past);
        } else {
            pj->slices.left = pj->slices.every;
            rc = mtmd_encode_chunk(pj->ctx, chunk);
            if (pj->slices.stopped) return interrupted(err);
            if (rc == 0)
                rc = mtmd_helper_decode_image_chunk(pj->ctx, c->ctx, chunk, mtmd_get_output_embd(pj->ctx), n_past,
                                                    id, c->n_batch, &n_past, nullptr, nullptr);
        }
        if (rc != 0) {
            if (interrupt_requested()) return interrupted(err);
            return fail(err, ERR_CONTEXT, with_engine_error("evaluating the prompt and its images failed"));
        }
    }
    s.pos = n_past;
    s.logits_idx = -1;
    return OK;
}

}  // namespace tmb

using namespace tmb;

extern "C" {

tormaven_error_code tormaven_model_set_projector(void* model, const char* path, char** marker_out,
                                                 const char** err) {
    TM_GUARD_BEGIN
    if (!marker_out) return fail(err, ERR_ARGUMENT, "marker_out is NULL");
    *marker_out = nullptr;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    int32_t rc = check_model_file(path, err);
    if (rc != OK) return rc;
    // The header is read and checked first, as a model's is: the
    // projector's loader trusts the file's counts and keys.
    GgufHeader header;
    std::string why;
    const std::string file = std::string("the projector file '") + path + "'";
    if (!read_gguf_header(path, header, why))
        return fail(err, ERR_MODEL, file + " is corrupt, truncated or of an unsupported kind (it " + why + ")");
    const GgufKv* vision = header.find("clip.has_vision_encoder");
    if ((!header.find("clip.projector_type") && !header.find("clip.vision.projector_type")) || !vision ||
        vision->i == 0)
        return fail(err, ERR_MODEL, file + " is not a vision projector (an mmproj file with a vision encoder)");

    auto pj = std::make_unique<Projector>();
    mtmd_context_params params = mtmd_context_params_default();
    params.print_timings = false;
    params.warmup = false;
    params.cb_eval = encode_slice;
    params.cb_eval_user_data = &pj->slices;
    // The projector's own thread pool spins while it waits: on cores busy
    // with other work, more threads than are free make encoding many times
    // slower, so it takes the cores free when it is loaded.
    params.n_threads = free_threads_now();
    take_engine_error();
    take_engine_abort();
    mtmd_context* mc = nullptr;
    {
        CatchEngineAborts scope;
        mc = mtmd_init_from_file(path, m->model, params);
    }
    if (!mc) {
        std::string abort_msg = take_engine_abort();
        if (!abort_msg.empty()) return fail(err, ERR_MODEL, file + " was rejected: " + abort_msg);
        return fail(err, ERR_MODEL, with_engine_error("failed to load " + file));
    }
    pj->ctx = mc;
    if (!mtmd_support_vision(mc)) return fail(err, ERR_MODEL, file + " has no vision encoder");
    pj->marker = mtmd_default_marker();
    rc = hand_out_string(pj->marker, marker_out, err);
    if (rc != OK) return rc;
    projector_free(m->projector);
    m->projector = pj.release();
    return OK;
    TM_GUARD_END(err)
}

tormaven_error_code tormaven_prompt_positions(void* model, const char* text, const tormaven_images* images,
                                              bool parse_special, int32_t* n_out, const char** err) {
    TM_GUARD_BEGIN
    if (!n_out) return fail(err, ERR_ARGUMENT, "n_out is NULL");
    *n_out = 0;
    const Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    if (std::string why; !model_usable(m, why)) return fail(err, ERR_MODEL, why);
    if (!text) return fail(err, ERR_ARGUMENT, "text is NULL");
    const tormaven_images none{nullptr, 0};
    std::shared_ptr<mtmd_input_chunks> chunks;
    int32_t rc = media_chunks(m, text, images ? *images : none, parse_special, "the prompt", chunks, err);
    if (rc != OK) return rc;
    *n_out = mtmd_helper_get_n_pos(chunks.get());
    return OK;
    TM_GUARD_END(err)
}

}  // extern "C"
