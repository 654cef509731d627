// What this process last read or wrote of its store, and merging a save onto another process's
// (see store_merge.h).
#include "core/store_merge.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine.h"
#include "core/record_move.h"
#include "core/store_members.h"
#include "core/trigger_index.h"

namespace {

// ---- Fingerprints -----------------------------------------------------------------------------
// 64-bit, four independent lanes over 8-byte words, so that a 16 MiB table costs about a
// millisecond. Not for adversaries: it only tells whether this process changed a record.
constexpr uint64_t k_mul[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                               0xD6E8FEB86659FD93ull};

inline uint64_t mix(uint64_t h) {
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 29;
    return h;
}

struct hasher {
    uint64_t lane[4] = {1, 2, 3, 4};

    void add(const void *data, size_t n) {
        const unsigned char *p = (const unsigned char *)data;
        size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            for (int k = 0; k < 4; k++) {
                uint64_t w;
                memcpy(&w, p + i + 8 * k, 8);
                lane[k] = (lane[k] ^ w) * k_mul[k];
                lane[k] ^= lane[k] >> 31;
            }
        }
        uint64_t tail[4] = {0, 0, 0, 0};
        memcpy(tail, p + i, n - i);
        for (int k = 0; k < 4; k++)
            lane[k] = mix((lane[k] ^ tail[k]) * k_mul[k]);
        lane[0] ^= (uint64_t)n; // a field's length ends it: "ab"+"c" is not "a"+"bc"
    }
    uint64_t done() const { return mix(lane[0] ^ mix(lane[1] ^ mix(lane[2] ^ mix(lane[3])))); }
};

// Made of every member the store keeps, as its member table lists them: a change to any of them
// is a change.
template <class Ref> uint64_t record_fp(const member_table<Ref> &t, const Ref &r) {
    hasher h;
    members_each_value(t, r, [&h](const void *p, size_t n) { h.add(p, n); });
    return h.done();
}

uint64_t snippet_fp(const snippet_rec *r, const snippet_opts *o) {
    return record_fp(k_snippet_members, snippet_ref{r, o});
}

uint64_t rule_fp(const app_rule *r, const rule_insert *ins) {
    return record_fp(k_rule_members, rule_ref{r, ins});
}

uint64_t name_hash(const char *s, size_t n) {
    hasher h;
    h.add(s, n);
    return h.done();
}

// A record's key: its trigger (or process name) and how many records before it in its table have
// the same one, so that duplicates of a hand-edited file pair up in order.
// An open-addressed count per name, sized for the records of one table (a save keys thousands);
// it grows if more come than it was sized for.
struct keyer {
    struct entry {
        uint64_t name;
        uint64_t seen; // 0: a free slot; else 1 + records seen with this name
    };
    std::vector<entry> slots;
    size_t used = 0;

    explicit keyer(size_t records) { resize(records); }
    void resize(size_t records) {
        size_t n = 64;
        while (n < 2 * records)
            n *= 2;
        std::vector<entry> old = std::move(slots);
        slots.assign(n, entry{0, 0});
        used = 0;
        for (const entry &e : old) {
            if (!e.seen) continue;
            *find(e.name) = e;
            used++;
        }
    }
    entry *find(uint64_t name) {
        size_t mask = slots.size() - 1;
        for (size_t i = name & mask;; i = (i + 1) & mask)
            if (slots[i].seen == 0 || slots[i].name == name) return &slots[i];
    }
    uint64_t key(uint64_t name) {
        if (2 * (used + 1) > slots.size()) resize(slots.size());
        entry *e = find(name);
        if (e->seen == 0) {
            *e = {name, 1};
            used++;
        }
        return mix(name + (e->seen++ - 1) * k_mul[1]);
    }
};

// ---- The base ---------------------------------------------------------------------------------
struct base_entry {
    uint64_t key, fp;
};

struct file_id {
    bool exists;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
};

