#include "backend_api.h"

#include <string.h>

extern "C" {

tormaven_api_t tormaven_api;
tormaven_ext_t tormaven_ext;

bool tormaven_api_is_loaded(void) {
    return tormaven_api.backend_init != NULL && tormaven_api.model_load != NULL &&
           tormaven_api.context_create != NULL;
}

void tormaven_api_reset(void) {
    memset(&tormaven_api, 0, sizeof(tormaven_api));
    memset(&tormaven_ext, 0, sizeof(tormaven_ext));
}

}  // extern "C"
