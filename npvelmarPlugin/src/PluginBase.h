// A small plug-in framework: the base of one plug-in instance and the base
// of a scriptable object, whose class record maps the browser's calls onto
// virtual operations.
#ifndef QG_NPPLUGIN_PLUGINBASE_H
#define QG_NPPLUGIN_PLUGINBASE_H

#include "npfunctions.h"

// What NPP_WriteReady answers when the instance takes any amount.
#define QG_NP_WRITE_READY_ANY 0x0fffffff

class nsPluginInstanceBase {
public:
    virtual ~nsPluginInstanceBase() = default;

    virtual NPBool init(NPWindow* window) = 0;
    virtual void shut() = 0;
    virtual NPBool isInitialized() = 0;
    virtual NPObject* GetScriptableObject() { return nullptr; }

    virtual NPError SetWindow(NPWindow* window) { return NPERR_NO_ERROR; }
    virtual NPError NewStream(NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype) {
        return NPERR_NO_ERROR;
    }
    virtual NPError DestroyStream(NPStream* stream, NPError reason) { return NPERR_NO_ERROR; }
    virtual void StreamAsFile(NPStream* stream, const char* fname) {}
    virtual int32_t WriteReady(NPStream* stream) { return QG_NP_WRITE_READY_ANY; }
    virtual int32_t Write(NPStream* stream, int32_t offset, int32_t len, void* buffer) { return len; }
    virtual void Print(NPPrint* printInfo) {}
    virtual uint16_t HandleEvent(void* event) { return 0; }
    virtual void URLNotify(const char* url, NPReason reason, void* notifyData) {}
    virtual NPError GetValue(NPPVariable variable, void* value) { return NPERR_NO_ERROR; }
    virtual NPError SetValue(NPNVariable variable, void* value) { return NPERR_NO_ERROR; }
};

// Made by NPP_New for each instance; defined by the plug-in.
nsPluginInstanceBase* NS_NewPluginInstance(NPP instance);
void NS_DestroyPluginInstance(nsPluginInstanceBase* plugin);

class nsScriptObjectBase : public NPObject {
public:
    // The browser fills _class and referenceCount once its allocate hook returns.
    // cppcheck-suppress uninitDerivedMemberVar ; see above
    explicit nsScriptObjectBase(NPP npp) : m_npp(npp) {}
    virtual ~nsScriptObjectBase() = default;

    virtual void Invalidate() { m_npp = nullptr; }
    virtual bool HasMethod(NPIdentifier name) { return false; }
    virtual bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
        return false;
    }
    virtual bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) { return false; }
    virtual bool HasProperty(NPIdentifier name) { return false; }
    virtual bool GetProperty(NPIdentifier name, NPVariant* result) { return false; }
    virtual bool SetProperty(NPIdentifier name, const NPVariant* value) { return false; }
    virtual bool RemoveProperty(NPIdentifier name) { return false; }
    virtual bool Enumerate(NPIdentifier** identifier, uint32_t* count) { return false; }
    virtual bool Construct(const NPVariant* args, uint32_t argCount, NPVariant* result) { return false; }

    static NPObject* _Allocate(NPP npp, NPClass* aClass);
    static void _Deallocate(NPObject* npobj);
    static void _Invalidate(NPObject* npobj);
    static bool _HasMethod(NPObject* npobj, NPIdentifier name);
    static bool _Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                        NPVariant* result);
    static bool _InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);
    static bool _HasProperty(NPObject* npobj, NPIdentifier name);
    static bool _GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result);
    static bool _SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value);
    static bool _RemoveProperty(NPObject* npobj, NPIdentifier name);
    static bool _Enumerate(NPObject* npobj, NPIdentifier** identifier, uint32_t* count);
    static bool _Construct(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);

    static NPClass nsScriptObjectClass;

protected:
    // Null once the browser has invalidated the object (its instance went).
    NPP m_npp;
};

// Makes the plug-in's scriptable object for _Allocate; defined by the plug-in.
nsScriptObjectBase* NS_NewScriptObject(NPP npp);

#endif
