/* The body of an ID payload: its type and identification data. */
#ifndef IKE_IDENTIFICATION_H
#define IKE_IDENTIFICATION_H

#include "base/vchar.h"

/* An identification owns its encoded buffer, so the value from identification_get_encoding is a
   loan that ends with identification_delete. Two are equal when both type and bytes match. */
VKR_BEGIN_DECLS

typedef enum id_type_en {
    /* Also what identification_get_type returns for NULL, so it does not prove that an object is
       there. */
    ID_ANY = 0,
    ID_IPV4_ADDR = 1,
    ID_FQDN = 2,
    ID_USER_FQDN = 3,
    ID_IPV4_ADDR_SUBNET = 4,
    ID_IPV6_ADDR = 5,
    ID_IPV6_ADDR_SUBNET = 6,
    ID_IPV4_ADDR_RANGE = 7,
    ID_IPV6_ADDR_RANGE = 8,
    ID_DER_ASN1_DN = 9,
    ID_DER_ASN1_GN = 10,
    ID_KEY_ID = 11
} id_type_e;

typedef struct identification_st {
    id_type_e type;
    /* Released together with the struct; callers must not free it separately. */
    vchar_t encoded;
} identification_t;

identification_t* identification_new_from_encoding(id_type_e type, vchar_t encoded);
vkr_i32_t identification_delete(identification_t* p_this);
vchar_t identification_get_encoding(const identification_t* p_this);
id_type_e identification_get_type(const identification_t* p_this);
vkr_bool_t identification_equals(const identification_t* p_this, const identification_t* p_other);
identification_t* identification_clone(const identification_t* p_this);

VKR_END_DECLS

#endif