struct store_base {
    bool valid;
    bool rewritten; // the file was rewritten in place before the fingerprints were taken
    char path[sizeof E.store_path];
    file_id file;
    int snippet_count, rule_count;
    base_entry snippets[MAX_SNIPPETS];
    base_entry rules[MAX_RULES];
};
store_base g_base;
// The fingerprints of a table being written or loaded, until the file is in place.
base_entry g_pending[MAX_SNIPPETS];
std::unique_ptr<keyer> g_stage;
int g_staged;

file_id id_of(const struct stat *st) {
    if (!st) return file_id{};
    return file_id{true, st->st_dev, st->st_ino, st->st_size, st->st_mtim};
}

// A file replaced by a rename has another inode; one written in place has another time or size.
bool same_file(const file_id &a, const file_id &b) {
    if (a.exists != b.exists) return false;
    return !a.exists || (a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
                         a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec);
}

// ---- Merging ----------------------------------------------------------------------------------
// One record of the other process's file.
struct their_snippet {
    uint64_t key, fp;
    snippet_view view;
    bool matched = false; // a record of ours has the same key
};
struct their_rule {
    uint64_t key, fp;
    app_rule rule;
    rule_insert ins;
    bool matched = false;
};

std::unordered_map<uint64_t, uint64_t> base_map(const base_entry *b, int n) {
    std::unordered_map<uint64_t, uint64_t> m;
    m.reserve((size_t)n);
    for (int i = 0; i < n; i++)
        m.emplace(b[i].key, b[i].fp);
    return m;
}

// Fills theirs from the file's "snippets" array; false when it has none (nothing changed there).
bool read_their_snippets(yyjson_val *root, std::vector<their_snippet> *theirs, load_losses *lost) {
    yyjson_val *arr = jget(root, "snippets");
    if (!yyjson_is_arr(arr)) return false;
    keyer k(yyjson_arr_size(arr));
    // Their records are fingerprinted as ours are: from a record, member by member.
    auto rec = std::make_unique<snippet_rec>();
    size_t pos = 0;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(arr, &it);
    while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
        their_snippet t;
        bool taken = snippet_view_parse(el, &t.view);
        losses_note_snippet(lost, el, ++pos, taken);
        if (!taken) continue;
        t.key = k.key(name_hash(t.view.trigger, t.view.trigger_len));
        snippet_store_view(rec.get(), &t.view);
        t.fp = snippet_fp(rec.get(), &t.view.opts);
        theirs->push_back(t);
    }
    return true;
}

bool read_their_rules(yyjson_val *root, std::vector<their_rule> *theirs, load_losses *lost) {
    yyjson_val *arr = jget(root, "rules");
    if (!yyjson_is_arr(arr)) return false;
    keyer k(yyjson_arr_size(arr));
    size_t pos = 0;
    yyjson_arr_iter it;
    yyjson_arr_iter_init(arr, &it);
    while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
        const char *proc = yyjson_is_obj(el) ? jstr(el, "process") : nullptr;
        bool taken = proc && proc[0];
        losses_note_rule(lost, el, ++pos, taken);
        if (!taken) continue;
        their_rule t;
        store_rule_from_json(el, &t.rule, &t.ins);
        t.key = k.key(name_hash(t.rule.process, strnlen(t.rule.process, sizeof t.rule.process)));
        t.fp = rule_fp(&t.rule, &t.ins);
        theirs->push_back(t);
    }
    return true;
}

// What the merged snippet table is made of, in order: a record of ours kept (ours >= 0) or one of
// theirs (theirs >= 0) put in its place or appended.
struct slot {
    int ours, theirs;
};

