# generate_parallel(on_error = "na"): a call that fails is retried prompt by
# prompt, and a prompt that fails alone gives NA with a warning naming it.

# `run(at)` generates the prompts at positions `at` of `n` (their `labels`
# name them in warnings) and gives the native side's list of fields.
run_prompts <- function(n, run, on_error, labels) {
  if (on_error == "stop") return(run(seq_len(n)))
  first <- tryCatch(run(seq_len(n)), error = identity)
  if (!inherits(first, "error")) return(first)
  # A grammar that does not parse fails every prompt alike: an argument error.
  if (inherits(first, "tormaven_grammar_error")) stop(first)
  parts <- lapply(seq_len(n), function(i) {
    tryCatch(run(i), error = function(e) {
      label <- if (!is.null(names(labels)) && nzchar(names(labels)[i])) {
        sprintf("'%s'", names(labels)[i])
      } else {
        as.character(i)
      }
      warning(sprintf("prompt %s failed: %s", label, conditionMessage(e)), call. = FALSE)
      NULL
    })
  })
  ok <- which(!vapply(parts, is.null, NA))
  if (length(ok) == 0L) return(list(text = rep(NA_character_, n)))
  fields <- names(parts[[ok[1]]])
  bound <- lapply(stats::setNames(fields, fields),
                  function(f) do.call(c, lapply(parts[ok], `[[`, f)))
  results_at(bound, ok, n)
}
