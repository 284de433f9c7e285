// A loaded library as the service's plug-ins are built: it uses the JSON
// functions and links no JSON library; they come from the host program.
#include "cJSON.h"

#include <qg_export.h>

#include <cstdlib>
#include <cstring>

// Parses text, adds "guest":true and prints it unformatted into out.
// 0, -1 when the text is not JSON, -2 when out is too small.
extern "C" QG_EXPORT int GuestRoundTrip(const char* text, char* out, size_t outSize)
{
    cJSON* tree = cJSON_Parse(text);
    if (tree == nullptr) return -1;
    cJSON_AddItemToObject(tree, "guest", cJSON_CreateTrue());
    char* printed = cJSON_PrintUnformatted(tree);
    cJSON_Delete(tree);
    if (printed == nullptr) return -1;
    size_t len = strlen(printed);
    int rc = len < outSize ? 0 : -2;
    if (rc == 0) memcpy(out, printed, len + 1);
    free(printed);
    return rc;
}
