/*
 * Reads the text configuration line by line, splits each line into a key and a value, and passes
 * the pair to the setters of the section it stands in. A reader record on the stack carries the
 * current section and the gateway being built. A gateway is registered only when the next
 * isakmp-config line or the end of the file is reached, because more children may follow until
 * then. Lines that do not fit are traced and skipped.
 */
#include "app_ike/config/cfg_file.h"

#include "app_ike/config/global_config.h"
#include "app_ike/config/peer_cfg.h"
#include "trace/ike_debug.h"

#include <stdio.h>
#include <string.h>

typedef enum cfg_section_en { CFG_SECTION_NONE, CFG_SECTION_GLOBAL, CFG_SECTION_IKE, CFG_SECTION_CHILD } cfg_section_e;

/* The gateway under construction. The reader owns p_ike until p_peer exists; from then on the peer
   owns it and p_ike is only a second pointer to the same record. p_child stays the reader's until
   it is added to the peer. */
typedef struct cfg_reader_st {
    cfg_section_e state;
    ike_cfg_t* p_ike;
    peer_cfg_t* p_peer;
    child_cfg_t* p_child;
} cfg_reader_t;

static vkr_bool_t cfg_is_blank(vkr_i8_t c)
{
    return (c == ' ' || c == '\t') ? VKR_TRUE : VKR_FALSE;
}

vkr_bool_t is_comment_or_blank(const vkr_i8_t* p_line)
{
    if (p_line == NULL) {
        return VKR_TRUE;
    }
    while (cfg_is_blank(*p_line)) {
        p_line++;
    }
    return (*p_line == '\0' || *p_line == '#') ? VKR_TRUE : VKR_FALSE;
}

/* The key ends at the first blank and the value is the rest of the line with its inner blanks
   kept: "  name  gw one " gives "name" and "gw one". A key with nothing after it succeeds with an
   empty value. On -1 neither buffer has been written. */
vkr_i32_t detach_one_cfgstring(const vkr_i8_t* p_line, vkr_i8_t* p_key, vkr_i8_t* p_value)
{
    const vkr_i8_t* p_start;
    vkr_size_t key_len;
    vkr_size_t value_len;
    if (p_line == NULL || p_key == NULL || p_value == NULL) {
        return -1;
    }
    while (cfg_is_blank(*p_line)) {
        p_line++;
    }
    p_start = p_line;
    while (*p_line != '\0' && !cfg_is_blank(*p_line)) {
        p_line++;
    }
    key_len = (vkr_size_t)(p_line - p_start);
    while (cfg_is_blank(*p_line)) {
        p_line++;
    }
    value_len = strlen(p_line);
    while (value_len > 0 && cfg_is_blank(p_line[value_len - 1])) {
        value_len--;
    }
    /* A longer word is refused rather than cut: a cut path or name would be used silently. */
    if (key_len >= CFG_FILE_WORD_SIZE || value_len >= CFG_FILE_WORD_SIZE) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "cfg line too long, skipped: key %u bytes, value %u bytes",
                  (vkr_u32_t)key_len, (vkr_u32_t)value_len);
        return -1;
    }
    memcpy(p_key, p_start, key_len);
    p_key[key_len] = '\0';
    memcpy(p_value, p_line, value_len);
    p_value[value_len] = '\0';
    return 0;
}

typedef vkr_i32_t (*ike_cfg_setter_t)(const vkr_i8_t*, ike_cfg_t*);
typedef vkr_i32_t (*child_cfg_setter_t)(const vkr_i8_t*, child_cfg_t*);

static vkr_i32_t cfg_set_local_prod_ver(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    return ike_cfg_set_product_version(p_value, p_cfg, VKR_TRUE);
}

static vkr_i32_t cfg_set_remote_prod_ver(const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    return ike_cfg_set_product_version(p_value, p_cfg, VKR_FALSE);
}

