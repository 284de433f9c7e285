// Plays the browser for the plug-in: loads the library with dlopen, hands it
// a browser function table, keeps identifiers and objects, and gives each
// instance a window whose location has a settable origin.
#ifndef QG_NPPLUGIN_TEST_BROWSERSTUB_H
#define QG_NPPLUGIN_TEST_BROWSERSTUB_H

#include <string>

#include "npfunctions.h"

namespace npstub {

struct Library {
    void* handle = nullptr;
    NP_GetMIMEDescriptionFunc getMime = nullptr;
    NP_GetMIMEDescriptionFunc getMimeNpp = nullptr;
    NP_GetMIMEDescriptionFunc getVersion = nullptr;
    NP_GetValueFunc getValue = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    NPPluginFuncs funcs = {};
};

// Loads the plug-in and fetches its entry points; false with why in error.
bool Load(Library& lib, std::string& error);
void Unload(Library& lib);

NPNetscapeFuncs* BrowserFuncs();

NPIdentifier Id(const char* name);
// The origin the window of every instance reports from now on.
void SetPageOrigin(const std::string& origin);
// Objects alive now (made by createobject, not yet freed).
int LiveObjects();
// Makes memalloc fail from now on (true) or work again.
void FailAllocations(bool fail);

// Points HOME at a fresh folder of the test (once per process): the
// plug-in's log goes below it. Returns that folder.
const std::string& TestHome();

// Invokes "method" on obj with one argument; the text result (empty when
// none) in text.
bool InvokeWith(NPObject* obj, const char* method, const NPVariant& arg, std::string& text);

}  // namespace npstub

#endif
