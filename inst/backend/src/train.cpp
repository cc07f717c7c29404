// Training through the engine's optimizer (llama_opt_init and
// llama_opt_epoch over ggml-opt, as llama.cpp's examples/training/finetune
// uses them), for tormaven_train.
//
// The model's weights are written out as F32 and read back into memory: a
// copy the engine can train (its training needs F32 weights it can write)
// that leaves the caller's model untouched. Each window of the shuffled
// training data is handed to llama_opt_epoch as a dataset of its own, so
// the run can stop between any two windows. The engine's epoch callback
// runs after every optimizer step: there the host's interrupt check is
// polled, and a stop request sets `halt`, which the training context's
// abort callback answers, so the rest of the window is skipped before any
// of its steps changes a weight. The trained copy is then written with the
// original's metadata and loaded again as a new model, exactly what
// model_save and model_load would give.
#include "train.hpp"

#include "model_file.hpp"

#include "ggml-opt.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <cmath>
#include <memory>

using namespace tmb;

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One training run: its settings, its state while the engine calls back.
struct TrainRun {
    tormaven_train_options opt{};
    bool halt = false;  // stop requested: skip everything from here on
    // The learning rate's schedule.
    int64_t step = 0, total_steps = 1;
    // The current phase, as the progress record reports it.
    tormaven_train_progress progress{};
    int32_t steps_in_epoch = 0;
    double loss = NAN, accuracy = NAN;  // of the phase so far, up to the last step before a stop
    double phase_start = 0, last_report = 0;
    int64_t tokens = 0;  // of the phase so far
};

// The engine's callbacks carry no data of their own: the run of this thread.
thread_local TrainRun* t_run = nullptr;

// AdamW with the run's weight decay and a learning rate falling from the
// first to the last value along a half cosine; called before every step.
ggml_opt_optimizer_params optimizer_params(void* data) {
    TrainRun* run = static_cast<TrainRun*>(data);
    ggml_opt_optimizer_params p = ggml_opt_get_default_optimizer_params(nullptr);
    const double t = std::min(1.0, static_cast<double>(run->step) / static_cast<double>(run->total_steps));
    const double pi = 3.14159265358979323846;
    const double lr = run->opt.learning_rate_end +
                      0.5 * (run->opt.learning_rate - run->opt.learning_rate_end) * (1.0 + std::cos(pi * t));
    p.adamw.alpha = static_cast<float>(lr);
    p.adamw.wd = run->opt.weight_decay;
    ++run->step;
    return p;
}

bool halt_requested(void* data) { return static_cast<TrainRun*>(data)->halt; }

// Tells the host how far the phase is (at most about ten times a second,
// and always at the end of a phase); its non-zero answer stops the run.
void report(TrainRun& run, bool force) {
    const double now = now_seconds();
    if (!run.opt.progress || (!force && now - run.last_report < 0.1)) return;
    run.last_report = now;
    run.progress.seconds = now - run.phase_start;
    run.progress.loss = run.loss;
    run.progress.tokens_per_second = run.progress.seconds > 0 ? run.tokens / run.progress.seconds : 0;
    if (run.opt.progress(run.opt.progress_data, &run.progress) != 0) run.halt = true;
}

// After every evaluated micro-batch (training: after its optimizer step).
// Steps the engine runs after a stop request are aborted before they change
// anything; their results are not counted.
void on_step(bool train, ggml_opt_context_t, ggml_opt_dataset_t, ggml_opt_result_t result, int64_t,
             int64_t, int64_t) {
    TrainRun* run = t_run;
    if (!run || run->halt) return;
    double unc = 0;
    ggml_opt_result_loss(result, &run->loss, &unc);
    ggml_opt_result_accuracy(result, &run->accuracy, &unc);
    if (train) ++run->steps_in_epoch;
    if (interrupt_requested()) run->halt = true;
}