/* Only the two address keys can yield a nonzero result, which makes the caller drop the record. A
   bad value under another key, an unknown key or a missing argument gives 0 and the record lives
   on. */
vkr_i32_t resolve_ikecfg(const vkr_i8_t* p_key, const vkr_i8_t* p_value, ike_cfg_t* p_cfg)
{
    static const struct {
        const vkr_i8_t* p_key;
        ike_cfg_setter_t setter;
    } s_keys[] = {
        {"name", ike_cfg_set_name},
        {"version", ike_cfg_set_version},
        {"local-product-version", cfg_set_local_prod_ver},
        {"remote-product-version", cfg_set_remote_prod_ver},
        {"auth-type", ike_cfg_set_auth},
        {"ike-enc-alg", ike_cfg_set_encrypt},
        {"ike-auth-alg", ike_cfg_set_hash},
        {"ike-lifetime", ike_cfg_set_lifetime},
        {"rekey-window", ike_cfg_set_rekey_window},
        {"rekey-jitter", ike_cfg_set_rekey_jitter},
        {"dpd-enable", ike_cfg_set_dpdflag},
        {"dpd-interval", ike_cfg_set_dpd_interval},
        {"dpd-timeout", ike_cfg_set_dpd_timeout},
        {"nat-keepalive", ike_cfg_set_nat_keepalive},
        {"force-encap", ike_cfg_set_force_encap_flag},
        {"initial-contact", ike_cfg_set_initial_contact},
        {"lifetime-policy", ike_cfg_set_lifetime_policy},
        {"platform", ike_cfg_set_platform},
    };
    if (p_key == NULL || p_value == NULL || p_cfg == NULL) {
        return 0;
    }
    if (strcmp(p_key, "local-address") == 0) {
        return ike_cfg_set_localaddr(p_value, p_cfg);
    }
    if (strcmp(p_key, "remote-address") == 0) {
        return ike_cfg_set_remoteaddr(p_value, p_cfg);
    }
    for (vkr_u32_t i = 0; i < sizeof(s_keys) / sizeof(s_keys[0]); i++) {
        if (strcmp(p_key, s_keys[i].p_key) == 0) {
            s_keys[i].setter(p_value, p_cfg);
            break;
        }
    }
    return 0;
}

/* Lines are applied in file order, and encap-proto has to precede child-auth-alg because the hash
   setter looks at the protocol already stored. */
vkr_i32_t resolve_childcfg(const vkr_i8_t* p_key, const vkr_i8_t* p_value, child_cfg_t* p_cfg)
{
    static const struct {
        const vkr_i8_t* p_key;
        child_cfg_setter_t setter;
    } s_keys[] = {
        {"name", child_cfg_set_name},
        {"policy-active", child_cfg_set_policy},
        {"encap-mode", child_cfg_set_mode},
        {"encap-proto", child_cfg_set_proto},
        {"child-enc-alg", child_cfg_set_encrypt},
        {"child-auth-alg", child_cfg_set_hash},
        {"child-lifetime", child_cfg_set_lifetime},
        {"child-lifebytes", child_cfg_set_lifebytes},
        {"rekey-window", child_cfg_set_rekey_window},
        {"rekey-jitter", child_cfg_set_rekey_jitter},
        {"local-net", child_cfg_set_localtss},
        {"remote-net", child_cfg_set_remotetss},
        {"ipsec-reqlevel", child_cfg_set_reqlevel},
        {"priority", child_cfg_set_priority},
        {"client-mode-config", child_cfg_set_client_mode_config},
        {"server-mode-config", child_cfg_set_server_mode_config},
        {"dns-address", child_cfg_set_dns_mode_config},
        {"replay-window", child_cfg_set_replay_window},
        {"auto-reconnect", child_cfg_set_auto_reconnect},
    };
    if (p_key == NULL || p_value == NULL || p_cfg == NULL) {
        return 0;
    }
    for (vkr_u32_t i = 0; i < sizeof(s_keys) / sizeof(s_keys[0]); i++) {
        if (strcmp(p_key, s_keys[i].p_key) == 0) {
            s_keys[i].setter(p_value, p_cfg);
            break;
        }
    }
    return 0;
}

