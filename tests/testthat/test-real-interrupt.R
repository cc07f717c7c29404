# Ctrl-C during long backend work, end to end: a child R process runs the
# work, the test sends it SIGINT, and the child must come back with R's
# interrupt condition (not an error) well before the work would have ended,
# with its model and context still usable.

# Each case: the set-up, the long work (it would run well beyond the
# `bound` in seconds), and a check that runs afterwards.
interrupt_cases <- list(
  list(label = "generate() until a 16k context is full",
       setup = "ctx <- context_create(model, n_ctx = 16384L, n_threads = 1L)",
       work = "generate(ctx, 'Once upon a time', max_tokens = 0L, repeat_last_n = 0L)",
       after = "generate(ctx, 'Once upon a time', max_tokens = 4L, temperature = 0)"),
  list(label = "generate_parallel() of four prompts side by side",
       setup = "ctx <- context_create(model, n_ctx = 16384L, n_threads = 1L, n_seq_max = 4L)",
       work = "generate_parallel(ctx, c('a', 'b', 'c', 'd'), max_tokens = 4000L, repeat_last_n = 0L)",
       after = "paste(generate_parallel(ctx, c('a', 'b'), max_tokens = 2L, temperature = 0), collapse = '|')"),
  list(label = "generate() with a callback that runs R code",
       setup = "ctx <- context_create(model, n_ctx = 16384L, n_threads = 1L)",
       work = "generate(ctx, 'Once', max_tokens = 0L, callback = function(p) { Sys.sleep(0.001); TRUE })",
       after = "generate(ctx, 'Once upon a time', max_tokens = 4L, temperature = 0)"),
  list(label = "apply_chat_template() with a template that loops for minutes",
       setup = "loops <- '{% for i in range(9000) %}{% for j in range(9000) %}{% endfor %}{% endfor %}'",
       work = "apply_chat_template(model, list(list(role = 'user', content = 'Hi')), template = loops)",
       after = "nchar(apply_chat_template(model, list(list(role = 'user', content = 'Hi'))))")
)

test_that("SIGINT during long work gives R's interrupt condition promptly, and the handles work", {
  skip_on_os("windows")
  use_real_backend()
  for (case in interrupt_cases) {
    child <- interrupt_child(case$setup, case$work, case$after)
    got <- interrupt_after(child, delay = 1)
    info <- paste(c(case$label, got$output, got$errors), collapse = "\n")
    expect_identical(got$outcome, "interrupt", info = info)
    # Generous: the target is 0.2 s, measured in bench/.
    expect_lt(got$latency, 2, label = paste(case$label, "latency"))
    expect_true(length(got$after) == 1 && nzchar(got$after), info = info)
  }
})

release_real_handles()
