/* SPDX-License-Identifier: MIT */
/*
 * quavel: a snippet-expansion engine for Linux.
 *
 * One C header for C and C++ hosts. All engine state lives in one process-wide record, E; every
 * structured value crosses this interface as UTF-8 JSON text.
 *
 * Conventions that hold for every call below unless its comment says otherwise:
 * - Results: int 1 for success, 0 for failure. On failure a short message is left in the error text
 *   (qv_last_error); a successful call never clears it, so read it only right after a failure.
 * - Text results point into the calling thread's result buffer tl_buf (a JSON result too long for
 *   it comes whole from a larger buffer of the same thread) and stay valid until the same thread
 *   makes its next call that returns text (qv_render, qv_stats_json, qv_last_expanded,
 *   qv_snippet_json, qv_snippets_json, qv_rules_json, qv_tb_internal, qv_watch_text) or that
 *   renders (qv_expand, qv_watch_pass_text, qv_watch_pass, qv_typed_expand). Copy a text you need
 *   for longer. Never free anything the
 *   library returns.
 * - NULL pointer arguments are accepted wherever a comment says "may be NULL"; everywhere else they
 *   are answered with the call's failure value and a message, never with a crash.
 * - Threads: every call may be made from any thread. The engine serialises access to its state with
 *   one process-wide lock that is never held while the platform hooks type text or read the
 *   clipboard or the foreground window, so a slow typing does not stall other calls. Fields of E
 *   read directly by a host (the dry-run log, for example) are read without that lock.
 * - Saving: every call that changes a table (snippet add, update, delete, import; rule set and
 *   remove) changes it in memory first and then saves the whole store with qv_store_write. When
 *   the save fails the call returns 0 (import: 0 snippets) with the save's message, and the change
 *   stays in memory: the next successful save, by any call, writes it.
 * - Defaults: there is no initialisation call. The first call of qv_start, qv_configure, qv_expand,
 *   qv_snippet_count, qv_snippet_field, qv_watch_find, qv_watch_text, qv_typed_find,
 *   qv_typed_expand, any snippet or rule management call, or
 *   qv_store_reload applies the defaults (store "snippets.json", clipboard mode, poll 100 ms)
 *   and then reads the store once; with no store file the table holds three example snippets.
 */
#ifndef QUAVEL_H
#define QUAVEL_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#if defined(__GNUC__)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header, MAJOR.MINOR.PATCH (the build reads the project's version from
 * here). The ABI (these calls, E and the records' layout, the constants' meaning) stays the same
 * within one major version, whose number the library's SONAME carries: libquavel.so.0 for every
 * 0.x release. A later minor release may add calls, never change or remove one; a release that
 * must break the ABI is a new major version with a new SONAME. qv_version() tells which library
 * a host actually loaded. */
#define QUAVEL_VERSION_MAJOR 0
#define QUAVEL_VERSION_MINOR 1
#define QUAVEL_VERSION_PATCH 0

/* Capacities of the two tables; records in use are always the first *_count, without gaps. */
#define MAX_SNIPPETS 4096
#define MAX_RULES 1024

/* Values of E.mode. The worker treats every value other than MODE_HOTKEY as clipboard mode (or,
 * with the configuration's "key_input", as typing mode). */
#define MODE_CLIPBOARD 0
#define MODE_HOTKEY 1

/* Results of the typing hook that the engine tells apart; every other value means "typed". */
#define TYPE_FAILED (-2)
#define TYPE_SKIPPED (-3)

/* Size of each thread's result buffer and of the process-wide error text. */
#define QV_RESULT_SIZE 69632
#define QV_ERROR_SIZE 256

/* One snippet. Every field is NUL-terminated UTF-8; every byte behind the NUL is zero. */
typedef struct snippet_rec {
    char trigger[256]; /* the abbreviation, matched byte for byte; never empty in the table */
    char text[65536];  /* the template rendered on expansion */
    char folder[128];  /* free grouping label, never used in matching */
    char apps[512];    /* comma-separated application names; "" or "*" means every application */
} snippet_rec;

/* One per-application rule. */
typedef struct app_rule {
    char process[128]; /* process name, upper case (ASCII letters) */
    int32_t allow;     /* 0: nothing expands in that application */
    char prefix[32];   /* when not empty, only triggers starting with it expand there */
} app_rule;