/* Frees whatever is pending. The child needs its own delete because it has not been added to the
   peer yet, and the cleared pointers keep later lines from reaching freed records. */
static void cfg_reader_discard(cfg_reader_t* p_reader)
{
    if (p_reader->p_peer != NULL) {
        /* the peer owns the phase-1 configuration */
        peer_cfg_delete(p_reader->p_peer);
    } else {
        ike_cfg_delete(p_reader->p_ike);
    }
    child_cfg_delete(p_reader->p_child);
    p_reader->p_peer = NULL;
    p_reader->p_ike = NULL;
    p_reader->p_child = NULL;
}

/* Hands a complete gateway entry to the registry; -1 when it was refused and discarded. */
static vkr_i32_t cfg_reader_commit(cfg_reader_t* p_reader)
{
    /* An incomplete entry is not an error here: it stays in the reader, and the caller decides
       whether to discard it. */
    if (p_reader->p_ike == NULL || p_reader->p_child == NULL || p_reader->p_peer == NULL) {
        return 0;
    }
    peer_cfg_add_one_child_cfg(p_reader->p_peer, p_reader->p_child);
    /* The peer has the child now; a pointer left here would make the discard below delete it a
       second time. */
    p_reader->p_child = NULL;
    if (ike_config_add_peer_cfg(p_reader->p_peer) != 0) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "add_peercfg_list failed.");
        cfg_reader_discard(p_reader);
        return -1;
    }
    p_reader->p_peer = NULL;
    p_reader->p_ike = NULL;
    return 0;
}

static void cfg_reader_drop_lone_ike(cfg_reader_t* p_reader)
{
    IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "no have child config behind ike config.");
    if (p_reader->p_peer == NULL) {
        ike_cfg_delete(p_reader->p_ike);
        p_reader->p_ike = NULL;
    }
}

/* Section keywords change the state and their value is ignored; other keys go to the current
   section. With isakmp-config, child-config A, child-config B, isakmp-config, child A joins the
   peer when B starts, and B joins in the commit that the second isakmp-config triggers. */
static void resolve_one_cfgstring(cfg_reader_t* p_reader, const vkr_i8_t* p_key, const vkr_i8_t* p_value)
{
    if (strcmp(p_key, "isakmp-config") == 0) {
        if (p_reader->state == CFG_SECTION_IKE) {
            cfg_reader_drop_lone_ike(p_reader);
        }
        p_reader->state = CFG_SECTION_IKE;
        /* a refused entry is dropped and the rest of the file still read */
        cfg_reader_commit(p_reader);
        /* what is still pending never got a child (a global section came
         * between): it goes before the next entry starts */
        if (p_reader->p_ike != NULL || p_reader->p_peer != NULL) {
            IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "no have child config behind ike config.");
            cfg_reader_discard(p_reader);
        }
        /* If no record comes back, the section's keys are ignored and a following child-config is
           refused. */
        p_reader->p_ike = ike_cfg_new();
        return;
    }
    if (strcmp(p_key, "child-config") == 0) {
        if (p_reader->p_ike == NULL) {
            IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "no have ike config.");
            return;
        }
        /* Made at the first child-config and reused for later ones; it takes over the phase-1
           record, whose keys have all been read by now. */
        if (p_reader->p_peer == NULL) {
            p_reader->p_peer = peer_cfg_new_by_ike_cfg(p_reader->p_ike);
        }
        /* also a child left pending by a global section between two children */
        if (p_reader->p_child != NULL) {
            peer_cfg_add_one_child_cfg(p_reader->p_peer, p_reader->p_child);
            p_reader->p_child = NULL;
        }
        p_reader->state = CFG_SECTION_CHILD;
        p_reader->p_child = child_cfg_new();
        return;
    }
    if (strcmp(p_key, "global-config") == 0) {
        /* Only the state changes: the pending gateway survives, so a child-config after the global
           section still joins it. */
        p_reader->state = CFG_SECTION_GLOBAL;
        return;
    }
    switch (p_reader->state) {
    case CFG_SECTION_IKE:
        /* After a refusal p_ike is NULL, so the remaining keys of the section are passed over and
           its child-config lines are rejected, which drops the whole gateway. */
        if (p_reader->p_ike != NULL && resolve_ikecfg(p_key, p_value, p_reader->p_ike) != 0) {
            IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "add ike cfg error!");
            ike_cfg_delete(p_reader->p_ike);
            p_reader->p_ike = NULL;
        }
        break;
    case CFG_SECTION_CHILD:
        resolve_childcfg(p_key, p_value, p_reader->p_child);
        break;
    case CFG_SECTION_GLOBAL:
        resolve_globalcfg(p_key, p_value);
        break;
    default:
        break;
    }
}

