// The entry points the browser calls: the library's NP_ functions and the
// instance calls of the plug-in table, passed to the instance's virtual
// operations.
#include <cstring>

#include "NpnGate.h"
#include "PluginBase.h"
#include "PluginLog.h"

#define NP_EXPORT(type) extern "C" __attribute__((visibility("default"))) type

namespace {

const char kMimeDescription[] = "application/velmar-plugin:so:Browser Plugin";
const char kPluginName[] = "Tvn Velmar Plugin";
const char kPluginDescription[] = "Browser Plugin for Talvern QuillGate Client";
const uint16_t kPluginTableVersion = 27;

nsPluginInstanceBase* InstanceOf(NPP instance) {
    return static_cast<nsPluginInstanceBase*>(instance->pdata);
}

NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                NPSavedData* saved) {
    OutputDbgMsg("NPP_New begin\n");
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    nsPluginInstanceBase* plugin = NS_NewPluginInstance(instance);
    if (plugin == nullptr) {
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    instance->pdata = plugin;
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData** save) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    nsPluginInstanceBase* plugin = InstanceOf(instance);
    if (plugin != nullptr) {
        plugin->shut();
        NS_DestroyPluginInstance(plugin);
        instance->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    nsPluginInstanceBase* plugin = InstanceOf(instance);
    if (plugin == nullptr) {
        return NPERR_GENERIC_ERROR;
    }
    if (window == nullptr || window->window == nullptr) {
        return NPERR_NO_ERROR;
    }
    if (!plugin->isInitialized() && !plugin->init(window)) {
        NS_DestroyPluginInstance(plugin);
        instance->pdata = nullptr;
        return NPERR_MODULE_LOAD_FAILED_ERROR;
    }
    return plugin->SetWindow(window);
}

NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    nsPluginInstanceBase* plugin = InstanceOf(instance);
    return plugin != nullptr ? plugin->NewStream(type, stream, seekable, stype) : NPERR_GENERIC_ERROR;
}

NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    nsPluginInstanceBase* plugin = InstanceOf(instance);
    return plugin != nullptr ? plugin->DestroyStream(stream, reason) : NPERR_GENERIC_ERROR;
}

void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname) {
    if (instance != nullptr && InstanceOf(instance) != nullptr) {
        InstanceOf(instance)->StreamAsFile(stream, fname);
    }
}

int32_t NPP_WriteReady(NPP instance, NPStream* stream) {
    if (instance == nullptr || InstanceOf(instance) == nullptr) {
        return QG_NP_WRITE_READY_ANY;
    }
    return InstanceOf(instance)->WriteReady(stream);
}

int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer) {
    if (instance == nullptr || InstanceOf(instance) == nullptr) {
        return len;
    }
    return InstanceOf(instance)->Write(stream, offset, len, buffer);
}

void NPP_Print(NPP instance, NPPrint* printInfo) {
    if (instance != nullptr && InstanceOf(instance) != nullptr) {
        InstanceOf(instance)->Print(printInfo);
    }
}

int16_t NPP_HandleEvent(NPP instance, void* event) {
    if (instance == nullptr || InstanceOf(instance) == nullptr) {
        return 0;
    }
    return static_cast<int16_t>(InstanceOf(instance)->HandleEvent(event));
}

void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData) {
    if (instance != nullptr && InstanceOf(instance) != nullptr) {
        InstanceOf(instance)->URLNotify(url, reason, notifyData);
    }
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    OutputDbgMsg("NPP_GetValue variable=%d\n", static_cast<int>(variable));
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    nsPluginInstanceBase* plugin = InstanceOf(instance);
    if (plugin == nullptr) {
        return NPERR_GENERIC_ERROR;
    }
    if (value == nullptr) {
        return NPERR_INVALID_PARAM;
    }
    switch (variable) {
        case NPPVpluginNeedsXEmbed:
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        case NPPVpluginScriptableNPObject:
            *static_cast<NPObject**>(value) = plugin->GetScriptableObject();
            return NPERR_NO_ERROR;
        default:
            return plugin->GetValue(variable, value);
    }
}

NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value) {
    if (instance == nullptr) {
        return NPERR_INVALID_INSTANCE_ERROR;
    }
    nsPluginInstanceBase* plugin = InstanceOf(instance);
    return plugin != nullptr ? plugin->SetValue(variable, value) : NPERR_GENERIC_ERROR;
}

}  // namespace

NP_EXPORT(const char*) NP_GetMIMEDescription(void) {
    return kMimeDescription;
}

NP_EXPORT(const char*) NPP_GetMIMEDescription(void) {
    return kMimeDescription;
}

NP_EXPORT(const char*) NP_GetPluginVersion(void) {
    return "1.0.0.1";
}

NP_EXPORT(NPError) NP_GetValue(void* future, NPPVariable variable, void* value) {
    if (value == nullptr) {
        return NPERR_INVALID_PARAM;
    }
    switch (variable) {
        case NPPVpluginNameString:
            *static_cast<const char**>(value) = kPluginName;
            return NPERR_NO_ERROR;
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = kPluginDescription;
            return NPERR_NO_ERROR;
        default:
            return NPERR_INVALID_PARAM;
    }
}

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* browserFuncs, NPPluginFuncs* pluginFuncs) {
    if (browserFuncs == nullptr || pluginFuncs == nullptr) {
        return NPERR_INVALID_FUNCTABLE_ERROR;
    }
    SetBrowserFuncs(browserFuncs);
    pluginFuncs->version = kPluginTableVersion;
    pluginFuncs->size = sizeof(NPPluginFuncs);
    pluginFuncs->newp = NPP_New;
    pluginFuncs->destroy = NPP_Destroy;
    pluginFuncs->setwindow = NPP_SetWindow;
    pluginFuncs->newstream = NPP_NewStream;
    pluginFuncs->destroystream = NPP_DestroyStream;
    pluginFuncs->asfile = NPP_StreamAsFile;
    pluginFuncs->writeready = NPP_WriteReady;
    pluginFuncs->write = NPP_Write;
    pluginFuncs->print = NPP_Print;
    pluginFuncs->event = NPP_HandleEvent;
    pluginFuncs->urlnotify = NPP_URLNotify;
    pluginFuncs->javaClass = nullptr;
    pluginFuncs->getvalue = NPP_GetValue;
    pluginFuncs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Shutdown(void) {
    SetBrowserFuncs(nullptr);
    return NPERR_NO_ERROR;
}
