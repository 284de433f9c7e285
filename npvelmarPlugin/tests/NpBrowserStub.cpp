#include "NpBrowserStub.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include "qg_testing/TestPaths.h"

namespace npstub {
namespace {

std::map<std::string, std::unique_ptr<std::string>> g_ids;
std::set<NPObject*> g_live;
std::string g_origin;
bool g_failAlloc = false;

NPObject* CreateObject(NPP npp, NPClass* aClass) {
    if (aClass == nullptr) {
        return nullptr;
    }
    NPObject* obj = aClass->allocate != nullptr ? aClass->allocate(npp, aClass)
                                                : static_cast<NPObject*>(calloc(1, sizeof(NPObject)));
    if (obj == nullptr) {
        return nullptr;
    }
    obj->_class = aClass;
    obj->referenceCount = 1;
    g_live.insert(obj);
    return obj;
}

NPObject* RetainObject(NPObject* obj) {
    if (obj != nullptr) {
        ++obj->referenceCount;
    }
    return obj;
}

void ReleaseObject(NPObject* obj) {
    if (obj == nullptr || --obj->referenceCount != 0) {
        return;
    }
    g_live.erase(obj);
    if (obj->_class->deallocate != nullptr) {
        obj->_class->deallocate(obj);
    } else {
        free(obj);
    }
}

void ReleaseVariantValue(NPVariant* v) {
    if (v->type == NPVariantType_String) {
        free(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
    } else if (v->type == NPVariantType_Object) {
        ReleaseObject(v->value.objectValue);
    }
    VOID_TO_NPVARIANT(*v);
}

// The page's location: one property, "origin".
bool LocationGetProperty(NPObject*, NPIdentifier name, NPVariant* result) {
    if (name != Id("origin")) {
        return false;
    }
    char* copy = strdup(g_origin.c_str());
    STRINGN_TO_NPVARIANT(copy, static_cast<uint32_t>(g_origin.size()), *result);
    return true;
}

NPClass g_locationClass = {NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, LocationGetProperty, nullptr, nullptr, nullptr, nullptr};

// The window: "location", and any property the plug-in sets is kept.
std::map<NPIdentifier, int32_t> g_windowInts;

bool WindowGetProperty(NPObject*, NPIdentifier name, NPVariant* result) {
    if (name == Id("location")) {
        OBJECT_TO_NPVARIANT(CreateObject(nullptr, &g_locationClass), *result);
        return true;
    }
    auto it = g_windowInts.find(name);
    if (it == g_windowInts.end()) {
        return false;
    }
    INT32_TO_NPVARIANT(it->second, *result);
    return true;
}

bool WindowSetProperty(NPObject*, NPIdentifier name, const NPVariant* value) {
    if (!NPVARIANT_IS_INT32(*value)) {
        return false;
    }
    g_windowInts[name] = NPVARIANT_TO_INT32(*value);
    return true;
}

NPClass g_windowClass = {NP_CLASS_STRUCT_VERSION, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, WindowGetProperty, WindowSetProperty, nullptr, nullptr, nullptr};

NPError GetValue(NPP instance, NPNVariable variable, void* value) {
    if (variable == NPNVWindowNPObject) {
        *static_cast<NPObject**>(value) = CreateObject(instance, &g_windowClass);
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

NPIdentifier GetStringIdentifier(const NPUTF8* name) {
    return Id(name);
}

NPUTF8* UTF8FromIdentifier(NPIdentifier id) {
    return strdup(static_cast<std::string*>(id)->c_str());
}

void* MemAlloc(uint32_t size) {
    return g_failAlloc ? nullptr : malloc(size);
}

void MemFree(void* p) {
    free(p);
}

bool GetProperty(NPP, NPObject* obj, NPIdentifier name, NPVariant* result) {
    return obj->_class->getProperty != nullptr && obj->_class->getProperty(obj, name, result);
}

bool SetProperty(NPP, NPObject* obj, NPIdentifier name, const NPVariant* value) {
    return obj->_class->setProperty != nullptr && obj->_class->setProperty(obj, name, value);
}

NPNetscapeFuncs MakeFuncs() {
    NPNetscapeFuncs f = {};
    f.size = sizeof(f);
    f.version = NP_VERSION_MINOR;
    f.memalloc = MemAlloc;
    f.memfree = MemFree;
    f.getvalue = GetValue;
    f.getstringidentifier = GetStringIdentifier;
    f.utf8fromidentifier = UTF8FromIdentifier;
    f.createobject = CreateObject;
    f.retainobject = RetainObject;
    f.releaseobject = ReleaseObject;
    f.getproperty = GetProperty;
    f.setproperty = SetProperty;
    f.releasevariantvalue = ReleaseVariantValue;
    return f;
}

NPNetscapeFuncs g_funcs = MakeFuncs();

}  // namespace

bool Load(Library& lib, std::string& error) {
    lib.handle = dlopen(QG_NPPLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
        error = dlerror();
        return false;
    }
    lib.getMime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(lib.handle, "NP_GetMIMEDescription"));
    lib.getMimeNpp = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(lib.handle, "NPP_GetMIMEDescription"));
    lib.getVersion = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(lib.handle, "NP_GetPluginVersion"));
    lib.getValue = reinterpret_cast<NP_GetValueFunc>(dlsym(lib.handle, "NP_GetValue"));
    lib.initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(lib.handle, "NP_Initialize"));
    lib.shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(lib.handle, "NP_Shutdown"));
    if (!lib.getMime || !lib.getMimeNpp || !lib.getVersion || !lib.getValue || !lib.initialize || !lib.shutdown) {
        error = "an entry point is missing";
        return false;
    }
    lib.funcs = NPPluginFuncs();
    return true;
}

void Unload(Library& lib) {
    if (lib.handle != nullptr) {
        dlclose(lib.handle);
        lib.handle = nullptr;
    }
}

NPNetscapeFuncs* BrowserFuncs() {
    return &g_funcs;
}

NPIdentifier Id(const char* name) {
    std::unique_ptr<std::string>& slot = g_ids[name];
    if (!slot) {
        slot.reset(new std::string(name));
    }
    return slot.get();
}

void SetPageOrigin(const std::string& origin) {
    g_origin = origin;
}

int LiveObjects() {
    return static_cast<int>(g_live.size());
}

void FailAllocations(bool fail) {
    g_failAlloc = fail;
}

const std::string& TestHome() {
    static std::string home;
    if (home.empty()) {
        char tmpl[] = "/tmp/npplugin-home-XXXXXX";
        const char* made = mkdtemp(tmpl);
        home = made != nullptr ? made : "/tmp";
        setenv("HOME", home.c_str(), 1);
    }
    return home;
}

bool InvokeWith(NPObject* obj, const char* method, const NPVariant& arg, std::string& text) {
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    bool ok = obj->_class->invoke(obj, Id(method), &arg, 1, &result);
    text.clear();
    if (ok && NPVARIANT_IS_STRING(result)) {
        text.assign(result.value.stringValue.UTF8Characters, result.value.stringValue.UTF8Length);
        // The terminating NUL the plug-in copies with the text.
        if (result.value.stringValue.UTF8Characters[result.value.stringValue.UTF8Length] != '\0') {
            text += "<no NUL>";
        }
    }
    ReleaseVariantValue(&result);
    return ok;
}

}  // namespace npstub
