// The table of backend entry points and the loader's interface.
//
// The slots, their function types and the names the loader looks up all
// come from the lists in tormaven_backend.h, so adding or changing a backend
// function is a one-line change to this side: its entry in the list (new
// capabilities in TORMAVEN_BACKEND_EXTENSIONS). The backend then defines it
// in its family file, and the test fake defines it too.
#ifndef TORMAVEN_BACKEND_API_H
#define TORMAVEN_BACKEND_API_H

#include <stddef.h>
#include "tormaven_backend.h"

// One function-pointer slot per backend function, named after the function
// without its tormaven_ prefix, in the order of the list.
typedef struct tormaven_api_t {
#define TORMAVEN_SLOT(name, result, params) tormaven_##name##_fn name;
    TORMAVEN_BACKEND_FUNCTIONS(TORMAVEN_SLOT)
#undef TORMAVEN_SLOT
} tormaven_api_t;

// The optional extensions, one slot each; a slot is null when the loaded
// backend does not provide that extension.
typedef struct tormaven_ext_t {
#define TORMAVEN_SLOT(name, result, params) tormaven_##name##_fn name;
    TORMAVEN_BACKEND_EXTENSIONS(TORMAVEN_SLOT)
#undef TORMAVEN_SLOT
} tormaven_ext_t;

// What the loaded backend offers beyond its functions, decided once when it
// loads (tormaven_api_init), so that no routine probes for it per call.
typedef struct tormaven_caps_t {
    // Generation with request records: generate_with, free_generation_result
    // and generation_record_sizes are all there and read at least the
    // seven settings and the parallel flag. Otherwise generation runs
    // through the plain generate and generate_parallel functions.
    bool generation;
    // The sizes of the generation records the backend reads and fills
    // (generation_record_sizes): a request field that ends beyond
    // request_size is not read, a result field beyond result_size not filled.
    uint64_t request_size;
    uint64_t prompt_size;
    uint64_t result_size;
} tormaven_caps_t;

extern "C" {

// The table itself: static storage, so every slot starts out null.
extern tormaven_api_t tormaven_api;

// The extension table, filled after the main table; static storage, so every
// slot starts out null.
extern tormaven_ext_t tormaven_ext;

// The capabilities of the loaded backend, decided from the extension table
// when it is filled; all false and zero while no backend is loaded.
extern tormaven_caps_t tormaven_caps;

// True when the table holds the backend: slots backend_init, model_load and
// context_create are all set.
bool tormaven_api_is_loaded(void);

// Empties the table, the extension table and the capabilities. Closes no
// library and releases no backend object.
void tormaven_api_reset(void);

// Fills the table from an opened backend library (null: from the host
// program itself). True when all functions were found; the extension table
// is then filled with whatever extensions the library has, and the
// capabilities are decided from it. Never raises an R error. The module is the platform's library handle (HMODULE on Windows,
// the dlopen handle elsewhere).
bool tormaven_api_init(void* module);

// Decides tormaven_caps from the extension table (asking the backend for its
// record sizes once).
void tormaven_caps_decide(void);

// The text of the platform's last loader error, or null when there is none.
// Points into a static 256-byte buffer overwritten by the next call.
const char* platform_dlerror(void);

}  // extern "C"

#endif
