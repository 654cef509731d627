// The member tables of the store's records, their writer and their loss check.
#include "core/store_members.h"

#include <string.h>
#include <yyjson.h>

namespace {

// The accessors hand back an untyped address, and the row's type decides how it is read: a text
// row must return the char array itself, every other row the address of an int32_t. The compiler
// cannot check that pairing.
const void *snippet_trigger(const snippet_ref &r) {
    return r.rec->trigger;
}
const void *snippet_text(const snippet_ref &r) {
    return r.rec->text;
}
const void *snippet_folder(const snippet_ref &r) {
    return r.rec->folder;
}
const void *snippet_apps(const snippet_ref &r) {
    return r.rec->apps;
}

// These two values live in the options kept beside the record, so a snippet_ref must pair a record
// with the options of the same index.
const void *snippet_case(const snippet_ref &r) {
    return &r.opts->case_mode;
}
const void *snippet_word(const snippet_ref &r) {
    return &r.opts->word;
}

// Row order is the order in which members are written and fed to the fingerprint. No text row is
// optional, so an empty folder is still written as "", while a case or word of 0 is left out.
const store_member<snippet_ref> k_snippet_rows[] = {
    {"trigger", MEMBER_TEXT, false, sizeof(snippet_rec::trigger), nullptr, nullptr,
     snippet_trigger},
    {"text", MEMBER_TEXT, false, sizeof(snippet_rec::text), nullptr, nullptr, snippet_text},
    {"folder", MEMBER_TEXT, false, sizeof(snippet_rec::folder), nullptr, nullptr, snippet_folder},
    {"apps", MEMBER_TEXT, false, sizeof(snippet_rec::apps), nullptr, nullptr, snippet_apps},
    {"case", MEMBER_CHOICE, true, 0, case_name, case_parse, snippet_case},
    {"word", MEMBER_BOOL, true, 0, nullptr, nullptr, snippet_word},
};

const void *rule_process(const rule_ref &r) {
    return r.rule->process;
}
const void *rule_allow(const rule_ref &r) {
    return &r.rule->allow;
}
const void *rule_prefix(const rule_ref &r) {
    return r.rule->prefix;
}
const void *rule_inject(const rule_ref &r) {
    return &r.ins->inject;
}
const void *rule_paste_keys(const rule_ref &r) {
    return &r.ins->paste_keys;
}

// allow is not optional, so a rule with 0 there is written with "allow": 0 rather than without the
// member.
const store_member<rule_ref> k_rule_rows[] = {
    {"process", MEMBER_TEXT, false, sizeof(app_rule::process), nullptr, nullptr, rule_process},
    {"allow", MEMBER_FLAG, false, 0, nullptr, nullptr, rule_allow},
    {"prefix", MEMBER_TEXT, false, sizeof(app_rule::prefix), nullptr, nullptr, rule_prefix},
    {"inject", MEMBER_CHOICE, true, 0, inject_name, inject_parse, rule_inject},
    {"paste_keys", MEMBER_CHOICE, true, 0, paste_keys_name, paste_keys_parse, rule_paste_keys},
};

// Why a stored value would not be kept as written, or "" when it would.
template <class Ref> const char *value_loss(const store_member<Ref> &m, yyjson_val *v) {
    switch (m.type) {
    case MEMBER_TEXT: {
        if (!yyjson_is_str(v)) return "is not a string";
        // The length comes from the parser, not from strlen, so a NUL inside the string can be
        // found. The field is read back only up to its first NUL, which would cut such a text
        // short.
        size_t len = yyjson_get_len(v);
        if (memchr(yyjson_get_str(v), '\0', len)) return "holds a NUL byte";
        // The field's size includes its NUL: a field of 64 bytes takes 63 bytes of text, and 64
        // are too long.
        return len > m.size - 1 ? "is too long" : "";
    }
    case MEMBER_FLAG:
    case MEMBER_BOOL:
        return flag_parse(v) < 0 ? "is not true, false, 0 or 1" : "";
    case MEMBER_CHOICE:
        // The string test has to come first, because yyjson_get_str gives NULL for any other kind
        // of value.
        return yyjson_is_str(v) && m.parse(yyjson_get_str(v)) >= 0 ? "" : "is not a known setting";
    }
    return "";
}

// One bit per member in members_loss.
static_assert(sizeof k_snippet_rows / sizeof k_snippet_rows[0] <= 64, "a bit per member");
// Shifting a uint64_t by 64 or more is undefined, so a 65th row would need a wider set than the
// one members_loss keeps.
static_assert(sizeof k_rule_rows / sizeof k_rule_rows[0] <= 64, "a bit per member");

} // namespace

// The extern declaration in the header gives this table external linkage; a namespace-scope const
// would otherwise be private to this file.
const member_table<snippet_ref> k_snippet_members = {k_snippet_rows, sizeof k_snippet_rows /
                                                                         sizeof k_snippet_rows[0]};
const member_table<rule_ref> k_rule_members = {k_rule_rows,
                                               sizeof k_rule_rows / sizeof k_rule_rows[0]};

