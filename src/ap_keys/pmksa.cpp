// PMKSA cache: entries hashed by the PMKID's first octet and kept in one
// list by expiration, an entry limit, the expiry timer, and the wrappers the
// 802.1X port uses to add entries.
#include <cstring>

#include "ap_keys/keys_internal.h"

// Keeps PMKSA entries so that a station's PMK can be looked up again by address or PMKID. An entry
// in the cache sits in a hash chain and in the list at once, and count follows the list, so adding
// and freeing must keep all three in step. One event-loop timer serves the whole cache: it is set
// from the list head, frees what is due and sets itself again. When pmksa_free_entry removes an
// entry, free_cb runs first; pmksa_entry_freed fits that hook and makes station key machines drop
// their pointers.
struct pmksa_cache {
    pmksa_entry *hash[PMKSA_HASH_SIZE];
    pmksa_entry *list; // earliest expiration first
    int count;
    void (*free_cb)(pmksa_entry *entry, void *ctx);
    void *ctx;
};

namespace {

// The mask picks a valid bucket only while PMKSA_HASH_SIZE is a power of two. With 16 buckets, a
// first octet of 0x2b would land in bucket 11.
size_t bucket(const uint8_t *pmkid) { return pmkid[0] & (PMKSA_HASH_SIZE - 1); }

long now_sec() {
    os_time t{};
    os_now(&t);
    return t.sec;
}

void expire_timer(void *eloop_ctx, void *user_ctx);

void arm_expiry(pmksa_cache *c) {
    // Cancelling first keeps at most one expiry timer pending per cache, however often entries are
    // added.
    eloop_cancel_timeouts(expire_timer, c, nullptr);
    if (!c->list)
        return;
    long delay = c->list->expiration - now_sec();
    if (delay < 0)
        delay = 0;
    // The extra second puts the timer past the expiration second: with expiration 1000 and now 940
    // it runs after 61 seconds. An entry already due gives a delay of 1, so it is freed from the
    // event loop and not inside this call.
    eloop_add_timeout(unsigned(delay + 1), 0, expire_timer, c, nullptr);
}

void expire_timer(void *eloop_ctx, void *) {
    auto *c = static_cast<pmksa_cache *>(eloop_ctx);
    long now = now_sec();
    // The list is sorted by expiration, so the loop can stop at the first entry that is not yet
    // due. Finding nothing due is normal, because pmksa_free_entry leaves the timer as it was when
    // it removes the head.
    while (c->list && c->list->expiration <= now) {
        debug_print(MSG_DEBUG, "RSN: expired PMKSA cache entry for " MACSTR, MAC2STR(c->list->spa));
        pmksa_free_entry(c, c->list);
    }
    arm_expiry(c);
}

void unlink_entry(pmksa_cache *c, pmksa_entry *e) {
    // Walking by pointer to pointer lets the bucket head and a middle entry be unlinked the same
    // way. The entry's pmkid must still be intact here, since it selects the chain.
    for (pmksa_entry **pp = &c->hash[bucket(e->pmkid)]; *pp; pp = &(*pp)->hash_next)
        if (*pp == e) {
            *pp = e->hash_next;
            break;
        }
    for (pmksa_entry **pp = &c->list; *pp; pp = &(*pp)->next)
        if (*pp == e) {
            *pp = e->next;
            break;
        }
}

void destroy(pmksa_entry *e) {
    free(e->identity);
    std::memset(e, 0, sizeof(*e));
    free(e);
}

} // namespace

pmksa_cache *pmksa_cache_init(void (*free_cb)(pmksa_entry *entry, void *ctx), void *ctx) {
    auto *c = static_cast<pmksa_cache *>(os_zero_alloc(sizeof(pmksa_cache)));
    if (!c)
        return nullptr;
    c->free_cb = free_cb;
    c->ctx = ctx;
    return c;
}

void pmksa_cache_deinit(pmksa_cache *c) {
    if (!c)
        return;
    eloop_cancel_timeouts(expire_timer, c, nullptr);
    // Entries are destroyed directly, without free_cb or hash unlinking, since the whole cache
    // goes next. Pointers to its entries must no longer be in use by then.
    while (pmksa_entry *e = c->list) {
        c->list = e->next;
        destroy(e);
    }
    free(c);
}

void pmksa_free_entry(pmksa_cache *c, pmksa_entry *e) {
    if (!c || !e)
        return;
    c->count--;
    // Whoever points at the entry lets go before it is gone.
    if (c->free_cb)
        c->free_cb(e, c->ctx);
    unlink_entry(c, e);
    destroy(e);
}

