// The plug-in's entry points, instance calls and scriptable object, driven
// through its function tables as a browser drives them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "NpBrowserStub.h"

namespace {

class NpPluginHarnessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        npstub::TestHome();
        std::string error;
        ASSERT_TRUE(npstub::Load(s_lib, error)) << error;
        ASSERT_EQ(NPERR_NO_ERROR, s_lib.initialize(npstub::BrowserFuncs(), &s_lib.funcs));
    }
    static void TearDownTestSuite() {
        if (s_lib.shutdown != nullptr) {
            EXPECT_EQ(NPERR_NO_ERROR, s_lib.shutdown());
        }
        npstub::Unload(s_lib);
    }

    NPObject* Scriptable(NPP npp) {
        NPObject* obj = nullptr;
        EXPECT_EQ(NPERR_NO_ERROR, s_lib.funcs.getvalue(npp, NPPVpluginScriptableNPObject, &obj));
        return obj;
    }

    static npstub::Library s_lib;
};

npstub::Library NpPluginHarnessTest::s_lib;

TEST_F(NpPluginHarnessTest, LibraryEntryPoints) {
    EXPECT_STREQ("application/velmar-plugin:so:Browser Plugin", s_lib.getMime());
    EXPECT_STREQ("application/velmar-plugin:so:Browser Plugin", s_lib.getMimeNpp());
    EXPECT_STREQ("1.0.0.1", s_lib.getVersion());

    const struct {
        NPPVariable variable;
        NPError error;
        const char* text;
    } values[] = {
        {NPPVpluginNameString, NPERR_NO_ERROR, "Tvn Velmar Plugin"},
        {NPPVpluginDescriptionString, NPERR_NO_ERROR, "Browser Plugin for Talvern QuillGate Client"},
        {NPPVpluginWindowBool, NPERR_INVALID_PARAM, nullptr},
        {NPPVpluginScriptableNPObject, NPERR_INVALID_PARAM, nullptr},
    };
    for (const auto& v : values) {
        const char* text = nullptr;
        EXPECT_EQ(v.error, s_lib.getValue(nullptr, v.variable, &text)) << v.variable;
        if (v.text != nullptr) {
            EXPECT_STREQ(v.text, text) << v.variable;
        }
    }

    EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, s_lib.initialize(npstub::BrowserFuncs(), nullptr));
    NPPluginFuncs funcs = {};
    ASSERT_EQ(NPERR_NO_ERROR, s_lib.initialize(npstub::BrowserFuncs(), &funcs));
    EXPECT_EQ(27, funcs.version);
    const void* entries[] = {(void*)funcs.newp,       (void*)funcs.destroy,       (void*)funcs.setwindow,
                             (void*)funcs.newstream,  (void*)funcs.destroystream, (void*)funcs.asfile,
                             (void*)funcs.writeready, (void*)funcs.write,         (void*)funcs.print,
                             (void*)funcs.event,      (void*)funcs.urlnotify,     (void*)funcs.getvalue,
                             (void*)funcs.setvalue};
    for (size_t i = 0; i < sizeof(entries) / sizeof(entries[0]); ++i) {
        EXPECT_NE(nullptr, entries[i]) << "entry " << i;
    }
}