/* The one state record of the engine. Field order and widths are part of the ABI. */
typedef struct engine_state {
    snippet_rec snippets[MAX_SNIPPETS];
    int32_t snippet_count;
    app_rule rules[MAX_RULES];
    int32_t rule_count;
    char store_path[1024]; /* "" means no store: saving writes nothing and succeeds */
    int32_t mode;          /* MODE_CLIPBOARD or MODE_HOTKEY */
    int32_t poll_ms;       /* worker poll period; 100 ms used when 0 or negative */
    int32_t dry_run;       /* non-zero: nothing is typed, expansions are logged in dry_log */
    char hotkey[128];      /* hotkey description, interpreted by the platform backend only */
    int32_t running;       /* non-zero while the worker is meant to run; accessed atomically */
    uint64_t worker_thread;
    int64_t expanded; /* expansions since the library was loaded */
    int64_t today;    /* always equal to expanded */
    char last_trigger[256];
    char last_app[256];
    char last_expanded[65536];
    char dry_log[8192]; /* dry-run log lines, older half dropped when full */
    int32_t defaults_loaded;
} engine_state;

/* The layout above, pinned (64-bit Linux): a compiler or an option that would place a field
 * elsewhere (packing, another ABI) stops the build here instead of reading the wrong bytes. */
