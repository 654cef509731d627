// The members of the store's records, one table per record kind. The writer writes a record as
// its table says, and the loss check of a load takes as written exactly what the table knows, so
// the two cannot drift apart: a member is added to a record by adding a row here (and reading it).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "core/engine.h"

struct yyjson_mut_doc;
struct yyjson_mut_val;
struct yyjson_val;

// A record as the tables hold it: the fixed record, and what is kept beside it index for index.
struct snippet_ref {
    const snippet_rec *rec;
    const snippet_opts *opts;
};
struct rule_ref {
    const app_rule *rule;
    const rule_insert *ins;
};

enum member_type {
    MEMBER_TEXT,   // a char field of `size` bytes, written as a string up to its NUL
    MEMBER_FLAG,   // an int32_t written as an integer, read by flag_parse
    MEMBER_CHOICE, // an int32_t written by name (name_of), read by name (parse)
    MEMBER_BOOL,   // an int32_t written as true or false, read by flag_parse
};

template <class Ref> struct store_member {
    const char *name;
    member_type type;
    // Left out of the written record when 0 or empty, so that a record that never had the
    // member keeps its written form (absent reads as that default).
    bool optional;
    size_t size;                    // MEMBER_TEXT: bytes of the field, its NUL included
    const char *(*name_of)(int);    // MEMBER_CHOICE: the written name of a value
    int (*parse)(const char *);     // MEMBER_CHOICE: the value of a name, -1 for none
    const void *(*at)(const Ref &); // where the record keeps the value
};

template <class Ref> struct member_table {
    const store_member<Ref> *rows;
    size_t count;
};
extern const member_table<snippet_ref> k_snippet_members;
extern const member_table<rule_ref> k_rule_members;

// Adds the record's members, in the table's order, to obj; false when out of memory. String values
// refer to the record's text in place, so the table must not change until the document is written.
template <class Ref>
bool members_write(yyjson_mut_doc *doc, yyjson_mut_val *obj, const member_table<Ref> &t,
                   const Ref &r);

// The most bytes one record of the table can be written as, its separating comma included: every
// text byte as a six-byte escape, every flag as the widest integer, every choice by its longest
// name. What bounds the store that a load reads.
template <class Ref> size_t members_written_max(const member_table<Ref> &t);

// Calls f(bytes, n) with each member's value in the table's order as the record holds it: a
// text's bytes up to its NUL, a number's int32_t. What a record's fingerprint is made of, so that
// a change to any member the store keeps is seen by a merge (store_merge.cpp).
template <class Ref, class F>
void members_each_value(const member_table<Ref> &t, const Ref &r, F f) {
    for (size_t i = 0; i < t.count; i++) {
        const void *at = t.rows[i].at(r);
        if (t.rows[i].type == MEMBER_TEXT)
            f(at, strnlen((const char *)at, t.rows[i].size));
        else
            f(at, sizeof(int32_t));
    }
}

// The first member of a stored record that a load would not keep as written, or NULL when every
// member is kept: its key through *key, and why ("" for a member the table does not know).
template <class Ref>
const char *members_loss(yyjson_val *obj, const member_table<Ref> &t, const char **key);