struct ModelFree {
    void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextFree {
    void operator()(llama_context* c) const { llama_free(c); }
};
struct DatasetFree {
    void operator()(ggml_opt_dataset* d) const { ggml_opt_dataset_free(d); }
};
struct ResultFree {
    void operator()(ggml_opt_result* r) const { ggml_opt_result_free(r); }
};
using result_ptr = std::unique_ptr<ggml_opt_result, ResultFree>;

// Reads an options record of whatever size the caller's header gave it.
bool read_options(const tormaven_train_options* given, tormaven_train_options& o) {
    if (!given || given->size < sizeof(uint64_t)) return false;
    std::memset(&o, 0, sizeof o);
    std::memcpy(&o, given, std::min<uint64_t>(given->size, sizeof o));
    return true;
}

// What refuses a model before any work: the reason, or "".
std::string untrainable(const Model* m) {
    char arch[64] = "";
    llama_model_meta_val_str(m->model, "general.architecture", arch, sizeof arch);
    if (std::string(arch) != "llama")
        return std::string("the model's architecture '") + arch +
               "' cannot be trained here: training is supported for llama-architecture models";
    if (!m->quantized.empty())
        return "the model's weights are quantized (" + m->quantized +
               "): training needs F32, F16 or BF16 weights, e.g. the model's unquantized file";
    return "";
}

// Feeds the windows of one phase to the engine, one dataset of one window
// at a time, in `order`; stops early when halted.
void run_phase(llama_context* lctx, ggml_opt_dataset* ds, const TrainWindows& data,
               const std::vector<int64_t>& order, ggml_opt_result* result, bool train, TrainRun& run) {
    const int32_t n_ctx = data.n_ctx;
    auto* input = static_cast<llama_token*>(ggml_opt_dataset_data(ds)->data);
    auto* labels = static_cast<llama_token*>(ggml_opt_dataset_labels(ds)->data);
    run.progress.phase = train ? TORMAVEN_TRAIN_TRAINING : TORMAVEN_TRAIN_VALIDATING;
    run.progress.window = 0;
    run.progress.windows = static_cast<int64_t>(order.size());
    run.loss = run.accuracy = NAN;
    run.tokens = 0;
    run.phase_start = now_seconds();
    for (int64_t w : order) {
        if (run.halt) break;
        data.fill(w, input, labels);
        llama_opt_epoch(lctx, ds, train ? result : nullptr, train ? nullptr : result, train ? 1 : 0,
                        train ? on_step : nullptr, train ? nullptr : on_step);
        if (run.halt) break;
        run.tokens += n_ctx;
        ++run.progress.window;
        report(run, run.progress.window == run.progress.windows);
    }
}

}  // namespace

