/*
 * Keeps a private copy of the browser's function table and sends each NPN_ call through it.
 * SetBrowserFuncs has to run before the other functions are of use, as it fills the shared table.
 * Every wrapper looks its function up through Entry, which gives null both without a table and for
 * a function the browser lacks. The wrappers then report failure in their own type, as an error
 * code, null or false, or do nothing, so callers need no check of their own before a call.
 */
#include "NpnGate.h"

#include <cstring>

namespace {
// A copy: the browser's table need not outlive NP_Initialize's call.
NPNetscapeFuncs g_browser;
// Tells an absent table from a present one; Entry reads no field while this is false.
bool g_bHaveBrowser = false;

// The member pointer selects the field, and F is deduced as that field's function pointer type, so
// each wrapper's call is still type-checked.
template <typename F>
F Entry(F NPNetscapeFuncs::*member) {
    return g_bHaveBrowser ? g_browser.*member : nullptr;
}
}  // namespace

void SetBrowserFuncs(const NPNetscapeFuncs* funcs) {
    // Clearing first leaves the entries past the end of a shorter table null and drops those of an
    // earlier table. If a table states 100 bytes, only these are copied and the rest stays zero; a
    // table longer than ours is cut to our size.
    memset(&g_browser, 0, sizeof(g_browser));
    g_bHaveBrowser = funcs != nullptr;
    if (funcs != nullptr) {
        // An older browser's table is shorter: copy only what it has.
        size_t size = funcs->size != 0 && funcs->size < sizeof(g_browser) ? funcs->size : sizeof(g_browser);
        memcpy(&g_browser, funcs, size);
    }
}

NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value) {
    auto f = Entry(&NPNetscapeFuncs::getvalue);
    return f != nullptr ? f(instance, variable, value) : NPERR_GENERIC_ERROR;
}

NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value) {
    auto f = Entry(&NPNetscapeFuncs::setvalue);
    return f != nullptr ? f(instance, variable, value) : NPERR_GENERIC_ERROR;
}

NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
    auto f = Entry(&NPNetscapeFuncs::createobject);
    return f != nullptr ? f(npp, aClass) : nullptr;
}

// Without the browser's entry the object comes back unchanged, with no reference added.
NPObject* NPN_RetainObject(NPObject* obj) {
    auto f = Entry(&NPNetscapeFuncs::retainobject);
    return f != nullptr ? f(obj) : obj;
}

void NPN_ReleaseObject(NPObject* obj) {
    auto f = Entry(&NPNetscapeFuncs::releaseobject);
    if (f != nullptr) {
        f(obj);
    }
}

void* NPN_MemAlloc(uint32_t size) {
    auto f = Entry(&NPNetscapeFuncs::memalloc);
    return f != nullptr ? f(size) : nullptr;
}

void NPN_MemFree(void* ptr) {
    auto f = Entry(&NPNetscapeFuncs::memfree);
    if (f != nullptr) {
        f(ptr);
    }
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
    auto f = Entry(&NPNetscapeFuncs::getstringidentifier);
    return f != nullptr ? f(name) : nullptr;
}

// When the entry is missing, result is not written, so callers should give it a defined value
// beforehand.
bool NPN_GetProperty(NPP npp, NPObject* obj, NPIdentifier name, NPVariant* result) {
    auto f = Entry(&NPNetscapeFuncs::getproperty);
    return f != nullptr && f(npp, obj, name, result);
}

bool NPN_SetProperty(NPP npp, NPObject* obj, NPIdentifier name, const NPVariant* value) {
    auto f = Entry(&NPNetscapeFuncs::setproperty);
    return f != nullptr && f(npp, obj, name, value);
}

bool NPN_Invoke(NPP npp, NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                NPVariant* result) {
    auto f = Entry(&NPNetscapeFuncs::invoke);
    return f != nullptr && f(npp, obj, name, args, argCount, result);
}

bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result) {
    auto f = Entry(&NPNetscapeFuncs::evaluate);
    return f != nullptr && f(npp, obj, script, result);
}

void NPN_ReleaseVariantValue(NPVariant* variant) {
    auto f = Entry(&NPNetscapeFuncs::releasevariantvalue);
    if (f != nullptr) {
        f(variant);
    }
}

char* NPN_StrDup(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    // The terminator is copied too: "abc" asks for 4 bytes. The caller frees the copy with
    // NPN_MemFree.
    size_t len = strlen(text);
    char* copy = static_cast<char*>(NPN_MemAlloc(static_cast<uint32_t>(len + 1)));
    if (copy != nullptr) {
        memcpy(copy, text, len + 1);
    }
    return copy;
}
