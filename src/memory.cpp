// Estimating a model's memory needs and asking whether an amount is free.
#include <math.h>

#include "entry.h"

using namespace tormaven;

extern "C" {

SEXP r_estimate_model_memory(SEXP model) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    std::string name = as_single_string(model);
    const char* err = NULL;
    uint64_t estimate = tormaven_api.estimate_model_memory(name.c_str(), &err);
    // The estimate has no result code: 0 with a message is the failure.
    if (estimate == 0 && err != NULL) throw error(err);
    // The whole unsigned range converts to the nearest double. The string is
    // still alive, so the allocation goes through protect_r.
    double value = (double)estimate;
    return protect_r([value]() { return Rf_ScalarReal(value); });
    TORMAVEN_ENTRY_END
}

SEXP r_check_memory_available(SEXP amount) {
    TORMAVEN_ENTRY_BEGIN
    require_loaded();
    double value = as_single_double(amount);
    // Only amounts from 0 up to below 2^64 have an unsigned 64-bit value;
    // anything else (negative, NA, NaN, infinite, too large) is refused rather
    // than converted into an arbitrary number.
    if (!(value >= 0.0 && value < 18446744073709551616.0)) {
        throw error("Memory amount must be a number from 0 to below 2^64, not NA, NaN or infinite");
    }
    uint64_t bytes = (uint64_t)value;
    const char* err = NULL;
    bool available = tormaven_api.check_memory_available(bytes, &err);
    return Rf_ScalarLogical(available ? TRUE : FALSE);
    TORMAVEN_ENTRY_END
}

}  // extern "C"
