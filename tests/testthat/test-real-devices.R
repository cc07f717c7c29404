# n_gpu_layers on the real backend's CPU engine: every layer stays on the
# CPU, and asking for GPU layers the backend cannot place gives one warning
# per session. The Vulkan lane (tests/vulkan/run.sh) checks the layers on a
# Vulkan device.

test_that("n_gpu_layers on a CPU-only backend warns once per session", {
  use_real_backend()
  d <- model_devices(model_load(real_model_path(), n_gpu_layers = 0L))
  skip_if(any(!startsWith(d$device, "CPU")), "the engine has another device")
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
    expect_true(all(startsWith(model_devices(m)$device, "CPU")))
    rm(m)
  }
  assign("gpu_warning_given", NULL, envir = tormaven:::load_state)
  expect_no_warning(model_load(real_model_path(), n_gpu_layers = 0L))
})
