// Tests of the Windows branch of src/loader.cpp, run under wine.
//
// Built twice from this file:
//  - loader_test.exe: the host program carries no backend function; the
//    fake backend DLLs (fake_full.dll, fake_missing.dll, fake_underscore.dll)
//    sit next to it.
//  - loader_host_test.exe (LOADER_TEST_HOST_EXPORTS): fake_backend.c is linked
//    in, so the .exe itself exports the 37 functions.
// R is the stand-in R.dll of r_stub.c.
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "backend_api.h"
#include "r_stub.h"

// These two entry points are declared by hand with C linkage so that the linker looks for
// unmangled names; the signatures here must be kept equal to their definitions.
extern "C" SEXP r_tormaven_api_init(SEXP path);
extern "C" SEXP r_tormaven_api_reset(void);

namespace {

// Running totals for the whole program. main turns them into the exit code, so a condition that is
// not passed through check cannot make the run fail.
int passed = 0;
int failed = 0;

// Counted apart from failed: main prints this number but leaves it out of the exit code.
int known = 0;

// A known shortcoming of the loader: reported, not counted as a failure
// while it lasts; counted as passed once it is gone.
[[maybe_unused]] void known_issue(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
        printf("ok   %s\n", what.c_str());
    } else {
        ++known;
        printf("KNOWN %s\n", what.c_str());
    }
    fflush(stdout);
}

// A failed check is only counted and the test carries on, so a test must itself return early when
// a later step cannot work, as the tests do after a null module handle.
void check(bool ok, const std::string& what) {
    if (ok) {
        ++passed;
        printf("ok   %s\n", what.c_str());
    } else {
        ++failed;
        printf("FAIL %s\n", what.c_str());
    }
    // Flushed after each result so that the lines printed so far survive if the next call into a
    // DLL crashes the process.
    fflush(stdout);
}

// Shows \r and \n of system texts.
[[maybe_unused]] std::string visible(const char* text) {
    // check's message is built whether or not the check passes, so a null text needs a printable
    // form here instead of being walked.
    if (text == NULL) return "(null)";
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r') out += "\\r";
        else if (*p == '\n') out += "\\n";
        else out += *p;
    }
    return out;
}

struct Name {
    const char* name;  // "_tormaven_<name>": the primary name is name + 1
};
// Built from the same function list as the table, with adjacent literals joined: token_bos gives
// "_tormaven_token_bos". Entry i therefore names slot i, which the address comparisons below
// depend on.
const Name kNames[] = {
#define TEST_NAME(name, result, params) {"_tormaven_" #name},
    TORMAVEN_BACKEND_FUNCTIONS(TEST_NAME)
#undef TEST_NAME
};
const int kCount = sizeof(kNames) / sizeof(kNames[0]);

// The table as an array of slots, in list order.
typedef void (*any_fn)(void);
// The members of tormaven_api have different function pointer types, so the table is copied
// bytewise into an array of one common type. The result is meant for comparing addresses; calls go
// through the typed members. i must lie in 0 to kCount - 1, as nothing checks it here.
any_fn slot(int i) {
    any_fn slots[kCount];
    // Stops the build if the struct gains a member that is not in the function list, which would
    // shift or cut off the copied slots.
    static_assert(sizeof(slots) == sizeof(tormaven_api), "one pointer per slot");
    memcpy(slots, &tormaven_api, sizeof(slots));
    return slots[i];
}
// Takes the name without any prefix, such as "token_eos". Gives -1 for a name not in the list,
// which must be ruled out before calling slot.
[[maybe_unused]] int slot_index(const char* bare) {
    for (int i = 0; i < kCount; ++i)
        if (strcmp(kNames[i].name + strlen("_tormaven_"), bare) == 0) return i;
    return -1;
}
int filled_slots() {
    int n = 0;
    for (int i = 0; i < kCount; ++i) n += slot(i) != NULL;
    return n;
}

// Null when the module does not export the name. The cast gives the export the same type as slot's
// result, so the two can be compared directly.
any_fn proc(HMODULE module, const char* name) {
    return reinterpret_cast<any_fn>(GetProcAddress(module, name));
}