/* Newline first, then carriage return, so a line ending in both loses both. A carriage return left
   behind would become part of the value, as it does not count as blank. */
static void cfg_strip_line_end(vkr_i8_t* p_line)
{
    vkr_size_t len = strlen(p_line);
    if (len > 0 && p_line[len - 1] == '\n') {
        p_line[--len] = '\0';
    }
    if (len > 0 && p_line[len - 1] == '\r') {
        p_line[--len] = '\0';
    }
}

static void cfg_skip_line_rest(FILE* p_file)
{
    int c;
    do {
        c = fgetc(p_file);
    } while (c != EOF && c != '\n');
}

/* -1 means that the file could not be opened or that its last gateway was refused; a refusal in
   the middle is only traced. */
vkr_i32_t prase_cfgfile(const vkr_i8_t* p_filepath)
{
    vkr_i8_t line[CFG_FILE_LINE_SIZE];
    vkr_i8_t key[CFG_FILE_WORD_SIZE];
    vkr_i8_t value[CFG_FILE_WORD_SIZE];
    cfg_reader_t reader = {CFG_SECTION_NONE, NULL, NULL, NULL};
    vkr_i32_t rc = 0;
    FILE* p_file = p_filepath != NULL ? fopen(p_filepath, "r") : NULL;
    if (p_file == NULL) {
        IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "open file(%s) failed.", p_filepath != NULL ? p_filepath : "");
        return -1;
    }
    /* Reset only once the file is open, so a failed open keeps the current global settings. The
       pending lifetimes outlive a load and would otherwise carry over into this one. */
    global_config_reset();
    ike_cfg_reset_pending_lifetime();
    child_cfg_reset_pending_lifetime();
    while (fgets(line, sizeof(line), p_file) != NULL) {
        /* The rest of a longer line would read as a key line of its own: the
         * whole line is skipped instead. */
        if (strchr(line, '\n') == NULL && !feof(p_file)) {
            /* fgets takes at most 255 bytes, so the longest accepted line is 254 characters and
               its newline. */
            IKE_TRACE(MODULE_CFG, LEVEL_ERROR, "cfg line longer than %u bytes, skipped", (vkr_u32_t)sizeof(line) - 1);
            cfg_skip_line_rest(p_file);
            continue;
        }
        cfg_strip_line_end(line);
        if (is_comment_or_blank(line) || detach_one_cfgstring(line, key, value) != 0) {
            continue;
        }
        resolve_one_cfgstring(&reader, key, value);
    }
    if (reader.state == CFG_SECTION_IKE) {
        cfg_reader_drop_lone_ike(&reader);
    }
    if (cfg_reader_commit(&reader) != 0) {
        rc = -1;
    }
    /* an entry that never completed (its phase-1 section was dropped) */
    cfg_reader_discard(&reader);
    fclose(p_file);
    return rc;
}