template <class Ref>
bool members_write(yyjson_mut_doc *doc, yyjson_mut_val *obj, const member_table<Ref> &t,
                   const Ref &r) {
    // A failure returns at once and leaves the members added so far in obj, so after false the
    // object is incomplete.
    for (size_t i = 0; i < t.count; i++) {
        const store_member<Ref> &m = t.rows[i];
        const void *at = m.at(r);
        bool ok = true;
        switch (m.type) {
        case MEMBER_TEXT: {
            // Values refer to the record's text in place; nothing is copied before writing.
            size_t len = strnlen((const char *)at, m.size);
            // strnlen stops at the field's size, so a field without a NUL is not read past its
            // end.
            if (len || !m.optional)
                ok = yyjson_mut_obj_add_strn(doc, obj, m.name, (const char *)at, len);
            break;
        }
        case MEMBER_FLAG: {
            int32_t v = *(const int32_t *)at;
            if (v || !m.optional) ok = yyjson_mut_obj_add_int(doc, obj, m.name, v);
            break;
        }
        case MEMBER_CHOICE: {
            int32_t v = *(const int32_t *)at;
            // The document keeps the pointer that name_of returns, so that name must outlive the
            // document.
            if (v || !m.optional) ok = yyjson_mut_obj_add_str(doc, obj, m.name, m.name_of(v));
            break;
        }
        case MEMBER_BOOL: {
            int32_t v = *(const int32_t *)at;
            if (v || !m.optional) ok = yyjson_mut_obj_add_bool(doc, obj, m.name, v != 0);
            break;
        }
        }
        if (!ok) return false;
    }
    return true;
}

// Optional members are counted as if present, and each member is given a comma, so the result is
// an upper bound rather than an exact size. The word row, for example, adds 4 + 4 + 5 = 13 bytes.
template <class Ref> size_t members_written_max(const member_table<Ref> &t) {
    size_t n = 3; // the braces and the comma
    for (size_t i = 0; i < t.count; i++) {
        const store_member<Ref> &m = t.rows[i];
        n += strlen(m.name) + 4; // its quotes, the colon, the comma
        switch (m.type) {
        case MEMBER_TEXT:
            // The NUL is not written, and the 2 are the quotes: a 64-byte field counts 6 * 63 + 2
            // = 380.
            n += 6 * (m.size - 1) + 2;
            break;
        case MEMBER_FLAG:
            n += sizeof "-2147483648" - 1;
            break;
        case MEMBER_BOOL:
            n += sizeof "false" - 1;
            break;
        case MEMBER_CHOICE: {
            size_t widest = 0;
            // Walks the values up from 0 until a name no longer parses back to its own value. A
            // choice's values must therefore run from 0 without a gap: names behind a gap would
            // not be measured, and the bound could be too small.
            for (int v = 0; m.parse(m.name_of(v)) == v; v++)
                widest = widest > strlen(m.name_of(v)) ? widest : strlen(m.name_of(v));
            n += widest + 2;
            break;
        }
        }
    }
    return n;
}

template <class Ref>
const char *members_loss(yyjson_val *obj, const member_table<Ref> &t, const char **key) {
    // Bit i is set once row i's name has been met. For {"process":"a","process":"b"} the first key
    // sets bit 0 and the second finds it set, so the answer is "is given twice".
    uint64_t seen = 0;
    yyjson_obj_iter it;
    yyjson_obj_iter_init(obj, &it);
    while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
        *key = yyjson_get_str(k);
        size_t i = 0;
        while (i < t.count && strcmp(*key, t.rows[i].name) != 0)
            i++;
        // An empty string, not NULL, marks the unknown member; callers tell the two apart, since
        // NULL means nothing is lost.
        if (i == t.count) return "";
        // The first member of a name is read; a second one would be dropped by the next save.
        if (seen & (uint64_t{1} << i)) return "is given twice";
        seen |= uint64_t{1} << i;
        const char *why = value_loss(t.rows[i], yyjson_obj_iter_get_val(k));
        // value_loss uses "" for a value that is kept, the opposite of its meaning in this
        // function's result, so it must not be passed on.
        if (why[0]) return why;
    }
    return nullptr;
}

namespace {

// Builds a JSON array of the names in row order. The document refers to the names without copying
// them, which works because the rows are static.
template <class Ref> const char *member_names(const member_table<Ref> &t) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *names = yyjson_mut_arr(doc);
    if (!names) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    yyjson_mut_doc_set_root(doc, names);
    for (size_t i = 0; i < t.count; i++)
        if (!yyjson_mut_arr_add_str(doc, names, t.rows[i].name)) {
            yyjson_mut_doc_free(doc);
            return nullptr;
        }
    return result_json(doc);
}

} // namespace

// NULL comes back for a missing or unknown kind and also when memory runs out, so the result alone
// does not tell these apart.
extern "C" QV_API const char *qv_record_members(const char *kind) {
    if (!kind) return nullptr;
    if (strcmp(kind, "snippet") == 0) return member_names(k_snippet_members);
    if (strcmp(kind, "rule") == 0) return member_names(k_rule_members);
    return nullptr;
}

// The template bodies are in this file only, so other files link against these instantiations. A
// new record kind needs its own line for each of the three functions; members_each_value needs
// none, being defined in the header.
template bool members_write(yyjson_mut_doc *, yyjson_mut_val *, const member_table<snippet_ref> &,
                            const snippet_ref &);
template bool members_write(yyjson_mut_doc *, yyjson_mut_val *, const member_table<rule_ref> &,
                            const rule_ref &);
template size_t members_written_max(const member_table<snippet_ref> &);
template size_t members_written_max(const member_table<rule_ref> &);
template const char *members_loss(yyjson_val *, const member_table<snippet_ref> &, const char **);
template const char *members_loss(yyjson_val *, const member_table<rule_ref> &, const char **);
