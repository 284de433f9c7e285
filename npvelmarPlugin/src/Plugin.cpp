/*
 * Carries JSON requests from a page's script to the local action handler and the answers back. The
 * browser side creates a CPlugin per instance, which hands out one CScriptObject on demand. A call
 * of its method runs through Invoke into HandleRequest, which checks the page's origin and the
 * request against the instance's settings before it forwards anything. The script object holds no
 * pointer to its CPlugin but finds it through m_npp at each call, so calls fail cleanly once that
 * link is cut. Property access is passed on to the page's window.
 */
#include "Plugin.h"

#include <cstring>
#include <string>
#include <new>

#include "BridgeForward.h"
#include "BridgeLog.h"
#include "NpnGate.h"
#include "PluginLog.h"

namespace {

// A page may send any size: the log keeps the start of each request.
const size_t kLoggedRequestBytes = 1024;

}  // namespace

// Shared by all instances and null until the first CPlugin is constructed; HasMethod matches
// nothing before that.
NPIdentifier CScriptObject::s_idHandleJsonReq = nullptr;

// The nothrow form gives null, not an exception, when the object cannot be allocated.
nsPluginInstanceBase* NS_NewPluginInstance(NPP instance) {
    return new (std::nothrow) CPlugin(instance);
}

void NS_DestroyPluginInstance(nsPluginInstanceBase* plugin) {
    delete plugin;
}

nsScriptObjectBase* NS_NewScriptObject(NPP npp) {
    return new (std::nothrow) CScriptObject(npp);
}

CPlugin::CPlugin(NPP instance)
    : m_pNPInstance(instance), m_pScriptableObject(nullptr), m_bInitialized(0), m_pWindow(nullptr) {
    // Needs the browser's table, so SetBrowserFuncs must have run. The browser has one identifier
    // per name, so a further instance stores the same value again.
    CScriptObject::s_idHandleJsonReq = NPN_GetStringIdentifier("HandleJsonReq");
    // A window obtained this way comes with a reference, which the destructor gives back. Without
    // a window, PageOrigin returns an empty text and property access fails.
    if (NPN_GetValue(m_pNPInstance, NPNVWindowNPObject, &m_pWindow) != NPERR_NO_ERROR) {
        m_pWindow = nullptr;
    }
    m_settings.Load();
}

CPlugin::~CPlugin() {
    if (m_pScriptableObject != nullptr) {
        // The page may keep the object: it must not reach this instance again.
        static_cast<nsScriptObjectBase*>(m_pScriptableObject)->Invalidate();
        NPN_ReleaseObject(m_pScriptableObject);
    }
    if (m_pWindow != nullptr) {
        NPN_ReleaseObject(m_pWindow);
    }
    ClosePluginLog();
}

NPBool CPlugin::init(NPWindow* window) {
    m_bInitialized = 1;
    return 1;
}

void CPlugin::shut() {
    m_bInitialized = 0;
}

NPBool CPlugin::isInitialized() {
    return m_bInitialized;
}

// The object is created at the first call, and that first reference belongs to the instance until
// its destructor. The extra retain is the caller's own reference, so the count is 2 after the
// first call and the caller's release cannot free what the instance still holds.
NPObject* CPlugin::GetScriptableObject() {
    if (m_pScriptableObject == nullptr) {
        m_pScriptableObject = NPN_CreateObject(m_pNPInstance, &nsScriptObjectBase::nsScriptObjectClass);
    }
    if (m_pScriptableObject != nullptr) {
        NPN_RetainObject(m_pScriptableObject);
    }
    return m_pScriptableObject;
}

CPlugin* CScriptObject::Plugin() const {
    // The void pointer is read back as nsPluginInstanceBase, so it must have been stored as that
    // type. The step down to CPlugin is unchecked; it holds because NS_NewPluginInstance creates
    // nothing else.
    return m_npp != nullptr ? static_cast<CPlugin*>(static_cast<nsPluginInstanceBase*>(m_npp->pdata)) : nullptr;
}

bool CScriptObject::HasMethod(NPIdentifier name) {
    // Identifiers are compared by value, without a string lookup. The null check keeps a null name
    // from matching while the static is still null.
    return name != nullptr && name == s_idHandleJsonReq;
}

bool CScriptObject::HasProperty(NPIdentifier name) {
    return false;
}

bool CScriptObject::InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) {
    return true;
}

bool CScriptObject::GetProperty(NPIdentifier name, NPVariant* result) {
    CPlugin* plugin = Plugin();
    return plugin != nullptr && plugin->Window() != nullptr &&
           NPN_GetProperty(m_npp, plugin->Window(), name, result);
}

