# An R long jump out of a backend call (R's handler of a C stack overflow
# jumps to the top level from wherever the stack ran out; the fake backend
# calls R's error function from inside the call) runs no destructor in the
# frames it leaves. The routine stops it at the backend call and unwinds its
# own frames, so the session stays usable.

test_that("a jump out of a generation leaves the context usable and reaches the caller", {
  use_fake()
  context <- fake_context()
  settings <- list(8L, 40L, 0.95, 0.8, 64L, 1.1, 42L)
  cases <- list(
    list(fn = "generate", call = function() {
      do.call(.Call, c(list(tormaven:::c_r_generate, context, 1:3), settings))
    }),
    list(fn = "generate_parallel", call = function() {
      do.call(.Call, c(list(tormaven:::c_r_generate_parallel, context, c("a", "b")), settings,
                       list(TRUE)))
    }),
    list(fn = "generate_with", call = function() generate(context, "a", max_tokens = 8L)),
    list(fn = "generate_with", call = function() generate_parallel(context, c("a", "b"))))
  for (case in cases) {
    fake_reset()
    fake_script(case$fn, jump = "the backend jumped")
    # The condition reaches the caller's handler, as any R error does.
    expect_error(case$call(), "the backend jumped", fixed = TRUE, info = case$fn)
    expect_length(fake_log(case$fn), 1)
    fake_script(case$fn, jump = NULL)
    # Before, the context stayed marked as generating: every later call
    # failed with "This context is generating".
    expect_no_error(case$call())
    expect_length(fake_log(case$fn), 2)
  }
})