TEST_F(NpPluginHarnessTest, InstanceLifecycle) {
    char mime[] = "application/velmar-plugin";
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, s_lib.funcs.newp(mime, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr));
    NPBool flag = 0;
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, s_lib.funcs.getvalue(nullptr, NPPVpluginNeedsXEmbed, &flag));
    NPP_t bare = {};
    EXPECT_EQ(NPERR_GENERIC_ERROR, s_lib.funcs.getvalue(&bare, NPPVpluginNeedsXEmbed, &flag));

    int before = npstub::LiveObjects();
    NPP_t npp = {};
    ASSERT_EQ(NPERR_NO_ERROR, s_lib.funcs.newp(mime, &npp, NP_EMBED, 0, nullptr, nullptr, nullptr));
    ASSERT_NE(nullptr, npp.pdata);
    EXPECT_EQ(NPERR_NO_ERROR, s_lib.funcs.getvalue(&npp, NPPVpluginNeedsXEmbed, &flag));
    EXPECT_EQ(1, flag);
    int other = 5;
    EXPECT_EQ(NPERR_NO_ERROR, s_lib.funcs.getvalue(&npp, NPPVpluginWindowSize, &other));

    NPWindow noNative = {};
    EXPECT_EQ(NPERR_NO_ERROR, s_lib.funcs.setwindow(&npp, &noNative));
    NPWindow window = {};
    window.window = reinterpret_cast<void*>(0x4a00001);
    window.width = 10;
    window.height = 10;
    EXPECT_EQ(NPERR_NO_ERROR, s_lib.funcs.setwindow(&npp, &window));
    EXPECT_EQ(NPERR_NO_ERROR, s_lib.funcs.setwindow(&npp, &window));

    NPStream stream = {};
    EXPECT_EQ(268435455, s_lib.funcs.writeready(&npp, &stream));
    char data[77] = {0};
    EXPECT_EQ(77, s_lib.funcs.write(&npp, &stream, 0, 77, data));
    uint16_t stype = NP_NORMAL;
    EXPECT_EQ(NPERR_NO_ERROR, s_lib.funcs.newstream(&npp, mime, &stream, 0, &stype));
    EXPECT_EQ(NPERR_NO_ERROR, s_lib.funcs.destroystream(&npp, &stream, NPRES_DONE));
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, s_lib.funcs.destroystream(nullptr, &stream, NPRES_DONE));

    EXPECT_EQ(NPERR_NO_ERROR, s_lib.funcs.destroy(&npp, nullptr));
    EXPECT_EQ(nullptr, npp.pdata);
    EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, s_lib.funcs.destroy(nullptr, nullptr));
    // The window object the instance held is given back.
    EXPECT_EQ(before, npstub::LiveObjects());
}

TEST_F(NpPluginHarnessTest, ScriptableObject) {
    char mime[] = "application/velmar-plugin";
    int before = npstub::LiveObjects();
    // The browser frees an instance's record after destroying it.
    NPP npp = new NPP_t();
    ASSERT_EQ(NPERR_NO_ERROR, s_lib.funcs.newp(mime, npp, NP_EMBED, 0, nullptr, nullptr, nullptr));
    NPObject* obj = Scriptable(npp);
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(obj, Scriptable(npp));
    // One reference kept by the instance, one for each caller.
    EXPECT_EQ(3u, obj->referenceCount);

    NPClass* cls = obj->_class;
    EXPECT_TRUE(cls->hasMethod(obj, npstub::Id("HandleJsonReq")));
    EXPECT_FALSE(cls->hasMethod(obj, npstub::Id("handleJsonReq")));
    EXPECT_FALSE(cls->hasMethod(obj, npstub::Id("Other")));
    EXPECT_FALSE(cls->hasProperty(obj, npstub::Id("HandleJsonReq")));
    NPVariant result;
    VOID_TO_NPVARIANT(result);
    EXPECT_FALSE(cls->invoke(obj, npstub::Id("Other"), nullptr, 0, &result));
    EXPECT_TRUE(cls->invokeDefault(obj, nullptr, 0, &result));

    // Properties are the page window's.
    NPVariant value;
    INT32_TO_NPVARIANT(42, value);
    EXPECT_TRUE(cls->setProperty(obj, npstub::Id("answer"), &value));
    VOID_TO_NPVARIANT(result);
    ASSERT_TRUE(cls->getProperty(obj, npstub::Id("answer"), &result));
    EXPECT_EQ(42, NPVARIANT_TO_INT32(result));

    // The page keeps its reference past the instance: the object stays
    // valid memory but no longer reaches the destroyed instance.
    npstub::BrowserFuncs()->releaseobject(obj);
    ASSERT_EQ(NPERR_NO_ERROR, s_lib.funcs.destroy(npp, nullptr));
    delete npp;
    EXPECT_EQ(1u, obj->referenceCount);
    NPVariant arg;
    STRINGN_TO_NPVARIANT("{}", 2, arg);
    std::string text;
    EXPECT_FALSE(npstub::InvokeWith(obj, "HandleJsonReq", arg, text));
    EXPECT_FALSE(cls->getProperty(obj, npstub::Id("answer"), &result));
    npstub::BrowserFuncs()->releaseobject(obj);
    EXPECT_EQ(before, npstub::LiveObjects());
}

}  // namespace