// The merged snippet table's plan: our order, with what they changed in records we left alone, and
// their new records behind.
std::vector<slot> plan_snippets(std::vector<their_snippet> &theirs) {
    auto base = base_map(g_base.snippets, g_base.snippet_count);
    std::unordered_map<uint64_t, int> their_index;
    their_index.reserve(theirs.size());
    for (size_t i = 0; i < theirs.size(); i++)
        their_index.emplace(theirs[i].key, (int)i);
    std::vector<slot> plan;
    keyer k((size_t)E.snippet_count);
    for (int i = 0; i < E.snippet_count; i++) {
        const snippet_rec *r = &E.snippets[i];
        uint64_t key = k.key(name_hash(r->trigger, strnlen(r->trigger, sizeof r->trigger)));
        auto b = base.find(key);
        auto t = their_index.find(key);
        if (t != their_index.end()) theirs[(size_t)t->second].matched = true;
        bool ours_changed = b == base.end() || b->second != snippet_fp(r, &EI.snip_opts[i]);
        if (ours_changed)
            plan.push_back({i, -1});
        else if (t != their_index.end())
            plan.push_back({-1, t->second}); // theirs, changed or not
        // else: left alone here, removed there
    }
    for (size_t i = 0; i < theirs.size(); i++) {
        // Theirs alone: added there, or removed here (which wins).
        if (!theirs[i].matched && base.find(theirs[i].key) == base.end())
            plan.push_back({-1, (int)i});
    }
    return plan;
}

void apply_snippets(const std::vector<slot> &plan, const std::vector<their_snippet> &theirs) {
    // Every record of ours that is kept moves to its place or earlier, so one pass in order never
    // overwrites a record still to be moved.
    int w = 0;
    for (const slot &s : plan) {
        if (s.ours >= 0) {
            if (s.ours != w) {
                snippet_move(&E.snippets[w], &E.snippets[s.ours]);
                EI.snip_opts[w] = EI.snip_opts[s.ours];
            }
        } else {
            snippet_put(w, &theirs[(size_t)s.theirs].view);
        }
        w++;
    }
    for (int i = w; i < E.snippet_count; i++) {
        snippet_clear(&E.snippets[i]);
        EI.snip_opts[i] = snippet_opts{};
    }
    E.snippet_count = w;
    trigger_index_forget();
}

// The merged rule table, made the same way as the snippets' (rules are small: copied whole).
struct rule_plan {
    std::vector<app_rule> rules;
    std::vector<rule_insert> ins;
};

rule_plan plan_rules(std::vector<their_rule> &theirs) {
    auto base = base_map(g_base.rules, g_base.rule_count);
    std::unordered_map<uint64_t, int> their_index;
    for (size_t i = 0; i < theirs.size(); i++)
        their_index.emplace(theirs[i].key, (int)i);
    rule_plan p;
    keyer k((size_t)E.rule_count);
    for (int i = 0; i < E.rule_count; i++) {
        const app_rule *r = &E.rules[i];
        uint64_t key = k.key(name_hash(r->process, strnlen(r->process, sizeof r->process)));
        auto b = base.find(key);
        auto t = their_index.find(key);
        if (t != their_index.end()) theirs[(size_t)t->second].matched = true;
        if (b == base.end() || b->second != rule_fp(r, &EI.rule_ins[i])) {
            p.rules.push_back(*r);
            p.ins.push_back(EI.rule_ins[i]);
        } else if (t != their_index.end()) {
            p.rules.push_back(theirs[(size_t)t->second].rule);
            p.ins.push_back(theirs[(size_t)t->second].ins);
        }
    }
    for (their_rule &t : theirs) {
        if (t.matched || base.find(t.key) != base.end()) continue;
        p.rules.push_back(t.rule);
        p.ins.push_back(t.ins);
    }
    return p;
}

void apply_rules(const rule_plan &p) {
    for (size_t i = 0; i < p.rules.size(); i++) {
        rule_copy(&E.rules[i], &p.rules[i]);
        EI.rule_ins[i] = p.ins[i];
    }
    E.rule_count = (int)p.rules.size();
}

} // namespace

