// The plug-in's instance and its scriptable object, which gives the page
// one method, "HandleJsonReq": a JSON action text in, a JSON text out.
#ifndef QG_NPPLUGIN_PLUGIN_H
#define QG_NPPLUGIN_PLUGIN_H

#include <string>

#include "BridgeSettings.h"
#include "PluginBase.h"

class CPlugin : public nsPluginInstanceBase {
public:
    explicit CPlugin(NPP instance);
    ~CPlugin() override;

    NPBool init(NPWindow* window) override;
    void shut() override;
    NPBool isInitialized() override;
    NPObject* GetScriptableObject() override;

    const CBridgeSettings& Settings() const { return m_settings; }
    // The page's window object (null when the browser gave none).
    NPObject* Window() const { return m_pWindow; }

private:
    NPP m_pNPInstance;
    NPObject* m_pScriptableObject;
    NPBool m_bInitialized;
    // Kept per instance: two pages' instances must not share a window.
    NPObject* m_pWindow;
    CBridgeSettings m_settings;
};

class CScriptObject : public nsScriptObjectBase {
public:
    explicit CScriptObject(NPP npp) : nsScriptObjectBase(npp) {}

    bool HasMethod(NPIdentifier name) override;
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) override;
    bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override;
    bool HasProperty(NPIdentifier name) override;
    bool GetProperty(NPIdentifier name, NPVariant* result) override;
    bool SetProperty(NPIdentifier name, const NPVariant* value) override;

    void HandleRequest(const std::string& request, std::string& response);

    static NPIdentifier s_idHandleJsonReq;

private:
    CPlugin* Plugin() const;
    // The origin of the page ("scheme://host[:port]"), read from the
    // window's location; empty when it cannot be read.
    std::string PageOrigin() const;
};

#endif
