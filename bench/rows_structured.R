# Row 20: the grammar sampler's cost, through R on the real backend; row 30:
# rendering a conversation with a Jinja chat template.
#
#   Rscript bench/rows_structured.R grammar REPS   generate() of 200 greedy
#       tokens on the tiny model with a grammar that allows any text (so
#       every token the model picks passes the grammar's check and the text
#       is the same) against the same call without a grammar, sides
#       alternating.
#   Rscript bench/rows_structured.R template REPS   apply_chat_template() of
#       a 20-message conversation with the tiny model's own Jinja template
#       through R (b: a constant 1 ms, so the ratio is the time in ms); for
#       the notes, the process's CPU time per call, and the whole
#       common_chat_templates_apply of llama.cpp's server path (also the
#       format's parser and grammar).
source(file.path(Sys.getenv("TORMAVEN_BENCH_REPO"), "bench", "lib.R"))
suppressPackageStartupMessages(library(tormaven))

args <- commandArgs(trailingOnly = TRUE)
reps <- as.integer(args[2])
real <- real_backend()

if (args[1] == "template") {
  backend_load(real$library)
  backend_init()
  model <- model_load(real$model)
  words <- "a message of about a dozen words, as people write in a chat"
  messages <- c(list(list(role = "system", content = "You are a helpful assistant.")),
                lapply(1:19, function(i) list(role = if (i %% 2 == 1) "user" else "assistant",
                                              content = paste(i, words))))
  checked <- tormaven:::check_messages(messages)
  # Seconds per call on the clock, and of the process's CPU time.
  per_call <- function(n, f) {
    cpu0 <- proc.time()
    t0 <- now()
    for (i in seq_len(n)) f()
    wall <- now() - t0
    cpu <- proc.time() - cpu0
    c(wall = wall / n, cpu = (cpu[["user.self"]] + cpu[["sys.self"]]) / n)
  }
  apply_chat_template(model, messages)  # the template is parsed once per model
  for (rep in seq_len(reps)) {
    took <- per_call(500, function() apply_chat_template(model, messages))
    record("template_render_seconds", "a", rep, took[["wall"]])
    record("template_render_seconds", "cpu", rep, took[["cpu"]])
    record("template_render_seconds", "b", rep, 0.001)
    record("template_render_seconds", "full", rep,
           per_call(10, function() tormaven:::render_chat(model, checked, NULL, TRUE))[["wall"]])
  }
}

if (args[1] == "grammar") {
  greedy_sides("grammar_tokens_per_s", reps, tiny_generation(real),
               a = list(grammar = "root ::= [^\\x00]*"), b = list())
}
