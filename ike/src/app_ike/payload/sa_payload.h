/* Received SA payloads as a tree of records, and the tree flattened into one
 * decoded record per transform for phase 1 and phase 2. */
#ifndef IKE_SA_PAYLOAD_H
#define IKE_SA_PAYLOAD_H

#include "base/vchar.h"
#include "pal/vkr_list.h"

VKR_BEGIN_DECLS

typedef enum transform_attribute_type_en {
    TATTR_PH1_ENCR_ALG = 1,
    TATTR_PH1_HASH_ALG = 2,
    TATTR_PH1_AUTH_METHOD = 3,
    TATTR_PH1_GROUP = 4,
    TATTR_PH1_LIFE_TYPE = 11,
    TATTR_PH1_LIFE_DURATION = 12,
    TATTR_PH1_KEY_LENGTH = 14,
    TATTR_PH1_ASYM_METHOD = 20,
    /* Numbers are reused between the phases: 1 is the cipher in phase 1 and the life type in phase
       2. A bare type therefore means nothing without knowing which phase's setter handles it. */
    TATTR_PH2_SA_LIFE_TYPE = 1,
    TATTR_PH2_SA_LIFE_DURATION = 2,
    TATTR_PH2_GROUP = 3,
    TATTR_PH2_ENCAP_MODE = 4,
    TATTR_PH2_AUTH_ALG = 5,
    TATTR_PH2_KEY_LENGTH = 6,
    TATTR_UNDEFINED = 16384
} transform_attribute_type_e;

typedef struct transform_attribute_st {
    vkr_bool_t attribute_format; /* true: basic form */
    vkr_u16_t attribute_type;
    /* The value itself in basic form, otherwise the byte count of attribute_value. */
    vkr_u16_t attribute_length_or_value;
    vchar_t attribute_value;
    vkr_u8_t type;
} transform_attribute_t;

typedef struct transform_substructure_st {
    vkr_u8_t next_payload;
    vkr_u8_t reserved[3];
    /* Counts the 8 fixed bytes and the attributes. */
    vkr_u16_t transform_length;
    vkr_u8_t transform_number;
    vkr_u8_t transform_id_v1;
    vkr_u16_t transform_id_v2;
    vkr_list_t* p_attributes;
    vkr_u8_t type;
} transform_substructure_t;

typedef struct proposal_substructure_st {
    vkr_u8_t next_payload;
    vkr_u8_t reserved;
    /* Counts the 8 fixed bytes, the SPI and the transforms. */
    vkr_u16_t proposal_length;
    vkr_u8_t proposal_number;
    vkr_u8_t protocol_id;
    vkr_u8_t spi_size;
    vkr_u8_t transforms_count;
    /* Own copy of the SPI bytes, empty when spi_size is 0. */
    vchar_t spi;
    vkr_list_t* p_transforms;
    vkr_u8_t type;
} proposal_substructure_t;

typedef struct sa_payload_st {
    vkr_u8_t next_payload;
    vkr_bool_t critical;
    vkr_bool_t reserved[8];
    vkr_u16_t payload_length;
    /* Owned list of proposal_substructure_t in received order. */
    vkr_list_t* p_proposals;
    vkr_u8_t type;
    vkr_u32_t doi;
    vkr_u32_t situation;
} sa_payload_t;

/* One phase-1 transform with the numbers of its proposal. 0 stands for an attribute that was not
   sent, except in auth_method and asym_method, which the flattening fills with defaults. */
typedef struct ike_proposal_st {
    vkr_i32_t proposal_number;
    vkr_i32_t transform_number;
    vkr_u8_t protocol_id;
    vkr_i32_t encr_alg;
    /* Bytes; the attribute carries bits. */
    vkr_i32_t encr_key_size;
    vkr_i32_t hash_alg;
    vkr_i32_t auth_method;
    vkr_i32_t dh_group;
    vkr_i32_t lifetype;
    vkr_u32_t lifetime;
    vkr_i32_t asym_method;
} ike_proposal_t;

typedef struct child_proposal_st {
    vkr_i32_t proposal_number;
    vkr_i32_t transform_number;
    vkr_u8_t protocol_id;
    vkr_u16_t encap_mode;
    /* Wire order; 0 when the proposal's SPI is not 4 bytes long. */
    vkr_u32_t spi;
    vkr_i32_t encr_alg;
    vkr_i32_t encr_key_size;
    vkr_i32_t auth_alg;
    vkr_i32_t lifetype;
    /* Durations are split by the life type that preceded them: type 2 goes to lifekbytes, others
       to lifetime. */
    vkr_u32_t lifetime;
    vkr_u64_t lifekbytes;
} child_proposal_t;

sa_payload_t* sa_payload_new(void);
proposal_substructure_t* proposal_substructure_new(void);
transform_substructure_t* transform_substructure_new(void);
transform_attribute_t* transform_attribute_new(void);
void sa_payload_delete(sa_payload_t* p_sa);
void proposal_substructure_delete(proposal_substructure_t* p_prop);
void transform_substructure_delete(transform_substructure_t* p_tran);
void transform_attribute_delete(transform_attribute_t* p_attr);

/* The parsers copy what they keep, so the input may go away afterwards; the caller frees the
   result with the matching delete function. */
sa_payload_t* parse_sa_payload(const vkr_u8_t* p_data, vkr_i32_t data_len);
proposal_substructure_t* parse_proposal_substructure(const vkr_u8_t* p_data, vkr_i32_t data_len);
transform_substructure_t* parse_transform_substructure(const vkr_u8_t* p_data, vkr_i32_t data_len);
transform_attribute_t* parse_transform_attribute(const vkr_u8_t* p_data, vkr_i32_t data_len);
vkr_i32_t transform_attribute_length(const transform_attribute_t* p_attr);

ike_proposal_t* ike_proposal_new(void);
child_proposal_t* child_proposal_new(void);
void ike_proposal_delete(void* p_proposal);
void child_proposal_delete(void* p_proposal);
vkr_result_t ike_proposal_set_transform_attribute(ike_proposal_t* p_prop, const transform_attribute_t* p_attr);
vkr_result_t child_proposal_set_transform_attribute(child_proposal_t* p_prop, const transform_attribute_t* p_attr);
/* The source tree is only read and stays with the caller. */
vkr_list_t* proposal_substructures_to_ike_proposals(vkr_list_t* p_proposal_substructures);
vkr_list_t* proposal_substructures_to_child_proposals(vkr_list_t* p_proposal_substructures);

VKR_END_DECLS

#endif
