// Opening the backend library and filling the table from it.
//
// This is the only file with platform code. Four small helpers open a
// library, look up a symbol, close a library and describe the last loader
// error; everything below them is the same on every platform.
#include <R.h>
#include <Rinternals.h>

#include <stdio.h>

#include <string>

#include "backend_api.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

typedef void (*any_fn)(void);

#ifdef _WIN32

// A backend usually sits beside the engine libraries it imports. For an
// absolute path, the library's own folder is searched for those first (as
// R's own dyn.load does); LoadLibraryA alone would not look there. Relative
// paths keep the plain search, where that flag has no defined meaning.
//
// The package hands the path over in UTF-8, which the wide call takes
// whatever the ANSI code page (a user folder with an accented letter, or a
// name in Chinese); a path that is not valid UTF-8 came in the native
// encoding and goes to the ANSI call.
void* library_open(const char* path) {
    bool absolute = (path[0] != '\0' && path[1] == ':') || path[0] == '\\' || path[0] == '/';
    DWORD flags = absolute ? LOAD_WITH_ALTERED_SEARCH_PATH : 0;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
    if (n > 0) {
        std::wstring wide((size_t)n, L'\0');
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &wide[0], n);
        return (void*)LoadLibraryExW(wide.c_str(), NULL, flags);
    }
    return (void*)LoadLibraryExA(path, NULL, flags);
}

// A null module is looked up in the host program's own main module.
any_fn library_symbol(void* module, const char* name) {
    return reinterpret_cast<any_fn>(GetProcAddress((HMODULE)module, name));
}

void library_close(void* module) { FreeLibrary((HMODULE)module); }

#else

void* library_open(const char* path) {
    dlerror();  // forget errors of earlier lookups
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

// A null module is looked up in the host program and the libraries loaded
// into its global scope (RTLD_DEFAULT).
any_fn library_symbol(void* module, const char* name) {
    void* handle = module != NULL ? module : RTLD_DEFAULT;
    return reinterpret_cast<any_fn>(dlsym(handle, name));
}

void library_close(void* module) { dlclose(module); }

#endif

// Looks up one backend function: first its own name, then the same name with
// one underscore in front.
any_fn find_function(void* module, const char* underscored_name) {
    any_fn f = library_symbol(module, underscored_name + 1);
    if (f == NULL) f = library_symbol(module, underscored_name);
    return f;
}

const char* const kOpenFailed = "Failed to open library: %s";
const char* const kSymbolsMissing =
    "Failed to initialize tormaven API: unable to load required symbols";

}  // namespace

extern "C" {

const char* platform_dlerror(void) {
    static char error_buffer[256];
#ifdef _WIN32
    DWORD code = GetLastError();
    if (code == 0) return NULL;
    DWORD written = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   NULL, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   error_buffer, 255, NULL);
    if (written == 0) {
        snprintf(error_buffer, sizeof(error_buffer), "Windows error code: %lu",
                 (unsigned long)code);
    }
    return error_buffer;
#else
    const char* text = dlerror();
    if (text == NULL) return NULL;
    snprintf(error_buffer, sizeof(error_buffer), "%s", text);
    return error_buffer;
#endif
}

bool tormaven_api_init(void* module) {
    try {
        // Slots are filled in table order; the first function found under
        // neither name ends the attempt with that slot null.
#define TORMAVEN_LOAD_SLOT(name, result, params)                                  \
    tormaven_api.name =                                                           \
        reinterpret_cast<tormaven_##name##_fn>(find_function(module, "_tormaven_" #name)); \
    if (tormaven_api.name == NULL) return false;
        TORMAVEN_BACKEND_FUNCTIONS(TORMAVEN_LOAD_SLOT)
#undef TORMAVEN_LOAD_SLOT
        // Extensions are optional: each slot is simply null when missing.
#define TORMAVEN_LOAD_EXTENSION(name, result, params)                             \
    tormaven_ext.name =                                                           \
        reinterpret_cast<tormaven_##name##_fn>(find_function(module, "_tormaven_" #name));
        TORMAVEN_BACKEND_EXTENSIONS(TORMAVEN_LOAD_EXTENSION)
#undef TORMAVEN_LOAD_EXTENSION
        tormaven_caps_decide();
        return true;
    } catch (...) {
        return false;
    }
}

SEXP r_tormaven_api_init(SEXP path) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1) {
        Rf_error("Expected character string for library path");
    }
    const char* file = CHAR(STRING_ELT(path, 0));
    if (file == NULL || file[0] == '\0') Rf_error("Invalid library path");

    // A host program that carries the backend functions itself needs no
    // library.
    if (tormaven_api_init(NULL)) return R_NilValue;

    void* module = library_open(file);
    if (module == NULL) {
        const char* reason = platform_dlerror();
        // The table may hold addresses from an earlier, different load; a
        // failed attempt leaves it empty so nothing stale can be called.
        tormaven_api_reset();
        Rf_error(kOpenFailed, reason != NULL ? reason : "unknown error");
    }
    if (tormaven_api_init(module)) return R_NilValue;

    // Some slots now point into the library that is about to be closed:
    // empty the table before closing it.
    tormaven_api_reset();
    library_close(module);
    Rf_error("%s", kSymbolsMissing);
    return R_NilValue;
}

SEXP r_tormaven_api_reset(void) {
    tormaven_api_reset();
    return R_NilValue;
}

}  // extern "C"
