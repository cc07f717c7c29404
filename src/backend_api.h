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

extern "C" {

// The table itself: static storage, so every slot starts out null.
extern tormaven_api_t tormaven_api;

// The extension table, filled after the main table; static storage, so every
// slot starts out null.
extern tormaven_ext_t tormaven_ext;

// True when the table holds the backend: slots backend_init, model_load and
// context_create are all set.
bool tormaven_api_is_loaded(void);

// Empties the table and the extension table. Closes no library and releases
// no backend object.
void tormaven_api_reset(void);

// Fills the table from an opened backend library (null: from the host
// program itself). True when all functions were found; the extension table
// is then filled with whatever extensions the library has. Never raises an R
// error. The module is the platform's library handle (HMODULE on Windows,
// the dlopen handle elsewhere).
bool tormaven_api_init(void* module);

// The text of the platform's last loader error, or null when there is none.
// Points into a static 256-byte buffer overwritten by the next call.
const char* platform_dlerror(void);

}  // extern "C"

#endif
