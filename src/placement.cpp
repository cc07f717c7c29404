// Where a model's weights went (which compute devices hold which layers),
// through the backend's model_placement extension.
#include "entry.h"

using namespace tormaven;

extern "C" {

SEXP r_model_placement(SEXP model_handle) {
    TORMAVEN_ENTRY_BEGIN
    tormaven_model_placement_fn placement =
        require_extension(tormaven_ext.model_placement, "model placement");
    return query_pairs(placement, model_address(model_handle));
    TORMAVEN_ENTRY_END
}

}  // extern "C"