#if defined(__cplusplus)
#define QV_LAYOUT_(type, field, offset)                                                            \
    static_assert(offsetof(type, field) == (offset), "offset of " #type "." #field)
#define QV_SIZE_(type, size) static_assert(sizeof(type) == (size), "size of " #type)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QV_LAYOUT_(type, field, offset)                                                            \
    _Static_assert(offsetof(type, field) == (offset), "offset of " #type "." #field)
#define QV_SIZE_(type, size) _Static_assert(sizeof(type) == (size), "size of " #type)
#else /* before C11: an array of negative size */
#define QV_LAYOUT_(type, field, offset)                                                            \
    typedef char qv_layout_##type##_##field[offsetof(type, field) == (offset) ? 1 : -1]
#define QV_SIZE_(type, size) typedef char qv_size_##type[sizeof(type) == (size) ? 1 : -1]
#endif
QV_LAYOUT_(snippet_rec, trigger, 0);
QV_LAYOUT_(snippet_rec, text, 256);
QV_LAYOUT_(snippet_rec, folder, 65792);
QV_LAYOUT_(snippet_rec, apps, 65920);
QV_SIZE_(snippet_rec, 66432);
QV_LAYOUT_(app_rule, process, 0);
QV_LAYOUT_(app_rule, allow, 128);
QV_LAYOUT_(app_rule, prefix, 132);
QV_SIZE_(app_rule, 164);
QV_LAYOUT_(engine_state, snippets, 0);
QV_LAYOUT_(engine_state, snippet_count, 272105472);
QV_LAYOUT_(engine_state, rules, 272105476);
QV_LAYOUT_(engine_state, rule_count, 272273412);
QV_LAYOUT_(engine_state, store_path, 272273416);
QV_LAYOUT_(engine_state, mode, 272274440);
QV_LAYOUT_(engine_state, poll_ms, 272274444);
QV_LAYOUT_(engine_state, dry_run, 272274448);
QV_LAYOUT_(engine_state, hotkey, 272274452);
QV_LAYOUT_(engine_state, running, 272274580);
QV_LAYOUT_(engine_state, worker_thread, 272274584);
QV_LAYOUT_(engine_state, expanded, 272274592);
QV_LAYOUT_(engine_state, today, 272274600);
QV_LAYOUT_(engine_state, last_trigger, 272274608);
QV_LAYOUT_(engine_state, last_app, 272274864);
QV_LAYOUT_(engine_state, last_expanded, 272275120);
QV_LAYOUT_(engine_state, dry_log, 272340656);
QV_LAYOUT_(engine_state, defaults_loaded, 272348848);
QV_SIZE_(engine_state, 272348856);
#undef QV_LAYOUT_
#undef QV_SIZE_

/* Parsed JSON value of the JSON library; declared here so that this header needs no JSON header. */
typedef struct yyjson_val yyjson_val;

/* ---- Exported data --------------------------------------------------------------------------- */

/* The state record. Hosts may read any field; writing it directly bypasses the engine's lock, and
 * a host that writes snippet records directly calls qv_snippets_changed afterwards (a changed
 * snippet_count alone is noticed without it).
 * A host that names E in its code should be compiled with -fPIC: an executable built without it
 * reaches E through a copy relocation, and the loader then copies all 270 MiB of it into the
 * executable's own memory at start. Through the calls, only the memory in use is touched. */
QV_API extern engine_state E;
/* The most recent error message of any thread, NUL-terminated, at most 255 bytes. */
QV_API extern char tl_err[QV_ERROR_SIZE];
/* The calling thread's result text (one buffer per thread). */
QV_API extern __thread char tl_buf[QV_RESULT_SIZE];

/* The loaded library's version, "MAJOR.MINOR.PATCH" (for example "0.1.0"). Static text, valid for
 * the life of the process; never NULL, never fails, needs no defaults, any thread. */
QV_API const char *qv_version(void);

/* ---- Errors and result text ------------------------------------------------------------------ */

/* Formats a message into tl_err (cut to 255 bytes, never inside a UTF-8 character). fmt must be a
 * literal of the caller's own; values go in as arguments. NULL fmt: nothing changes. */
QV_API void qv_set_err_internal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The error text (tl_err): the message of the most recent failure of any thread, "" before the
 * first. Never NULL; points into the library and changes with the next failure, so copy it before
 * another thread can fail. */
QV_API const char *qv_last_error(void);
/* Copies text (may be NULL: empty text) into the calling thread's result buffer and returns it; a
 * longer text is cut to 69631 bytes at a character boundary. Never NULL. */
QV_API const char *qv_tb_internal(const char *text);

/* ---- Snippet table --------------------------------------------------------------------------- */

/* Applies the defaults the first time it runs in the process (reads no file); later calls do
 * nothing. */
QV_API void qv_load_defaults(void);
/* Appends the three example snippets, stopping silently at MAX_SNIPPETS. */
QV_API void qv_seed_snippets(void);
/* Index of the first snippet whose trigger equals trigger exactly, or -1 (also for NULL, with no
 * message). Does not apply the defaults. The index holds until the table next changes. */
QV_API int qv_snippet_find(const char *trigger);
/* Tells the engine that the host wrote E.snippets directly: lookups and matching index the table
 * again at their next use. */
QV_API void qv_snippets_changed(void);
/* Number of snippets in use (E.snippet_count); applies the defaults. Never fails. */
QV_API int qv_snippet_count(void);
/* The field ("trigger", "text", "folder" or "apps") of record index, pointing into E itself: it
 * shows whatever record occupies that index when read (another thread's change included), for as
 * long as the process runs. "case" ("exact" or "propagate") and "word" ("true" or "false") give
 * the snippet's options as static text. NULL on failure, with "snippet index out of range: N",
 * "null field" or "unknown field: NAME". */
QV_API const char *qv_snippet_field(int index, const char *field);

/* Validates one snippet JSON object into *out (whole record written, zero behind every NUL):
 * "trigger" a non-empty string of at most 255 bytes, "text" at most 65535 (missing: ""),
 * "folder" and "apps" (missing: "" and "*") cut to 127 and 511 bytes at a character boundary;
 * members of another type count as missing. value may be NULL. Returns 1, or 0
 * with "snippet must be a JSON object", "snippet missing 'trigger'", "trigger too long (max
 * 255)" or "text too long (max 65535)" and *out unchanged (also when out is NULL). Touches no
 * engine state, takes no lock. */
QV_API int qv_parse_snippet_obj(yyjson_val *value, snippet_rec *out);

/* Appends a snippet from its JSON object {"trigger","text","folder","apps"} (read as
 * qv_parse_snippet_obj reads it) and saves the store. 0 with "add: empty json" (NULL or ""),
 * "snippet json parse failed" (not JSON, or not UTF-8), qv_parse_snippet_obj's messages,
 * "trigger already exists: T" or "snippet limit reached", the table unchanged; or 0 with the
 * save's message, the snippet added in memory. */
QV_API int qv_snippet_add(const char *json);
/* Replaces the snippet with this trigger by the JSON object, every field (a missing one takes its
 * default; a new "trigger" renames it), in place, then saves the store. 0 with "update: null
 * trigger", "no such trigger: T", "update: empty json", the add's parse messages or "trigger
 * already exists: T" (a rename onto another snippet), the table unchanged; or 0 with the save's
 * message, the change kept in memory. */
QV_API int qv_snippet_update(const char *trigger, const char *json);
/* Removes the snippet with this trigger; later snippets move up one place (indexes from
 * qv_snippet_find behind it shift), then saves the store. 0 with "delete: null trigger" or "no
 * such trigger: T", the table unchanged; or 0 with the save's message, the snippet removed in
 * memory. */
QV_API int qv_snippet_delete(const char *trigger);
/* One snippet as a JSON object {"trigger","text","folder","apps"} in the calling thread's result
 * text, or NULL with "no such trigger: T" (also for NULL: "no such trigger: "). */
QV_API const char *qv_snippet_json(const char *trigger);
/* The whole table as {"snippets":[...]}, in table order. This, qv_snippet_json and qv_rules_json
 * return results longer than tl_buf whole, from a larger buffer of the calling thread with the
 * same lifetime. NULL only when memory runs out. */
QV_API const char *qv_snippets_json(void);
/* Merges a JSON array of snippet objects: existing triggers are replaced in place, new ones
 * appended until the table is full (the rest is dropped); invalid elements are skipped without a
 * message. Saves the store. Returns the number appended; 0 also on failure, with "import: empty
 * json" (NULL or ""), "import: bad json array" or "import: expected JSON array" and the table
 * unchanged, or with the save's message and the merge kept in memory. */
QV_API int qv_snippet_import(const char *json);
/* As qv_snippet_import; also stores through replaced (may be NULL) how many existing snippets the
 * import replaced (0 on failure). */
QV_API int qv_snippet_import_ex(const char *json, int *replaced);

/* ---- Application rules ----------------------------------------------------------------------- */

/* Sets the rule for process (stored with ASCII letters upper-cased) from {"allow": flag,
 * "prefix": "..."}; json may be NULL, meaning {} (allow, no prefix). A flag is true, false, an
 * integer (0: false) or the text "0", "1", "true" or "false" (letter case ignored, after leading
 * blanks). Full replacement of the rule whose name equals process ignoring ASCII letter case, else
 * appended; then saves the store. 0 with "rule: null process" (NULL or ""), "rule: process name is
 * not valid UTF-8", "rule json parse failed", "rule must be a JSON object", "rule: allow must be
 * true, false, 0 or 1" or "rule limit reached", the rules unchanged; or 0 with the save's message,
 * the rule set in memory. */
QV_API int qv_rule_set(const char *process, const char *json);
/* Removes the rule whose process name equals process ignoring ASCII letter case (as qv_rule_set
 * finds the rule it replaces); later rules move up one place. Saves the store. 0 with
 * "no such rule: %s" when there is none, or "rule: null process" for NULL or "", the rules
 * unchanged; or 0 with the save's message, the rule removed in memory. */
QV_API int qv_rule_remove(const char *process);
/* Sets every rule of a JSON array of rule objects, each naming its "process" (as qv_rules_json and
 * the store write them), as qv_rule_set would one by one, and saves the store once. Every rule is
 * read first: one that cannot be ("rules import: rule N: <qv_rule_set's message>", or "no process
 * name"), or new processes beyond the table ("rule limit reached"), change nothing. Returns the
 * number of rules appended (a process given twice: its first), *replaced (may be NULL) the number
 * set in an existing place; 0 with a message on failure ("rules import: bad json array", "rules
 * import: expected JSON array"), or with the save's message, the rules set in memory. */
QV_API int qv_rules_import(const char *json, int *replaced);
/* All rules as [{"process","allow","prefix"},...], in table order, in the calling thread's result
 * text. NULL only when memory runs out. */
QV_API const char *qv_rules_json(void);

/* ---- Store ----------------------------------------------------------------------------------- */

/* The members the store keeps for a record kind, "snippet" or "rule", as a JSON array of their
 * names in written order (["trigger","text","folder","apps"] for a snippet), in the calling
 * thread's result text: any other member of such a record in a store or an import is not kept.
 * NULL for another kind (or NULL), without a message. Reads no engine state. */
QV_API const char *qv_record_members(const char *kind);

/* Writes both tables to E.store_path atomically: an exclusively created temporary file with an
 * unpredictable name beside the store (mode 0600 until the store's mode is applied), fsync, rename,
 * directory sync. 1 on success or when store_path is empty; 0 with a message naming the path and
 * the reason, the tables unchanged in memory, otherwise.
 * - Modes: an existing store keeps its permission bits and group (a group the process cannot give
 *   it loses its bits); a new one is 0600, and directories created for it are 0700, whatever the
 *   umask. A store that belongs to another user is refused ("it belongs to another user"), except
 *   by root in that user's own directory, where it stays theirs.
 * - Links: a symbolic link at the store path (one of the user's own or root's) stays a link: the
 *   file it leads to is replaced, or created when the link dangles. A link of another user is
 *   refused. A store nobody may write (mode 0400, say) is not replaced.
 * - Kept copy: before the first save after a load that found the store unusable, or that could not
 *   take all of it (entries skipped or cut, more snippets or rules than the tables hold, members
 *   the engine does not know), the former file is kept beside it as <store>.bad (or .bad.1, ...,
 *   never over an earlier copy), and a message names the copy. A store read whole gets no copy.
 *   The ten newest copies are kept: keeping an eleventh removes the oldest (the message says so).
 * - Several processes: each save takes an exclusive lock on <store>.lock beside the file that
 *   links at the store path lead to, so every name of one store has one lock (created with the
 *   mode of a store of the process's own user, else 0600; a symbolic link there is never
 *   followed), waiting up to 10 s for another process's save, then failing with a message.
 * - Merging: when the file is no longer the one this process last read or wrote (another process
 *   saved since), the save first merges it into the tables: snippets by trigger, rules by process
 *   name. A record this process changed since then (added, edited or removed) keeps this
 *   process's version; every other record takes the file's (edited, removed or added there).
 *   Snippets stay in this process's order, the file's new ones behind them. The tables in memory
 *   then hold what was saved. A store rewritten in place since this process read it (by an
 *   editor that truncates and writes, say) leaves nothing to tell its edit from this process's:
 *   every save fails with "... was rewritten in place since it was read; nothing saved ..." until
 *   qv_store_reload. A file that cannot be taken whole is kept aside first (as below),
 *   and merged tables that would not fit fail the save with a message, nothing changed. A host
 *   sees another's changes before its next save only after qv_store_reload (the worker of the
 *   quavel command reloads within a second).
 * - Messages: for example "cannot replace PATH: it is read-only (mode 0444)" or "write failed:
 *   PATH: No space left on device"; a save that kept a copy returns 1 and leaves its note in the
 *   error text. Holds the engine lock while writing; does not apply the defaults. */
QV_API int qv_store_write(void);
/* Reads the current store file again into the tables with the loader's rules (a long-running host
 * picks up what another process saved). 1 when the file was read and held a usable document, 0 with
 * a message otherwise (the tables then stay as they were). */
QV_API int qv_store_reload(void);

/* ---- Rendering and expansion ----------------------------------------------------------------- */

/* Renders a template: {date} YYYY-MM-DD, {time} HH:MM:SS, {year} YYYY (local time), {clipboard},
 * {random6} (six digits, 000000-065535); {date:FORMAT} and {time:FORMAT} (strftime, names in the
 * language of LC_TIME), moved by an offset {date+3d:FORMAT}, {date-1w} (units d, w, m, y);
 * {snippet:TRIGGER} (that snippet's text, rendered; a loop or more than 8 levels: NULL with a
 * message); {shell:COMMAND} (the trimmed standard output of sh -c COMMAND, run with the user's
 * rights when the configuration's "shell" is true and not in a dry run; failing, or longer than
 * its time limit: NULL with a message); {choice:A|B|C} (the option the user picks in the
 * configuration's "picker" command, shown one option a line on its standard input; no picker, an
 * empty option, the list cancelled or a line that is no option: NULL with a message, "render:
 * {choice:A|B|C}: nothing was chosen" for a cancel; the user's input is let go while the list is
 * shown, which waits up to 5 minutes and ends when the worker stops; a dry run shows it as
 * written). Unknown placeholders, and those whose offset or command is not used, stay as written.
 * The result is in the calling thread's result text, cut at a character boundary when longer. NULL
 * template: NULL with "render: null template". Reads the clipboard through the platform hook
 * without the lock. */
QV_API const char *qv_render(const char *tmpl);
/* Renders the snippet with this trigger and hands it to the typing hook (in a dry run, logs it in
 * E.dry_log instead); counts it in the statistics. 1, or 0 with "expand: null trigger", "no such
 * trigger: T" or "SendInput failed" (the typing hook returned TYPE_FAILED). The typing happens on
 * the calling thread, without the lock: it may take as long as the text is to type. */
QV_API int qv_expand(const char *trigger);
/* The rendered text of the most recent expansion of any thread ("" before the first), copied into
 * the calling thread's result text. Never NULL. */
QV_API const char *qv_last_expanded(void);
/* {"expanded":N,"today":N,"last_trigger":"..","last_app":"..","running":bool,"snippets":N,
 * "failed":N,"failures":[{"at":S,"trigger":"..","error":".."},...]} in the calling thread's result
 * text. "failed" counts the watched expansions (a watch pass, the worker's, a trigger typed as
 * you type) that failed since the library was loaded: rendering ({shell:...} failed, a
 * {choice:...} cancelled or without a picker), a forced paste, or typing the backend refused.
 * "failures" holds the last 5 of them, the oldest first: at (seconds since the epoch), the
 * snippet's trigger and the error text as qv_last_error gave it (bytes that are not UTF-8 as
 * '?'); never the rendered text or other keys typed. NULL only when memory runs out. */
QV_API const char *qv_stats_json(void);

/* ---- Clipboard ------------------------------------------------------------------------------- */

/* Makes text (NUL-terminated UTF-8, at most 64 MiB) the clipboard's content through the backend
 * that qv_start or qv_configure chose ("backend"): on x11 the CLIPBOARD selection, on wayland and
 * kde the wlr data control selection, as UTF8_STRING, text/plain;charset=utf-8, STRING and TEXT
 * (STRING as Latin-1, '?' for what it lacks). The text is copied; E.dry_run does not apply (this
 * types nothing). The process serves the text to every client that asks, from a thread of the
 * library's, until another client takes the clipboard (the user copies) or the process ends: a
 * host that ends soon after waits with qv_clipboard_owned first. A paste given back afterwards
 * gives this text back. 1 once the clipboard is the text's; 0 with "clipboard: null text",
 * "clipboard: the text is not UTF-8", "clipboard: text too long (N bytes, at most 67108864)",
 * "backend NAME cannot set the clipboard" (inert and gnome) or the backend's reason (the display
 * is gone, another client kept the selection), the clipboard as it was. Any thread; takes no
 * engine lock, and waits for a paste or a typing of another thread in the same backend to end. */
QV_API int qv_clipboard_set(const char *text);
/* 1 while this process serves the clipboard (the text of qv_clipboard_set, or the user's given
 * back after a paste), else 0. With timeout_ms above 0 it waits up to that long for that to end
 * (another client took the clipboard, the display went away) and returns 0 as soon as it has;
 * a negative timeout_ms waits without limit. Any thread, no lock held while it waits; never
 * fails, leaves the error text alone. */
QV_API int qv_clipboard_owned(int timeout_ms);

/* ---- Watching -------------------------------------------------------------------------------- */

/* Where trigger begins inside text when text ends with it at a word boundary, ignoring trailing
 * tabs, line feeds, carriage returns and spaces; else NULL (also when text or trigger is NULL or
 * trigger is empty), without a message. Points into text. Reads no engine state. */
QV_API const char *qv_match_trailing_trigger(const char *text, const char *trigger);
/* Index of the snippet that a watch pass over text in application app (may be NULL or empty) would
 * expand, or -1 when none would (no match, or the application is blocked). Renders and types
 * nothing. */
QV_API int qv_watch_find(const char *text, const char *app);
/* For a host that follows the keys itself (an input method): text is what the user has typed, the
 * newest last, as it stands before the caret. Index of the snippet whose trigger the text ends with
 * as the library's own key worker takes it (at a word boundary of every script; a word trigger only
 * once the character that ends the word is typed; a trigger whose case carries over in any letter
 * case), or -1 (also when app is blocked, and for NULL or "" text, without a message). Only the
 * last 263 bytes of text are looked at. *erase (may be NULL) is then the characters to erase
 * before the caret: the trigger's and the character that ended it (0 with -1). Renders and types
 * nothing. What the library copies of text is in locked memory and wiped before the call returns;
 * the host's own copy is the host's to wipe. Takes the engine lock while it matches. */
QV_API int qv_typed_find(const char *text, const char *app, int *erase);
/* Expands what qv_typed_find finds for the same text and app, once the host has erased what it
 * said: the snippet's text in the case the trigger was typed in, followed by the character that
 * ended a word trigger, through the typing hook in one call; counted and logged as qv_expand. The
 * caret is left behind it: a {cursor} in the text is not acted on. text is kept no longer than
 * the call, as for qv_typed_find. 1 expanded, 0 nothing fires (also for NULL or "" text, without
 * a message), -1 rendering or typing failed (the message says why; the typing hook may not have
 * been called, and what the host erased is then the host's to put back). The typing hook is
 * called without the engine lock, on the calling thread. */
QV_API int qv_typed_expand(const char *text, const char *app);
/* The text that a watch pass over text in application app would type: the snippet qv_watch_find
 * names, rendered as qv_render renders, in the case its trigger was typed in. NULL with a message
 * when none would fire (or rendering failed). Types nothing. */
QV_API const char *qv_watch_text(const char *text, const char *app);
/* 1 when the rules block application app (its rule does not allow it): a host following the keys
 * must not keep what is typed there; 0 otherwise (also for NULL or "": no rule names it). */
QV_API int qv_app_blocked(const char *app);
/* One watch pass over text (NULL or "": nothing to do) for application app (may be NULL): 1
 * expanded, 0 nothing to do, -1 typing failed ("SendInput failed"). Types as qv_expand does,
 * without the lock. */
QV_API int qv_watch_pass_text(const char *text, const char *app);
/* One watch pass over the clipboard text (up to 262143 bytes) and the foreground process, read
 * through the platform hooks; results as qv_watch_pass_text. While the worker runs with
 * "key_input" in hotkey mode, the pass is the hotkey's instead: the worker expands the trigger
 * typed last (as a press of the hotkey would) and the call waits until it has; 0 also when the
 * worker ends first. */
QV_API int qv_watch_pass(void);
/* qv_watch_pass for a hotkey pressed at pressed_at (CLOCK_MONOTONIC milliseconds, as now_millis
 * gives; 0: now), as a compositor binding that runs a program is: the hotkey's pass matches the
 * keys typed until then, and keys typed after the press stand behind the trigger (erased with it
 * and typed again behind the snippet). The clipboard's pass is as qv_watch_pass's. */
QV_API int qv_watch_pass_at(uint64_t pressed_at);

/* ---- Lifecycle ------------------------------------------------------------------------------- */

/* Applies a JSON configuration (config may be NULL or empty: keep the settings) and starts the
 * worker thread. Members, all optional (a member of the wrong type is ignored):
 *   "mode":    "hotkey" for hotkey mode, any other string for clipboard mode: a press of the
 *              hotkey expands the copied text (the clipboard's) when it ends in a trigger
 *   "key_input": boolean; true makes the worker follow the keys the user types instead of the
 *              clipboard: a trigger typed at a word boundary is erased and its snippet typed at
 *              once. Together with "mode":"hotkey", typed characters never fire by themselves:
 *              a press of the hotkey (or a qv_watch_pass) expands the trigger typed just before
 *              it, erased the same way, provided the trigger ends what was typed; the hotkey is
 *              watched as in hotkey mode, so the application never receives it (on Wayland a
 *              compositor binding calls for the pass instead). qv_start fails when
 *              the backend cannot see keys (the inert one never can; x11 needs XInput 2.1,
 *              libXi, libX11-xcb, libxkbcommon and libxkbcommon-x11 at run time; wayland
 *              needs a compositor offering zwp_input_method_manager_v2 and no other input
 *              method on the seat)
 *   "hotkey":  the hotkey description, for example "ctrl+alt+e", "super+space", "shift+F12":
 *              modifier names (ctrl, shift, alt, super, meta, altgr) and one key name (an X keysym
 *              name such as e, space, F12, Return), joined by '+', case-insensitive
 *   "picker_hotkey": a second hotkey, written the same way, that the worker watches for the host
 *              in every mode ("" for none): its presses are counted for qv_picker_presses and
 *              never reach the application. Only x11 can watch one; another backend fails the
 *              start ("backend wayland cannot watch the picker hotkey"), and a key another client
 *              grabs fails it as the hotkey does ("picker hotkey ... is taken by another
 *              application")
 *   "poll_ms": integer poll period; at least 20 after any start that carries a configuration
 *   "dry_run": boolean; true types nothing and logs what would have been typed
 *   "shell":   boolean; true lets {shell:COMMAND} run COMMAND with sh -c (off by default)
 *   "shell_timeout_ms": how long such a command may run (0 to 600000; 0: 2000)
 *   "inject":  "type", "paste" or "auto": how a watched expansion reaches an application whose
 *              rule leaves it at auto (or that has no rule), as a rule's "inject" says it
 *   "paste_keys": "ctrl+v", "ctrl+shift+v", "shift+insert" or "auto", the same way; another
 *              value of either fails the call. qv_expand always types, whatever they say
 *   "picker":  the command line (run with sh -c) that shows a {choice:...}'s options, one a line
 *              on its standard input, and prints the chosen one (dmenu style); "" for none. A
 *              command of 1024 bytes or more fails the call
 *   "undo":    boolean; false: a BackSpace right after an expansion as you type does not take
 *              it back (true by default)
 *   "store":   path of the store file; a path other than the current one is switched to and read;
 *              a path of 1024 bytes or more fails the call (cut, it would name another file)
 *   "backend": "inert" (the default: nothing is typed, no clipboard), "x11" (types into the
 *              focused X11 window and reads the CLIPBOARD selection; needs DISPLAY and
 *              libX11/libXtst at run time) or "wayland" (wlroots compositors: types through a
 *              virtual keyboard and reads the clipboard through wlr data control; needs
 *              WAYLAND_DISPLAY and the module libquavel-wayland.so beside the library, with
 *              libwayland-client and libxkbcommon, at run time). A backend
 *              that cannot be had fails the call and changes nothing.
 * Returns 1 when the worker was launched, else 0 with a message ("already running", ...). */
QV_API int qv_start(const char *config);
/* Applies a configuration exactly as qv_start does (same members, errors and store switch) without
 * launching the worker; fails with "already running" while the worker runs. */
QV_API int qv_configure(const char *config);
/* Stops the worker and waits for it to end; does nothing when none runs. Always 1. On x11 an
 * expansion the worker is typing, or is about to erase, type or paste, stops within a few dozen
 * characters (not counted as made); until the worker has ended, an on-demand typing of another
 * thread fails too. On x11 the
 * clipboard quavel serves after a paste is handed to the clipboard manager first (the freedesktop
 * CLIPBOARD_MANAGER convention), which takes 2 seconds at most; when no manager takes it, a thread
 * of the library's goes on serving it until it is no longer quavel's (the user copied something)
 * or the process ends. What the user should be told about the stop is then in qv_stop_notice. */
QV_API int qv_stop(void);
/* The warning of the calling thread's most recent qv_stop, "" when it had none or the thread never
 * stopped a worker (x11: "the clipboard quavel gave back after a paste ends with the worker: no
 * clipboard manager runs to keep it"). Never NULL; points into thread-local storage, valid until
 * the thread's next qv_stop. Takes no lock. */
QV_API const char *qv_stop_notice(void);
/* Presses of the picker hotkey (the configuration's "picker_hotkey") since the previous call,
 * each counted once it is let go, however long it was held; 0 while no worker runs or none is
 * configured. The host shows its snippet list for them (quavel runs its picker and expands the
 * snippet chosen). Any thread; never fails. */
QV_API int qv_picker_presses(void);
/* 1 while the worker runs, else 0. After a worker ended by itself (its key source went away),
 * qv_last_error says why. Takes no lock. */
QV_API int qv_status(void);
/* The worker thread's body; exported for hosts that run it on a thread of their own. */
QV_API void *worker_fn(void *arg);

/* ---- Platform services and hooks ------------------------------------------------------------- */
/* The library calls each of these by its exported name wherever it needs it (qv_expand, a watch
 * pass, the worker), so a host program that defines one of them itself has its own definition
 * called instead of the active backend's. In hotkey mode without key input, a backend that counts
 * no presses of its own (the default, inert) has hotkey_pressed_now asked at every poll, and a
 * press is one pass however many polls it is held for. */

/* Starts a joinable thread running body(body_arg) on a stack of at least 2 MiB, whatever the
 * process's stack limit; returns its handle (also stored through handle_out when not NULL), or 0
 * when body is NULL or no thread could be created. */
QV_API uint64_t thread_launch(uint64_t *handle_out, void *(*body)(void *), void *body_arg);
/* Waits for the thread to end; the result of pthread_join. */
QV_API int thread_join(uint64_t handle);
/* Sleeps ms milliseconds (none for 0 or less): 0, or -1 when a signal cut the sleep short. */
QV_API int thread_sleep_ms(int ms);
/* Milliseconds of the monotonic clock. */
QV_API uint64_t now_millis(void);
/* Local time now into *local_tm (may be NULL), and the same second through epoch_out (may be
 * NULL). */
QV_API void now_local(struct tm *local_tm, time_t *epoch_out);
/* Types text into the foreground application: TYPE_FAILED, TYPE_SKIPPED (not typed, as in a dry
 * run) or any other value (typed). With dry_run non-zero nothing is typed; NULL text: TYPE_FAILED.
 */
QV_API int type_text_utf8(const char *text, int dry_run);
/* The clipboard text into dest (at most capacity - 1 bytes, whole characters); dest, or NULL when
 * there is none, dest is NULL or capacity is not positive. */
QV_API char *get_clipboard_text_utf8(char *dest, int capacity);
/* The executable file name of the process owning the foreground window; dest, or NULL as above. */
QV_API char *foreground_process_name(char *dest, int capacity);
/* Non-zero while the described hotkey is held down; 0 for NULL. */
QV_API int hotkey_pressed_now(const char *hotkey);

#ifdef __cplusplus
}
#endif

#endif /* QUAVEL_H */
