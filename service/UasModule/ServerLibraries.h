// The identity-authentication and certificate-pair libraries as the
// identity-server session and the command handlers call them: one JSON
// request in, a result text the library allocated out. A test puts a recording double in place of either.
#ifndef UASMODULE_SERVERLIBRARIES_H
#define UASMODULE_SERVERLIBRARIES_H

struct SServerLibrary {
    int (*request)(const char* json, char** result);
    int (*release)(void* result);
    // Non-zero ends the running requests at once and refuses new ones (the
    // service stops); may be null.
    void (*cancel)(int cancelled);
};

// The library in use; never null.
const SServerLibrary* UasLibrary();
const SServerLibrary* CertPairLibrary();
// Put lib in place (null restores the linked library); for tests.
void SetUasLibrary(const SServerLibrary* lib);
void SetCertPairLibrary(const SServerLibrary* lib);
// The service stops: both libraries end what they run and take no more.
void CancelServerLibraries();
// Whether CancelServerLibraries was called: a failed request was cancelled.
bool ServerLibrariesCancelled();

#endif