namespace {

// A base not fingerprinted yet: the file it was loaded from, kept open (a save that renames over
// it leaves this process the former content), read only when a save finds another file there.
int g_lazy_fd = -1;

void drop_lazy() {
    if (g_lazy_fd >= 0) close(g_lazy_fd);
    g_lazy_fd = -1;
}

enum lazy_base { BASE_TAKEN, BASE_REWRITTEN, BASE_UNREADABLE };

// The base's fingerprints from the kept file, read as a load reads it. BASE_REWRITTEN when the
// file was written in place since (its content is no longer what was loaded).
lazy_base base_from_lazy() {
    int fd = g_lazy_fd;
    g_lazy_fd = -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return BASE_UNREADABLE;
    }
    if (!same_file(id_of(&st), g_base.file)) {
        close(fd);
        return BASE_REWRITTEN;
    }
    bool ok = true;
    std::string bytes;
    if (ok) {
        bytes.resize((size_t)st.st_size);
        size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = pread(fd, &bytes[got], bytes.size() - got, (off_t)got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += (size_t)n;
        }
        ok = got == bytes.size();
    }
    close(fd);
    yyjson_doc *doc = ok ? yyjson_read_opts(&bytes[0], bytes.size(), 0, nullptr, nullptr) : nullptr;
    if (!doc) return BASE_UNREADABLE;
    // Rejected entries leave their reasons as the error text; a save must not.
    char err[QV_ERROR_SIZE];
    memcpy(err, tl_err, sizeof err);
    // Read as the merge reads another process's file; the load took at most a table's worth.
    yyjson_val *root = yyjson_doc_get_root(doc);
    load_losses lost;
    memset(&lost, 0, sizeof lost);
    std::vector<their_snippet> snippets;
    std::vector<their_rule> rules;
    read_their_snippets(root, &snippets, &lost);
    read_their_rules(root, &rules, &lost);
    g_base.snippet_count = (int)std::min(snippets.size(), (size_t)MAX_SNIPPETS);
    for (int i = 0; i < g_base.snippet_count; i++)
        g_base.snippets[i] = {snippets[(size_t)i].key, snippets[(size_t)i].fp};
    g_base.rule_count = (int)std::min(rules.size(), (size_t)MAX_RULES);
    for (int i = 0; i < g_base.rule_count; i++)
        g_base.rules[i] = {rules[(size_t)i].key, rules[(size_t)i].fp};
    memcpy(tl_err, err, sizeof err);
    yyjson_doc_free(doc);
    return BASE_TAKEN;
}

} // namespace

