#' @rdname tormaven_home
#' @details `demo_model_path()` is the demonstration model that comes with the
#'   package: a small llama-architecture model (about 6 MB, F16) trained with
#'   [finetune()] from random weights on the King James Bible, so it writes
#'   that book's words and phrases. Its vocabulary is llama's SentencePiece
#'   vocabulary cut down to the tokens that text uses, with ChatML's
#'   `<|im_start|>` and `<|im_end|>` added; its chat template is a ChatML
#'   template with tool calls. `scripts/demo-model/train.R` in the package's
#'   sources makes it again.
#' @export
demo_model_path <- function() {
  system.file("demo-model", "kjv.gguf", package = "tormaven", mustWork = TRUE)
}
