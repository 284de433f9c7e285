// Trees and chains of views nested far beyond the parser's limit (built
// through the item functions and the wrapper's lookups) are freed without
// exhausting a small thread stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "CJsonObject.hpp"
#include "NestedTree.h"
#include "cJSON.h"

namespace {

const int kLevels = 100000;

// Runs fn on a thread with a 256 KiB stack; a recursive free of kLevels
// levels would overflow it.
void OnSmallStack(std::function<void()> fn)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    auto body = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(0, pthread_create(&t, &attr, body, &fn));
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(DeepTrees, ItemTreeIsFreedIteratively)
{
    cJSON* root = NestedContainers(kLevels, true);  // a sibling at every level
    EXPECT_EQ(nullptr, cJSON_PrintUnformatted(root));  // beyond the nesting limit
    OnSmallStack([root] { cJSON_Delete(root); });
}

TEST(DeepTrees, ChainOfWrapperViewsIsFreedIteratively)
{
    auto* root = new neb::CJsonObject(R"({"a":{"a":1}})");
    neb::CJsonObject* view = root;
    for (int i = 0; i < kLevels; ++i) view = &(*view)["a"];
    (*root)[0u];  // a positional view beside the named one
    OnSmallStack([root] { delete root; });
}

}  // namespace
