# Where a model's weights are, over the real backend (CPU engine): every
# layer stays on the CPU, and n_gpu_layers asking for a GPU the backend does
# not have gives one warning per session. The Vulkan lane
# (tests/vulkan/run.sh) checks the placement on a Vulkan device.

test_that("model_placement names the devices and where the layers are", {
  use_real_backend()
  model <- real_model()
  p <- model_placement(model)
  expect_type(p, "character")
  expect_match(p[["device CPU"]], "^cpu: ")
  expect_match(p[["gpu layers"]], "^0/[0-9]+$")
})

test_that("n_gpu_layers on a CPU-only backend warns once per session", {
  use_real_backend()
  p <- model_placement(real_model())
  skip_if(any(grepl("^(gpu|igpu):", p[startsWith(names(p), "device ")])), "the engine has a GPU")
  old <- tormaven:::load_state$gpu_warning_given
  on.exit(assign("gpu_warning_given", old, envir = tormaven:::load_state))
  assign("gpu_warning_given", NULL, envir = tormaven:::load_state)
  cases <- list(
    list(call = function() model_load(real_model_path(), n_gpu_layers = 99L), warns = TRUE),
    list(call = function() model_load(real_model_path(), n_gpu_layers = 99L), warns = FALSE),
    list(call = function() model_load_safe(real_model_path(), n_gpu_layers = 5L), warns = FALSE))
  for (i in seq_along(cases)) {
    if (cases[[i]]$warns) {
      expect_warning(m <- cases[[i]]$call(), "no GPU device", label = i)
    } else {
      expect_no_warning(m <- cases[[i]]$call())
    }
    rm(m)
  }
  assign("gpu_warning_given", NULL, envir = tormaven:::load_state)
  expect_no_warning(model_load(real_model_path(), n_gpu_layers = 0L))
})
