/*
 * Holds the tables of backend function pointers and works out from the extension slots whether
 * generation through records can be used. That decision reads tormaven_ext, so the table must be
 * filled first; after a reset the loaded test fails.
 */
#include "backend_api.h"

#include <stddef.h>
#include <string.h>

extern "C" {

tormaven_api_t tormaven_api;
tormaven_ext_t tormaven_ext;
tormaven_caps_t tormaven_caps;

bool tormaven_api_is_loaded(void) {
    return tormaven_api.backend_init != NULL && tormaven_api.model_load != NULL &&
           tormaven_api.context_create != NULL;
}

void tormaven_api_reset(void) {
    memset(&tormaven_api, 0, sizeof(tormaven_api));
    memset(&tormaven_ext, 0, sizeof(tormaven_ext));
    memset(&tormaven_caps, 0, sizeof(tormaven_caps));
}

void tormaven_caps_decide(void) {
    // Cleared first, so both early returns leave generation false and the sizes zero, whatever an
    // earlier call had set.
    memset(&tormaven_caps, 0, sizeof(tormaven_caps));
    const tormaven_ext_t& e = tormaven_ext;
    if (e.generate_with == NULL || e.free_generation_result == NULL ||
        e.generation_record_sizes == NULL) {
        return;
    }
    // Zero to start with, so a size the backend leaves unwritten fails the minimum test below.
    uint64_t request = 0, prompt = 0, result = 0;
    e.generation_record_sizes(&request, &prompt, &result);
    // What every generation needs: the plain functions' settings, the
    // prompt's text and ids, the result's text.
    if (request < offsetof(tormaven_generation_request, parallel) + sizeof(bool) ||
        prompt < offsetof(tormaven_prompt, n_ids) + sizeof(size_t) ||
        result < offsetof(tormaven_generation_result, text) + sizeof(char*)) {
        return;
    }
    tormaven_caps.generation = true;
    tormaven_caps.request_size = request;
    tormaven_caps.prompt_size = prompt;
    tormaven_caps.result_size = result;
}

}  // extern "C"