bool CScriptObject::SetProperty(NPIdentifier name, const NPVariant* value) {
    CPlugin* plugin = Plugin();
    return plugin != nullptr && plugin->Window() != nullptr &&
           NPN_SetProperty(m_npp, plugin->Window(), name, value);
}

bool CScriptObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
    // These refusals leave result untouched; the page sees a failed call and no JSON.
    if (!HasMethod(name) || Plugin() == nullptr || result == nullptr) {
        return false;
    }
    std::string request;
    if (argCount > 0 && args != nullptr && NPVARIANT_IS_STRING(args[0]) &&
        NPVARIANT_TO_STRING(args[0]).UTF8Characters != nullptr) {
        // The length is passed along because a browser string need not end in a zero. A missing or
        // non-string argument leaves the request empty, and it still goes through the checks in
        // HandleRequest.
        request.assign(NPVARIANT_TO_STRING(args[0]).UTF8Characters, NPVARIANT_TO_STRING(args[0]).UTF8Length);
    }
    std::string response;
    HandleRequest(request, response);
    // The browser frees a returned string itself, so it has to come from the browser's allocator.
    // The extra byte holds the terminator and is not counted in the length: "{}" takes 3 bytes and
    // is returned with length 2.
    char* text = static_cast<char*>(NPN_MemAlloc(static_cast<uint32_t>(response.size() + 1)));
    if (text == nullptr) {
        OutputDbgMsg("Invoke NPN_MemAlloc failed\n");
        return false;
    }
    memcpy(text, response.c_str(), response.size() + 1);
    STRINGN_TO_NPVARIANT(text, static_cast<uint32_t>(response.size()), *result);
    return true;
}

std::string CScriptObject::PageOrigin() const {
    CPlugin* plugin = Plugin();
    if (plugin == nullptr || plugin->Window() == nullptr) {
        return std::string();
    }
    std::string origin;
    NPVariant location;
    // Gives the variant a defined value before the browser is asked to fill it.
    VOID_TO_NPVARIANT(location);
    if (NPN_GetProperty(m_npp, plugin->Window(), NPN_GetStringIdentifier("location"), &location)) {
        if (NPVARIANT_IS_OBJECT(location) && NPVARIANT_TO_OBJECT(location) != nullptr) {
            NPVariant value;
            VOID_TO_NPVARIANT(value);
            if (NPN_GetProperty(m_npp, NPVARIANT_TO_OBJECT(location), NPN_GetStringIdentifier("origin"), &value)) {
                if (NPVARIANT_IS_STRING(value) && NPVARIANT_TO_STRING(value).UTF8Characters != nullptr) {
                    origin.assign(NPVARIANT_TO_STRING(value).UTF8Characters, NPVARIANT_TO_STRING(value).UTF8Length);
                }
                // The text has been copied into origin by now, so the browser's value can go; the
                // location object is released after it, once nothing reads from it.
                NPN_ReleaseVariantValue(&value);
            }
        }
        NPN_ReleaseVariantValue(&location);
    }
    return origin;
}

void CScriptObject::HandleRequest(const std::string& request, std::string& response) {
    neb::CJsonObject result;
    CPlugin* plugin = Plugin();
    // Read anew for every request, so the decision rests on where the window is now and not on
    // where it was when the instance began.
    std::string origin = PageOrigin();
    std::string refusal;
    if (plugin == nullptr || !plugin->Settings().IsOriginAllowed(origin)) {
        refusal = "page origin " + origin + " is not permitted";
    } else {
        // Runs only for a permitted origin. The verdict is the text itself: refusal left empty
        // means the request may go on.
        plugin->Settings().CheckForward(request, refusal);
    }
    // A refused request still gets valid JSON, with ret -1 and the reason in errinfo, so Invoke
    // succeeds and the script can read why.
    if (!refusal.empty()) {
        OutputDbgMsg("HandleRequest refused: %s\n", LoggedPart(refusal, kLoggedRequestBytes).c_str());
        result.Add("ret", -1);
        result.Add("errinfo", refusal);
        response = result.ToString();
        return;
    }
    // Only a request that may be forwarded gets into the log.
    OutputDbgMsg("HandleRequest begin, Req=%s\n", LoggedPart(request, kLoggedRequestBytes).c_str());
    std::string action;
    // Fills result and action. The return code goes to the log only; the page learns the outcome
    // from result.
    int rc = ForwardJsonAction(request, -1, result, action);
    OutputDbgMsg("HandleRequest end, Ret=%d\n", rc);
    if (!action.empty()) {
        result.Add("action", action);
    }
    response = result.ToString();
}