[[maybe_unused]] std::string system_text(DWORD code) {
    char buffer[256];
    // With no insert arguments supplied, FORMAT_MESSAGE_IGNORE_INSERTS is needed so that
    // placeholders such as %1 in a system message are left as they are. A return of 0 means there
    // is no text, which becomes an empty string.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                             code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer, 255, NULL);
    return n == 0 ? std::string() : std::string(buffer, n);
}

// The text without the line end FormatMessageA puts after system messages.
[[maybe_unused]] std::string trimmed(const std::string& text) {
    // "Not found.\r\n" becomes "Not found."; a text made up only of blanks and line ends has no
    // last character to keep and becomes empty.
    size_t end = text.find_last_not_of(" \r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Filled in by main before the first test runs; here and the non-ASCII folder test build their
// paths from it.
std::string dir;  // folder of this .exe, with a trailing backslash

std::string here(const char* file) { return dir + file; }

// Calls the .Call routine as R would; returns true when it raised an R error,
// whose message is then in *message.
bool call_r_init(SEXP path, SEXP* result, std::string* message) {
    // Static, so the address handed to the R stub stays valid after this function returns.
    static jmp_buf target;
    // setjmp returns 0 on the direct call, and an R error raised below comes back here with a
    // nonzero value. In that case *result keeps its old value, so callers look at the return value
    // first.
    if (setjmp(target) == 0) {
        rstub_arm_error(&target);
        *result = r_tormaven_api_init(path);
        // Disarmed before returning, because a jump to target after this frame has ended would be
        // undefined.
        rstub_disarm_error();
        return false;
    }
    *message = rstub_last_error();
    return true;
}

#ifndef LOADER_TEST_HOST_EXPORTS
void test_error_texts() {
    // A library file that does not exist: the system's own text.
    std::string missing = here("no_such_backend.dll");
    // Cleared first so that the code read below can only come from this LoadLibraryA call, and
    // read at once because later calls may overwrite it.
    SetLastError(0);
    HMODULE m = LoadLibraryA(missing.c_str());
    DWORD code = GetLastError();
    check(m == NULL, "LoadLibraryA of a missing file fails");
    check(code != 0, "... and sets a last error (" + std::to_string(code) + ")");
    const char* text = platform_dlerror();
    std::string expected = system_text(code);
    printf("     platform_dlerror(): \"%s\"\n", visible(text).c_str());
    check(text != NULL && text[0] != '\0', "missing file: platform_dlerror() gives a description");
    // The expected text must be non-empty, otherwise two empty strings would count as a match.
    check(!trimmed(expected).empty() && text != NULL && trimmed(expected) == trimmed(text),
          "missing file: the description is FormatMessageA's text for code " +
              std::to_string(code));
    // 19 is the length of "Windows error code:", so only the prefix is compared, whatever number
    // follows it.
    check(text != NULL && strncmp(text, "Windows error code:", 19) != 0,
          "missing file: the description is not the numeric fallback");

    SetLastError(0);
    check(platform_dlerror() == NULL, "no last error: platform_dlerror() is null");

    const DWORD absurd = 987654321;
    // Establishes first that the system has no message for this code, so that the next check
    // really exercises the numeric fallback.
    check(system_text(absurd).empty(), "FormatMessageA has no text for code 987654321");
    SetLastError(absurd);
    text = platform_dlerror();
    check(text != NULL && strcmp(text, "Windows error code: 987654321") == 0,
          "unknown code: \"" + visible(text) + "\" is \"Windows error code: 987654321\"");
}

void test_full() {
    HMODULE m = LoadLibraryA(here("fake_full.dll").c_str());
    check(m != NULL, "fake_full.dll loads");
    if (m == NULL) return;
    tormaven_api_reset();
    check(tormaven_api_init(m), "full backend: tormaven_api_init is true");
    check(filled_slots() == kCount, "full backend: all 37 slots set (" +
                                        std::to_string(filled_slots()) + ")");
    bool same = true;
    // Adding 1 skips the leading underscore: "_tormaven_token_bos" is looked up as
    // "tormaven_token_bos".
    for (int i = 0; i < kCount; ++i) same = same && slot(i) == proc(m, kNames[i].name + 1);
    check(same, "full backend: every slot is the address of tormaven_<name>");
    check(tormaven_api_is_loaded(), "full backend: tormaven_api_is_loaded()");
    const char* err = NULL;
    // The expected values follow from the fake's bodies: token 3 scores 3 * 0.5 = 1.5, which a
    // float holds exactly, and token 5 has attribute 5 + 1000 = 1005.
    check(tormaven_api.backend_init(&err) == 0 && tormaven_api.token_bos(NULL) == 1 &&
              tormaven_api.token_eos(NULL) == 2 && tormaven_api.token_get_score(NULL, 3) == 1.5f &&
              tormaven_api.token_get_attr(NULL, 5) == 1005 &&
              tormaven_api.estimate_model_memory("x", &err) == 4096,
          "full backend: calls through the table reach the DLL");
    // Emptied before FreeLibrary, since the slots would otherwise point into unmapped code.
    tormaven_api_reset();
    check(filled_slots() == 0 && !tormaven_api_is_loaded(), "tormaven_api_reset empties the table");
    FreeLibrary(m);
}

void test_missing() {
    HMODULE m = LoadLibraryA(here("fake_missing.dll").c_str());
    check(m != NULL, "fake_missing.dll loads");
    if (m == NULL) return;
    // Checks the fixture itself: if either name were exported, the loader could fill the slot and
    // the failure below would not be tested.
    check(proc(m, "tormaven_model_metadata") == NULL && proc(m, "_tormaven_model_metadata") == NULL,
          "fake_missing.dll exports model_metadata under neither name");
    tormaven_api_reset();
    check(!tormaven_api_init(m), "36 of 37: tormaven_api_init is false");
    check(tormaven_api.model_metadata == NULL, "36 of 37: the missing slot stays null");
    // The number of slots filled before the failure is printed but not checked, so the test does
    // not tie the loader to a particular count.
    printf("     after the false return %d slots are set; the caller empties the table\n",
           filled_slots());
    tormaven_api_reset();
    FreeLibrary(m);
    // This test's own reference must be gone before the next part, or the final check there could
    // not tell whether r_tormaven_api_init released the library.
    check(GetModuleHandleA("fake_missing.dll") == NULL, "fake_missing.dll is unloaded again");

    // Through the .Call routine: R error, table empty, library closed.
    SEXP result = NULL;
    std::string message;
    bool raised = call_r_init(rstub_mkString(here("fake_missing.dll").c_str()), &result, &message);
    check(raised, "r_tormaven_api_init on 36 of 37 raises an R error");
    check(message == "Failed to initialize tormaven API: unable to load required symbols",
          "... with the message \"" + message + "\"");
    check(filled_slots() == 0 && !tormaven_api_is_loaded(), "... and leaves the table empty");
    check(GetModuleHandleA("fake_missing.dll") == NULL, "... and frees the library");
}

void test_underscore() {
    HMODULE m = LoadLibraryA(here("fake_underscore.dll").c_str());
    check(m != NULL, "fake_underscore.dll loads");
    if (m == NULL) return;
    tormaven_api_reset();
    check(tormaven_api_init(m), "underscore fallback: tormaven_api_init is true");
    check(filled_slots() == kCount, "underscore fallback: all 37 slots set");
    // Must match the functions that fake_backend.c defines through UNDERSCORED, because each one
    // is also checked to have no export under its primary name.
    const char* only_underscored[] = {"backend_init", "model_load", "context_create",
                                      "token_get_score", "model_metadata"};
    for (const char* bare : only_underscored) {
        std::string primary = std::string("tormaven_") + bare;
        std::string fallback = "_" + primary;
        int i = slot_index(bare);
        // The test for i >= 0 comes first so that slot is never reached with -1 when a name is not
        // in the list.
        check(i >= 0 && proc(m, primary.c_str()) == NULL && proc(m, fallback.c_str()) != NULL &&
                  slot(i) == proc(m, fallback.c_str()),
              std::string("underscore fallback: ") + bare + " comes from " + fallback);
    }
    any_fn eos = proc(m, "tormaven_token_eos");
    any_fn eos_alt = proc(m, "_tormaven_token_eos");
    // Two different addresses are needed here; if both names led to one function, the next check
    // could not show which name the loader prefers.
    check(eos != NULL && eos_alt != NULL && eos != eos_alt,
          "token_eos is exported under both names, as two functions");
    check(reinterpret_cast<any_fn>(tormaven_api.token_eos) == eos &&
              tormaven_api.token_eos(NULL) == 2,
          "both names: the primary name wins (token_eos returns 2, not 102)");
    check(tormaven_api.token_get_score(NULL, 4) == 2.0f,
          "underscore fallback: a call through a fallback slot reaches the DLL");
    tormaven_api_reset();
    FreeLibrary(m);
}

void test_r_paths() {
    SEXP result = NULL;
    std::string message;
    std::string full = here("fake_full.dll");

    bool raised = call_r_init(rstub_mkString(full.c_str()), &result, &message);
    check(!raised && result == R_NilValue, "r_tormaven_api_init on the full backend returns NULL");
    check(tormaven_api_is_loaded() && filled_slots() == kCount, "... and fills the table");
    // The library has to stay open after the routine returns, because the table's slots point into
    // it.
    check(GetModuleHandleA("fake_full.dll") != NULL, "... and keeps the library loaded");

    // A failed open after a successful load leaves nothing stale behind.
    std::string missing = here("no_such_backend.dll");
    SetLastError(0);
    // Repeats the failing open directly to obtain the system's error code, from which the expected
    // R message is put together.
    LoadLibraryA(missing.c_str());
    std::string expected = "Failed to open library: " + trimmed(system_text(GetLastError()));
    raised = call_r_init(rstub_mkString(missing.c_str()), &result, &message);
    check(raised && trimmed(message) == expected,
          "r_tormaven_api_init on a missing file: \"" + visible(message.c_str()) + "\"");
    // Depends on the successful load at the top of this test: without filled slots beforehand, an
    // empty table would prove nothing.
    check(filled_slots() == 0, "... and empties the table that held the earlier load");

    raised = call_r_init(rstub_mkString(""), &result, &message);
    check(raised && message == "Invalid library path", "empty path: \"" + message + "\"");
    raised = call_r_init(rstub_mkInteger(1), &result, &message);
    check(raised && message == "Expected character string for library path",
          "non-string path: \"" + message + "\"");

    // Shows that the three errors just raised leave the loader in a state from which a normal load
    // still succeeds.
    raised = call_r_init(rstub_mkString(full.c_str()), &result, &message);
    check(!raised && tormaven_api_is_loaded(), "loading again works");
    check(r_tormaven_api_reset() == R_NilValue && filled_slots() == 0,
          "r_tormaven_api_reset returns NULL and empties the table");
}

// r_tormaven_api_init on the fake backend at path (with its engine DLL)
// fills the table from it.
void check_r_init_loads(const std::string& path, const std::string& what) {
    SEXP result = NULL;
    std::string message;
    tormaven_api_reset();
    bool raised = call_r_init(rstub_mkString(path.c_str()), &result, &message);
    // In the FAKE_NEEDS_ENGINE build token_nl gets its 4 from fake_engine.dll, so this call shows
    // that the engine was found as well as the backend. The error text is added to the message
    // only when an R error was raised.
    check(!raised && tormaven_api_is_loaded() && tormaven_api.token_nl(NULL) == 4,
          what + (raised ? " (R error: \"" + visible(message.c_str()) + "\")" : std::string()));
    tormaven_api_reset();
}

// The backend DLL imports from an engine DLL installed in the same folder,
// which is neither this program's folder nor on PATH: Windows looks for a
// DLL's imports in the program's folder, the system folders, the current
// folder and PATH, but not in the folder of the DLL being loaded, unless the
// library is opened with LoadLibraryExA(path, NULL,
// LOAD_WITH_ALTERED_SEARCH_PATH).
void test_dependency_beside_backend() {
    std::string backend = here("engine\\fake_needs_engine.dll");
    // Separates a missing test file from a failed search for the engine DLL, since both would make
    // the load below fail.
    check(GetFileAttributesA(backend.c_str()) != INVALID_FILE_ATTRIBUTES,
          "engine\\fake_needs_engine.dll exists");
    HMODULE m = LoadLibraryExA(backend.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    check(m != NULL, "it loads with LOAD_WITH_ALTERED_SEARCH_PATH (its engine DLL is beside it)");
    // Released before the loader's turn; a copy still in memory could satisfy the loader's open
    // without any search for the engine DLL.
    if (m != NULL) FreeLibrary(m);

    check_r_init_loads(backend, "r_tormaven_api_init loads a backend whose engine DLL sits beside it");
}

// The same backend and engine DLLs in a folder named outside ASCII, the
// path given in UTF-8 as the package passes it.
void test_non_ascii_folder() {
    const std::wstring folder = std::wstring(dir.begin(), dir.end()) + L"mod\u00e8les-\u6a21\u578b";
    // The result is not looked at because the folder may remain from an earlier run; if it could
    // not be created, the copies below fail and are reported.
    CreateDirectoryW(folder.c_str(), NULL);
    const std::wstring engine = std::wstring(dir.begin(), dir.end()) + L"engine\\";
    bool copied = true;
    // The copy stands to the left of && so that the second file is attempted even after the first
    // one failed. The FALSE argument lets existing copies be overwritten.
    for (const wchar_t* name : {L"fake_needs_engine.dll", L"fake_engine.dll"})
        copied = CopyFileW((engine + name).c_str(), (folder + L"\\" + name).c_str(), FALSE) && copied;
    check(copied, "the backend and its engine DLL copied into mod\u00e8les-\u6a21\u578b");

    // The u8 literal fixes the bytes as UTF-8 whatever the compiler's execution character set;
    // U+00E8, for instance, becomes the two bytes C3 A8.
    const std::string backend = dir + u8"mod\u00e8les-\u6a21\u578b\\fake_needs_engine.dll";
    check_r_init_loads(backend, "r_tormaven_api_init loads a backend from a UTF-8 path outside ASCII");
}

void test_host_lacks_functions() {
    tormaven_api_reset();
    // GetModuleHandleA(NULL) is the running .exe. This confirms the build's premise before a null
    // handle makes the loader look for the functions in the host.
    check(proc(GetModuleHandleA(NULL), "tormaven_backend_init") == NULL,
          "this .exe exports no backend function");
    check(!tormaven_api_init(NULL), "tormaven_api_init(NULL) without host functions is false");
    check(!tormaven_api_is_loaded() && filled_slots() == 0, "... and the table stays empty");
}

#else
void test_host_carries_functions() {
    HMODULE self = GetModuleHandleA(NULL);
    tormaven_api_reset();
    check(proc(self, "tormaven_backend_init") != NULL, "this .exe exports the backend functions");
    check(tormaven_api_init(NULL), "tormaven_api_init(NULL) with host functions is true");
    bool same = true;
    for (int i = 0; i < kCount; ++i) same = same && slot(i) == proc(self, kNames[i].name + 1);
    check(same && filled_slots() == kCount, "... every slot is the .exe's own export");

    tormaven_api_reset();
    SEXP result = NULL;
    std::string message;
    // The path names a file that does not exist, so success can only come from the functions the
    // .exe exports.
    bool raised = call_r_init(rstub_mkString(here("no_such_backend.dll").c_str()), &result,
                              &message);
    check(!raised && result == R_NilValue && tormaven_api_is_loaded(),
          "r_tormaven_api_init uses the host's functions and opens no library");
    tormaven_api_reset();
}
#endif

}  // namespace

int main() {
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, exe, MAX_PATH);
    dir.assign(exe, n);
    // Keeps everything up to the last separator: "C:\t\loader_test.exe" becomes "C:\t\". Without a
    // separator npos + 1 wraps to 0, dir becomes empty and the file names are relative.
    dir.erase(dir.find_last_of("\\/") + 1);

#ifdef LOADER_TEST_HOST_EXPORTS
    printf("loader_host_test: the host program carries the backend\n");
    test_host_carries_functions();
#else
    printf("loader_test: backend DLLs next to %s\n", dir.c_str());
    test_error_texts();
    test_host_lacks_functions();
    test_full();
    test_missing();
    test_underscore();
    test_r_paths();
    test_dependency_beside_backend();
    test_non_ascii_folder();
#endif
    if (known > 0) printf("%d known issue(s), not counted as failures\n", known);
    printf("%d passed, %d failed\n", passed, failed);
    // At least one passed check is required, so a run that checked nothing does not count as
    // success.
    return failed == 0 && passed > 0 ? 0 : 1;
}