extern "C" {

tormaven_error_code tormaven_train(void* model, const tormaven_train_options* options,
                                   tormaven_train_epoch* epochs_out, int32_t* n_epochs_out, void** model_out,
                                   const char** err) {
    TM_GUARD_BEGIN
    InterruptScope interruptible;
    if (!model_out || !n_epochs_out) return fail(err, ERR_ARGUMENT, "an output pointer is NULL");
    *model_out = nullptr;
    *n_epochs_out = 0;
    Model* m = as_model(model);
    if (!m) return fail(err, ERR_ARGUMENT, "model handle is NULL or invalid");
    TrainRun run;
    if (!read_options(options, run.opt)) return fail(err, ERR_ARGUMENT, "options record is NULL or too small");
    const tormaven_train_options& o = run.opt;
    if (!o.texts || o.n_texts <= 0) return fail(err, ERR_ARGUMENT, "there are no texts to train on");
    if (o.epochs <= 0 || !epochs_out) return fail(err, ERR_ARGUMENT, "epochs must be positive (with room for their records)");
    if (o.context_length <= 0 || o.context_length % 256 != 0)
        return fail(err, ERR_ARGUMENT, "context_length must be a positive multiple of 256 (the engine trains on "
                                       "contexts of whole blocks of 256 tokens), not " + std::to_string(o.context_length));
    const int32_t batch = o.batch > 0 ? o.batch : o.context_length;
    if (o.context_length % batch != 0)
        return fail(err, ERR_ARGUMENT, "batch (" + std::to_string(batch) + ") must divide context_length (" +
                                           std::to_string(o.context_length) + ")");
    if (!(o.learning_rate > 0) || !(o.learning_rate_end > 0) || !(o.weight_decay >= 0) || o.weight_decay > 1)
        return fail(err, ERR_ARGUMENT, "learning rates must be positive and the weight decay within 0 .. 1");
    if (!o.scratch_dir || !*o.scratch_dir) return fail(err, ERR_ARGUMENT, "scratch_dir is NULL or empty");
    std::string why = untrainable(m);
    if (!why.empty()) return fail(err, ERR_MODEL, why);
    if (!model_file_unchanged(m, why)) return fail(err, ERR_IO, why);
    const std::string checkpoint = o.checkpoint ? o.checkpoint : "";
    if (!checkpoint.empty()) {
        TempFile probe;  // a checkpoint that cannot be written fails now, not after an epoch
        if (!probe.create(checkpoint + ".part-", why))
            return fail(err, ERR_IO, "cannot write the checkpoint '" + checkpoint + "': " + why);
    }

    // The data.
    std::vector<llama_token> train_tokens, validation_tokens;
    if (!join_text_tokens(m, o.texts, o.n_texts, train_tokens, why) ||
        (o.validation && o.n_validation > 0 &&
         !join_text_tokens(m, o.validation, o.n_validation, validation_tokens, why))) {
        if (interrupt_requested()) return interrupted(err);
        return fail(err, ERR_ARGUMENT, why);
    }
    const double share = o.validation && o.n_validation > 0 ? 0.0 : std::min(std::max(o.validation_share, 0.0), 0.99);
    TrainWindows train, validation;
    const llama_token bos = llama_vocab_get_add_bos(m->vocab) ? llama_vocab_bos(m->vocab) : LLAMA_TOKEN_NULL;
    if (!make_windows(std::move(train_tokens), std::move(validation_tokens), share, o.context_length, bos,
                      train, validation, why))
        return fail(err, ERR_ARGUMENT, why);
    const uint64_t need = training_bytes(m->model, o.context_length, batch);
    bool have_avail = false;
    const uint64_t avail = mem_available_bytes(have_avail);
    if (have_avail && need > avail)
        return fail(err, ERR_MEMORY, "not enough memory to train this model: it needs about " +
                                         std::to_string(need >> 20) + " MiB, " + std::to_string(avail >> 20) +
                                         " MiB are available (a smaller batch needs less)");

    // The copy to train, read into memory as F32.
    const SaveMeta meta = save_meta_of(m);
    const std::string scratch = std::string(o.scratch_dir) + "/tormaven-train-";
    void* copy_handle = nullptr;
    {
        TempFile f32;
        if (!f32.create(scratch, why) || !write_model_file(m->model, meta, f32.path(), WeightType::f32, why))
            return fail(err, ERR_IO, "cannot make the copy of the model to train: " + why);
        const int32_t rc = tormaven_model_load(f32.path().c_str(), 0, false, false, &copy_handle, err);
        if (rc != OK) return rc;
    }
    std::unique_ptr<void, void (*)(void*)> copy(copy_handle, tormaven_model_free);
    llama_model* lm = as_model(copy_handle)->model;

    // Its training context.
    const int32_t hw = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
    const int32_t threads = o.n_threads > 0 ? std::min(o.n_threads, std::max(hw, default_threads())) : free_threads_now();
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(o.context_length);
    cp.n_batch = cp.n_ubatch = static_cast<uint32_t>(batch);
    cp.n_seq_max = 1;
    cp.n_threads = cp.n_threads_batch = threads;
    // The optimizer's backward pass has no F16 path for the cache and none
    // through flash attention (llama.cpp's finetune makes the same choice).
    cp.type_k = cp.type_v = GGML_TYPE_F32;
    cp.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
    cp.abort_callback = halt_requested;
    cp.abort_callback_data = &run;
    cp.no_perf = true;
    std::unique_ptr<llama_context, ContextFree> lctx;
    {
        CatchEngineAborts scope;
        lctx.reset(llama_init_from_model(lm, cp));
    }
    if (!lctx) return fail(err, ERR_CONTEXT, with_engine_error("cannot make a training context"));
    // One token decoded first, as llama.cpp's tools warm up: the engine
    // applies the thread count when it computes a graph.
    llama_token first = llama_vocab_bos(m->vocab);
    if (first == LLAMA_TOKEN_NULL) first = 0;
    if (llama_decode(lctx.get(), llama_batch_get_one(&first, 1)) != 0)
        return fail(err, ERR_CONTEXT, with_engine_error("the training context cannot decode"));

    llama_opt_params op{};
    op.n_ctx_train = static_cast<uint32_t>(o.context_length);
    op.param_filter = llama_opt_param_filter_all;
    op.get_opt_pars = optimizer_params;
    op.get_opt_pars_ud = &run;
    op.optimizer_type = GGML_OPT_OPTIMIZER_TYPE_ADAMW;
    llama_opt_init(lctx.get(), lm, op);
    run.total_steps = std::max<int64_t>(1, static_cast<int64_t>(o.epochs) * train.count() * (o.context_length / batch));

    std::unique_ptr<ggml_opt_dataset, DatasetFree> ds(
        ggml_opt_dataset_init(GGML_TYPE_I32, GGML_TYPE_I32, o.context_length, o.context_length, 1, 1));
    TrainRun* const outer = t_run;
    t_run = &run;
    struct Restore {
        TrainRun* outer;
        ~Restore() { t_run = outer; }
    } restore{outer};

    std::vector<int64_t> validation_order(static_cast<size_t>(validation.count()));
    for (size_t i = 0; i < validation_order.size(); ++i) validation_order[i] = static_cast<int64_t>(i);
    run.progress.epochs = o.epochs;
    for (int32_t e = 0; e < o.epochs && !run.halt; ++e) {
        tormaven_train_epoch& rec = epochs_out[e];
        rec = tormaven_train_epoch{NAN, NAN, NAN, 0, 0, 0, 0};
        *n_epochs_out = e + 1;
        run.progress.epoch = e + 1;
        run.steps_in_epoch = 0;
        const double start = now_seconds();
        result_ptr train_result(ggml_opt_result_init());
        run_phase(lctx.get(), ds.get(), train, window_order(train.count(), o.seed, e), train_result.get(), true, run);
        rec.train_loss = run.loss;
        rec.tokens = static_cast<double>(run.tokens);
        rec.steps = run.steps_in_epoch;
        if (!run.halt && validation.count() > 0) {
            result_ptr eval_result(ggml_opt_result_init());
            run_phase(lctx.get(), ds.get(), validation, validation_order, eval_result.get(), false, run);
            if (!run.halt) {
                rec.validation_loss = run.loss;
                rec.validation_accuracy = run.accuracy;
            }
        }
        rec.seconds = now_seconds() - start;
        rec.complete = run.halt ? 0 : 1;
        if (run.halt) break;
        run.progress.phase = TORMAVEN_TRAIN_EPOCH_DONE;
        run.progress.window = run.progress.windows = 0;
        run.loss = rec.validation_loss;
        report(run, true);
        if (!checkpoint.empty() && !write_model_file(lm, meta, checkpoint, WeightType::f32, why))
            return fail(err, ERR_IO, "cannot write the checkpoint '" + checkpoint + "': " + why);
    }

    // The trained weights become a model of their own, read back from the
    // file they are written to; a stop request no longer interrupts this.
    InterruptsHeld finish;
    lctx.reset();
    TempFile trained;
    if (!trained.create(scratch, why) || !write_model_file(lm, meta, trained.path(), WeightType::f32, why))
        return fail(err, ERR_IO, "cannot write the trained model: " + why);
    void* out = nullptr;
    const int32_t rc = tormaven_model_load(trained.path().c_str(), 0, false, false, &out, err);
    if (rc != OK) return rc;
    Model* result = as_model(out);
    result->path = m->path;
    result->trained = true;
    *model_out = out;
    return OK;
    TM_GUARD_END(err)
}

}  // extern "C"