pmksa_entry *pmksa_add(pmksa_cache *c, const uint8_t *pmk, size_t pmk_len, const uint8_t *aa,
                       const uint8_t *spa, int lifetime, const pmksa_eapol_info *eapol, unsigned akm) {
    if (!c || !pmk || !aa || !spa || pmk_len > PMK_LEN)
        return nullptr;
    auto *e = static_cast<pmksa_entry *>(os_zero_alloc(sizeof(pmksa_entry)));
    if (!e)
        return nullptr;
    std::memcpy(e->pmk, pmk, pmk_len);
    e->pmk_len = pmk_len;
    compute_pmkid(pmk, pmk_len, aa, spa, e->pmkid, akm_uses_sha256(akm));
    e->expiration = now_sec() + (lifetime > 0 ? lifetime : PMKSA_DEFAULT_LIFETIME);
    e->akmp = akm;
    std::memcpy(e->spa, spa, 6);
    if (eapol) {
        if (eapol->identity) {
            // Asking for at least one octet keeps a zero-length identity distinct from a missing
            // one, as malloc(0) may return null. If the allocation fails, the entry is still
            // added, only without an identity.
            e->identity = static_cast<uint8_t *>(malloc(eapol->identity_len ? eapol->identity_len : 1));
            if (e->identity) {
                std::memcpy(e->identity, eapol->identity, eapol->identity_len);
                e->identity_len = eapol->identity_len;
            }
        }
        e->eap_type = eapol->eap_type;
        e->vlan_id = eapol->vlan_id;
    }

    // One entry per station, whatever its PMKID.
    if (pmksa_entry *old = pmksa_get(c, spa, nullptr))
        pmksa_free_entry(c, old);
    if (c->count >= PMKSA_MAX_ENTRIES && c->list) {
        debug_print(MSG_DEBUG, "RSN: removed the oldest PMKSA cache entry (for " MACSTR ") to make room for new one",
                    MAC2STR(c->list->spa));
        pmksa_free_entry(c, c->list);
    }

    pmksa_entry **pp = &c->list;
    // With <=, a new entry goes behind those of equal expiration: adding 200 to 100, 200, 300 puts
    // it just before 300. The head therefore stays the next to expire, which both the timer and
    // the eviction above depend on.
    while (*pp && (*pp)->expiration <= e->expiration)
        pp = &(*pp)->next;
    e->next = *pp;
    *pp = e;
    e->hash_next = c->hash[bucket(e->pmkid)];
    c->hash[bucket(e->pmkid)] = e;
    c->count++;
    debug_print(MSG_DEBUG, "RSN: added PMKSA cache entry for " MACSTR, MAC2STR(spa));
    debug_hexdump(MSG_DEBUG, "RSN: added PMKID", {e->pmkid, PMKID_LEN});
    arm_expiry(c);
    return e;
}

pmksa_entry *pmksa_get(pmksa_cache *c, const uint8_t *spa, const uint8_t *pmkid) {
    if (!c)
        return nullptr;
    // With a PMKID only its hash chain is searched, and spa, if given, must match too. Without
    // one, the list is searched by spa alone.
    if (pmkid) {
        for (pmksa_entry *e = c->hash[bucket(pmkid)]; e; e = e->hash_next)
            if (std::memcmp(e->pmkid, pmkid, PMKID_LEN) == 0 && (!spa || std::memcmp(e->spa, spa, 6) == 0))
                return e;
        return nullptr;
    }
    if (!spa)
        return nullptr;
    for (pmksa_entry *e = c->list; e; e = e->next)
        if (std::memcmp(e->spa, spa, 6) == 0)
            return e;
    return nullptr;
}

int pmksa_count(const pmksa_cache *c) { return c ? c->count : 0; }

pmksa_cache *authenticator_pmksa(authenticator *auth) { return auth ? auth->pmksa : nullptr; }

namespace {

int clear_if_holding(key_sm *sm, void *entry) {
    key_sm_clear_pmksa_if(sm, static_cast<const pmksa_entry *>(entry));
    return 0;
}

} // namespace

void pmksa_entry_freed(pmksa_entry *entry, void *ctx) {
    auto *a = static_cast<authenticator *>(ctx);
    if (a->cb.cb_for_each_sta)
        a->cb.cb_for_each_sta(a->cb.ctx, clear_if_holding, entry);
}

// The length is fixed, so pmk must point to PMK_LEN readable octets.
int key_sm_pmksa_add(key_sm *sm, const uint8_t *pmk, int lifetime, const pmksa_eapol_info *eapol) {
    if (!sm || !pmk || sm->wpa != PROTO_RSN)
        return -1;
    authenticator *a = sm->auth;
    if (a->conf.disable_pmksa_caching)
        return -1;
    return pmksa_add(a->pmksa, pmk, PMK_LEN, a->addr, sm->addr, lifetime, eapol, sm->wpa_key_mgmt) ? 0 : -1;
}

int pmksa_add_preauth(authenticator *auth, const uint8_t *pmk, size_t len, const uint8_t *spa, int lifetime,
                      const pmksa_eapol_info *eapol) {
    if (!auth)
        return -1;
    // There is no key machine to take the key management from here, so the AKM is set to 802.1X.
    return pmksa_add(auth->pmksa, pmk, len, auth->addr, spa, lifetime, eapol, AKM_IEEE8021X) ? 0 : -1;
}
