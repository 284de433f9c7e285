#include "IdentityAuthent.h"

#include <openssl/crypto.h>

IdentityAuthent::~IdentityAuthent()
{
    for (auto& p : m_params) WipeText(p.second);
}

void IdentityAuthent::setParam(std::string key, std::string value)
{
    m_params.emplace(std::move(key), std::move(value));
}

std::string IdentityAuthent::getParam(std::string key)
{
    auto it = m_params.find(key);
    return it == m_params.end() ? std::string() : it->second;
}

cJSON* JsonMember(cJSON* object, const char* name)
{
    if (object == nullptr || (object->type & 0xff) != JSON_OBJECT) return nullptr;
    return cJSON_GetObjectItem(object, name);
}

const char* JsonString(cJSON* object, const char* name)
{
    cJSON* item = JsonMember(object, name);
    if (item == nullptr || (item->type & 0xff) != JSON_STRING || item->valuestring == nullptr) return nullptr;
    return item->valuestring;
}

bool JsonInt(cJSON* object, const char* name, int& value)
{
    cJSON* item = JsonMember(object, name);
    if (item == nullptr) return false;
    int type = item->type & 0xff;
    value = type == JSON_INT ? static_cast<int>(static_cast<int64>(item->valueint))
            : type == JSON_DOUBLE ? static_cast<int>(item->valuedouble) : 0;
    return true;
}

void WipeText(std::string& text)
{
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}