void store_base_loaded(const struct stat *st) {
    drop_lazy();
    g_stage.reset();
    int fd = open(E.store_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat now;
    // Opened again by name: it must still be the file that was read.
    if (fd < 0 || fstat(fd, &now) != 0 || !same_file(id_of(&now), id_of(st))) {
        if (fd >= 0) close(fd);
        store_base_take(st);
        return;
    }
    g_base.valid = true;
    g_base.rewritten = false;
    FIELD_SET(g_base.path, E.store_path);
    g_base.file = id_of(st);
    g_base.snippet_count = g_base.rule_count = 0;
    g_lazy_fd = fd;
}

void store_base_stage_begin(void) {
    g_stage.reset(new keyer((size_t)E.snippet_count));
    g_staged = 0;
}

void store_base_stage_snippet(int index) {
    const snippet_rec *r = &E.snippets[index];
    g_pending[index] = {g_stage->key(name_hash(r->trigger, strnlen(r->trigger, sizeof r->trigger))),
                        snippet_fp(r, &EI.snip_opts[index])};
    g_staged = index + 1;
}

void store_base_commit(const struct stat *st) {
    drop_lazy();
    // Staged for another table than the one now held (a load that left the snippets as they
    // were): taken from the records instead.
    if (!g_stage || g_staged != E.snippet_count) {
        store_base_stage_begin();
        for (int i = 0; i < E.snippet_count; i++)
            store_base_stage_snippet(i);
    }
    store_base &b = g_base;
    b.valid = true;
    b.rewritten = false;
    FIELD_SET(b.path, E.store_path);
    b.file = id_of(st);
    memcpy(b.snippets, g_pending, sizeof g_pending[0] * (size_t)E.snippet_count);
    b.snippet_count = E.snippet_count;
    keyer rk((size_t)E.rule_count);
    for (int i = 0; i < E.rule_count; i++) {
        const app_rule *r = &E.rules[i];
        b.rules[i] = {rk.key(name_hash(r->process, strnlen(r->process, sizeof r->process))),
                      rule_fp(r, &EI.rule_ins[i])};
    }
    b.rule_count = E.rule_count;
    g_stage.reset();
}

void store_base_take(const struct stat *st) {
    g_stage.reset();
    store_base_commit(st);
}

void store_base_forget(void) {
    drop_lazy();
    g_base.valid = false;
}

int store_merge_before_save(int *merged) {
    *merged = 0;
    // Only onto the file this process read from that path: a host that set the path without
    // reading, or saves to a new one, writes its tables as they are.
    if (!g_base.valid || strcmp(g_base.path, E.store_path) != 0) return 1;
    struct stat st;
    bool present = stat(E.store_path, &st) == 0;
    if (present && !S_ISREG(st.st_mode)) return 1; // nothing to merge onto
    if (present && same_file(id_of(&st), g_base.file)) return 1;
    // Another user's file is never read into the tables; the save refuses it.
    if (present && st.st_uid != geteuid()) return 1;
    // The base's fingerprints, when the load left them to be taken now. A file rewritten in place
    // (by an editor, say) took the loaded content with it: what changed there cannot be told
    // from what changed here, and the save is refused rather than undo that edit.
    if (g_lazy_fd >= 0) {
        lazy_base b = base_from_lazy();
        if (b == BASE_REWRITTEN) g_base.rewritten = true;
        if (b == BASE_UNREADABLE) {
            g_base.valid = false; // this process's tables are written as they are
            return 1;
        }
    }
    if (g_base.rewritten) {
        qv_set_err_internal("store %s was rewritten in place since it was read; nothing saved "
                            "(read it again with qv_store_reload, then repeat the change)",
                            E.store_path);
        return 0;
    }
    yyjson_doc *doc = nullptr;
    char why[128] = "";
    // A missing store is read from what an unfinished save left, as a load reads it.
    int got = store_file_parse(E.store_path, &doc, &st, why, sizeof why);
    if (got > 0 && !present && same_file(id_of(&st), g_base.file)) {
        yyjson_doc_free(doc);
        return 1;
    }
    if (got <= 0) {
        if (got < 0) {
            // Kept aside before it is replaced, as a load that found it so would have done.
            FIELD_SET(EI.bad_path, E.store_path);
            FIELD_SET(EI.bad_reason, why);
            EI.bad_partial = 0;
        }
        return 1;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    load_losses lost;
    memset(&lost, 0, sizeof lost);
    lost.room = sizeof lost.text;
    losses_note_root(&lost, root);
    std::vector<their_snippet> snippets;
    std::vector<their_rule> rules;
    bool have_snippets = read_their_snippets(root, &snippets, &lost);
    bool have_rules = read_their_rules(root, &rules, &lost);
    std::vector<slot> plan;
    rule_plan rplan;
    if (have_snippets) plan = plan_snippets(snippets);
    if (have_rules) rplan = plan_rules(rules);
    const char *full = plan.size() > (size_t)MAX_SNIPPETS       ? "snippets"
                       : rplan.rules.size() > (size_t)MAX_RULES ? "rules"
                                                                : nullptr;
    if (full) {
        yyjson_doc_free(doc);
        qv_set_err_internal("store %s was changed by another process, and the %s of both "
                            "together do not fit the table; nothing saved",
                            E.store_path, full);
        return 0;
    }
    if (have_snippets) apply_snippets(plan, snippets);
    if (have_rules) apply_rules(rplan);
    yyjson_doc_free(doc);
    *merged = 1;
    if (lost.count) {
        FIELD_SET(EI.bad_path, E.store_path);
        FIELD_SET(EI.bad_reason, lost.text);
        EI.bad_partial = 1;
    }
    return 1;
}
