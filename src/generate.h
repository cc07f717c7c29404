// Generation, one path for every way in. The R functions hand one routine
// per call shape (generate_request.cpp) a named list of request fields, the
// list TORMAVEN_GENERATION_FIELDS of the backend header; the routine
// converts it once into the backend's request record and runs it through
// the extension generate_with, or, on a backend without it, through the
// plain functions generate and generate_parallel (this header), which the
// routines c_r_generate and c_r_generate_parallel call too. Result records
// become R lists in generate_results.cpp.
#ifndef TORMAVEN_GENERATE_H
#define TORMAVEN_GENERATE_H

#include "entry.h"

namespace tormaven {

// The plain function generate on one prompt of ids: the generated text as
// a character vector of length 1 (the null-result error when there is none).
SEXP plain_generate(void* context, const std::vector<int32_t>& ids,
                    const parallel_settings& settings);

// The plain function generate_parallel on text prompts: one text per prompt
// as a character vector. A null entry fails with its 0-based index once the
// whole array is handed back.
SEXP plain_generate_parallel(void* context, const std::vector<const char*>& prompts,
                             const parallel_settings& settings);

// Images as R hands them over (a list of raw vectors, each an image file's
// bytes, or RGB pixels with their width and height in the attribute
// "size"; NULL for none) as the backend's image records, which point into
// the raw vectors (the list stays protected while this lives).
class image_list {
  public:
    explicit image_list(SEXP images);
    image_list(const image_list&) = delete;
    image_list& operator=(const image_list&) = delete;
    const tormaven_images& get() const { return images_; }

  private:
    Rcpp::List list_;
    std::vector<tormaven_image> records_;
    tormaven_images images_;
};

// Result records of the extension, released through free_generation_result
// when the owner goes out of scope: `n` records of this header's size, each
// empty (grammar_complete -1, no grammar).
class result_records {
  public:
    explicit result_records(size_t n);
    ~result_records();
    result_records(const result_records&) = delete;
    result_records& operator=(const result_records&) = delete;
    tormaven_generation_result* data() { return records_.data(); }
    size_t size() const { return records_.size(); }
    const tormaven_generation_result& operator[](size_t i) const { return records_[i]; }
    // Hands the records back to the backend (once; the destructor does it
    // otherwise).
    void release();

  private:
    std::vector<tormaven_generation_result> records_;
    bool released_ = false;
};

// The records as R sees a generation: list(text, stop_reason,
// n_prompt_tokens, n_generated_tokens, grammar_complete, logprobs), one
// element per prompt in each, with only the fields the loaded backend fills
// (tormaven_caps.result_size). A record without a text fails with its index.
// The records are handed back once copied, while the list is protected: the
// backend's release runs with the list alive, whatever that release does.
SEXP results_to_r(result_records& records);

// The texts of the plain functions as that list: list(text).
SEXP texts_to_r(SEXP texts);

}  // namespace tormaven

#endif
