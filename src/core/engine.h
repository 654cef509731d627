// Internal interface of the engine core: shared by the core, the management calls, the tests and
// the benchmarks. Nothing here is exported from the shared library.
#pragma once

#include <stddef.h>

#include <mutex>
#include <string>

#include "quavel.h"
#include "util/utf8.h"

struct yyjson_val;

// ---- The engine lock -------------------------------------------------------------------------
// One process-wide lock serialises every access to E by host calls and watch passes. It is
// recursive because public calls use each other (an add saves through qv_store_write). Platform
// hooks that type or read the clipboard or the foreground window run without it.
std::recursive_mutex &engine_mutex();
using engine_guard = std::lock_guard<std::recursive_mutex>;
#define QV_LOCKED engine_guard qv_engine_guard_(engine_mutex())

// Bytes of clipboard text (NUL included) that a watch pass, the worker and {clipboard} read.
constexpr int k_clip_size = 262144;

// ---- Bounded text copies ---------------------------------------------------------------------
// Whether a code point is part of a word as typed text is matched: ASCII letters, digits and '_',
// and beyond ASCII the letters, digits and combining marks of every script (what is not
// punctuation, a space or a symbol). The copied-text pass keeps the byte rule (is_word_byte).
bool word_char(uint32_t cp);
// Whether the character that ends s[0..at) is a word character (word_char); bytes that are not
// UTF-8 there are judged by the byte rule.
bool word_char_before(const char *s, size_t at);
// Copies src (n bytes, no NUL inside) into a field of field_size bytes that holds NUL-terminated
// text with zeros behind it, cutting at a character boundary. Touches only the bytes that the old
// and the new text use, so the zeros behind the NUL stay without clearing the whole field.
void field_set_n(char *field, size_t field_size, const char *src, size_t n);
void field_set(char *field, size_t field_size, const char *src); // src may be NULL: empty
#define FIELD_SET(field, src) field_set((field), sizeof(field), (src))
// Clears a slot by used bytes (moving one is snippet_move, record_move.h).
void snippet_clear(snippet_rec *rec);
void rule_copy(app_rule *dst, const app_rule *src);
// How a snippet fires, beside its record (the records' layout is fixed): all zero is the
// default, a trigger matched as typed anywhere and expanded as written.
enum case_mode { CASE_EXACT = 0, CASE_PROPAGATE = 1 };
struct snippet_opts {
    int32_t case_mode; // case_mode: a typed capital carries over to the expansion
    int32_t word;      // non-zero: fires on the separator after a whole word
};
// "exact", "propagate"; and back (-1 for anything else).
const char *case_name(int mode);
int case_parse(const char *name);
// A snippet as text slices, validated but not yet copied anywhere.
struct snippet_view {
    const char *trigger;
    size_t trigger_len;
    const char *text;
    size_t text_len;
    const char *folder;
    size_t folder_len;
    const char *apps;
    size_t apps_len;
    snippet_opts opts;
};
void snippet_store_view(snippet_rec *dst, const snippet_view *v);
// Stores the view as record index of E.snippets with its options (caller holds the lock).
void snippet_put(int index, const snippet_view *v);
// ASCII-only case helpers (locale-independent on purpose: never alters UTF-8).
int ascii_casecmp_eq(const char *a, const char *b);
void ascii_upper(char *s);

// ---- Per-thread working buffers ---------------------------------------------------------------
// One buffer per use, so that a call holding one may make a call that uses another.
enum scratch_slot {
    SCRATCH_RENDER_CLIPBOARD, // render_template: the clipboard text
    SCRATCH_TEMPLATE,         // qv_expand, qv_watch_pass_text: the chosen snippet's template
    SCRATCH_LOG_LINE,         // expand_and_type: a dry-run log line
    SCRATCH_WATCH_CLIPBOARD,  // qv_watch_pass: the clipboard text
    SCRATCH_COUNT
};
// The calling thread's buffer of at least size bytes (scratch.cpp), or NULL when out of memory.
char *thread_scratch(scratch_slot slot, size_t size);

// ---- Errors and results ----------------------------------------------------------------------
// Returns text to the caller through tl_buf, or whole through the thread's larger buffer when it
// does not fit; len is the text's length.
const char *result_text(const char *text, size_t len);
// Counts the error texts set so far: a caller sees whether a hook it called said why it failed.
uint64_t err_serial(void);

// ---- JSON member readers ---------------------------------------------------------------------
struct yyjson_doc;
// Parses NUL-terminated text as strict standard JSON (no reader flags). NULL when it is not.
yyjson_doc *jparse(const char *text);
// Parses text and checks that its root is an object (want_array 0) or an array (1). Returns the
// root, with its document through *doc for the caller to free; NULL with parse_msg or shape_msg
// as the error text and nothing left to free.
yyjson_val *jparse_root(const char *text, int want_array, yyjson_doc **doc, const char *parse_msg,
                        const char *shape_msg);
const char *jstr(yyjson_val *object, const char *key);
// A flag as people and programs write it: true or false, an integer (0 is false), or the text
// "0", "1", "true" or "false" (letter case ignored, after leading spaces and tabs). 1 or 0, or -1
// for anything else (null, a real number, another text, an array or an object).
int flag_parse(yyjson_val *v);
// The member "allow" of a rule object by flag_parse: 1 when absent (also for a NULL or non-object
// object), -1 when it is not a flag.
int jflag(yyjson_val *object);
// A whole rule record (zero behind every NUL) for process, upper-cased, with "allow" and "prefix"
// read from obj: the one reading of a rule, for the store and for qv_rule_set alike. An "allow"
// that is not a flag blocks: a rule that cannot be read must not let expansions through.
void rule_from_json(app_rule *out, const char *process, yyjson_val *obj);
yyjson_val *jget(yyjson_val *object, const char *key); // first member with that key, or NULL

// ---- JSON writing --------------------------------------------------------------------------
struct yyjson_mut_doc;
struct yyjson_mut_val;
// Adds a record's members, in their written order, to obj; the values refer to the record's text
// in place, so the table must not change until the document is written. false when out of memory.
bool json_add_snippet(yyjson_mut_doc *doc, yyjson_mut_val *obj, const snippet_rec *r,
                      const snippet_opts *opts);
struct rule_insert;
bool json_add_rule(yyjson_mut_doc *doc, yyjson_mut_val *obj, const app_rule *r,
                   const rule_insert *ins);
// Writes the document minified, frees it, and returns the text as a result (result_text); NULL
// when it cannot be written.
const char *result_json(yyjson_mut_doc *doc);

// ---- Snippet parsing -------------------------------------------------------------------------
// Validates a snippet JSON value into a view (no copy). 1, or 0 with the message set.
int snippet_view_parse(yyjson_val *value, snippet_view *out);

// ---- Store -----------------------------------------------------------------------------------
// Largest store the loader reads: what a full table of maximal records can be written as.
extern const size_t STORE_READ_LIMIT;
// Reads E.store_path into the tables (loader rules). Returns 1 when the file held a usable
// document, 0 when it was absent, empty or unusable.
int store_read_into(void);
// Marks E.store_path as read (store_read_once then leaves it alone) and reads it: store_read_into's
// result. Caller holds the lock.
int store_read_now(void);
// The first free name for keeping an unusable store aside: <path>.bad, <path>.bad.1, ...
void store_keep_name(char *out, size_t out_size, const char *path);
// What a load could not take whole (store_losses.cpp): counted, and summarised as far as fits.
struct load_losses {
    int count;
    int untold;  // noted but left out of text
    size_t room; // bytes of text that the message has room for (at most sizeof text)
    char text[200];
};
void losses_note_root(load_losses *l, yyjson_val *root);
// pos counts from 1; taken: the element entered the table (else qv_last_error() says why not).
void losses_note_snippet(load_losses *l, yyjson_val *el, size_t pos, bool taken);
void losses_note_rule(load_losses *l, yyjson_val *el, size_t pos, bool taken);
void losses_note_overflow(load_losses *l, const char *what, size_t extra, int capacity);
// Takes the cross-process lock of a save of store (waiting a bounded time for another process).
// Returns the descriptor to hand to save_lock_drop, or -1 with a message in err.
int save_lock_take(const char *store, char *err, size_t err_size);
void save_lock_drop(int fd);
// Reads the store once per path: before a process first uses its tables, and when the path
// changes. qv_start and qv_configure mark a switched path as read themselves.
void store_read_once(void);
// Applies the defaults and then the read-once step: the prologue of every table entry point.
void engine_prologue(void);

// ---- The run flag ----------------------------------------------------------------------------
// E.running is the one value handed between threads without the lock.
int running_get(void);
void running_set(int v);

// ---- Expansion -------------------------------------------------------------------------------
void record_expansion(const char *trigger, const char *text, const char *app);
void dry_log_append(const char *line);
// Renders into the calling thread's tl_buf; returns NULL for a NULL template, and with the message
// set when a nested snippet or a command failed (nothing is to be typed). A dry run runs no
// command: {shell:...} stays as written. Called without the engine lock (it reads the clipboard
// through the platform hook).
//
// What a rendering is asked for and says beyond the text: the case form to put the text in, and
// where the first {cursor} stood (later ones stay as written), as characters behind it that a
// backend types (typeable_chars).
struct render_extra {
    int case_form;      // in: case_form
    bool has_cursor;    // out
    size_t cursor_back; // out: characters typed behind the {cursor}
};
const char *render_template(const char *tmpl, int dry_run, render_extra *extra = nullptr);
void rng_reset(void);
// The whitespace a match leaves behind a trigger, and the bytes of a word: a trigger that ends
// the text must not start inside one.
inline bool is_trailing_ws(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}
inline bool is_word_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
// Index of the snippet a pass over text/app would choose, or -1. Caller holds the lock.
int watch_choose(const char *text, const char *app);
// How a pass takes the text's end. A copied text (or the hotkey's pass) ends the word itself: any
// trigger may end it, trailing whitespace passed over. Typed keys: a trigger must end them
// exactly; one that is not a word trigger fires at once (WATCH_TYPED), a word trigger only on
// the character typed after it, which the caller has left out of the text (WATCH_TYPED_WORD);
// the hotkey's pass over typed keys takes both (WATCH_TYPED_ALL).
enum watch_mode { WATCH_COPIED = 0, WATCH_TYPED = 1, WATCH_TYPED_WORD = 2, WATCH_TYPED_ALL = 3 };
struct watch_match {
    int index;     // the snippet chosen
    size_t start;  // where its trigger begins in the text
    int case_form; // case_form: how it was typed, for a snippet whose case carries over
};
// The snippet a pass over text/app in mode would choose; false when none. Caller holds the lock.
bool watch_choose_as(const char *text, const char *app, int mode, watch_match *out);
// How a trigger that matches in any letter case was typed, against how it is written (n bytes
// each; only ASCII letters differ in case between them): CASE_FORM_CAPITAL when its first letter
// was typed as a capital where the trigger has a small one, CASE_FORM_UPPER when all of at least
// two letters were typed in capitals where the trigger has a small one among them.
enum case_form { CASE_FORM_AS_WRITTEN = 0, CASE_FORM_CAPITAL = 1, CASE_FORM_UPPER = 2 };
int case_form_of(const char *typed, const char *trigger, size_t n);
// Text in the form: its first letter a capital, or all of it in capitals (any script, by the
// Unicode mappings of the C.UTF-8 locale); at most cap bytes, cut at a character boundary.
std::string case_applied(const std::string &text, int form, size_t cap);
// The rules and apps filters of one pass, taken once for the application and asked per snippet.
struct watch_filter {
    const char *whole;  // the application's name; NULL when none is named: all admitted
    char bare[128];     // the name without one final ".exe"
    const char *prefix; // the first prefix a rule for the application sets, or NULL
    size_t prefix_len;
};
// Fills f for app (may be NULL or empty); false when a rule blocks the application.
bool watch_filter_init(watch_filter *f, const char *app);
// The snippet's apps list and the application's prefix admit it.
bool watch_filter_admits(const watch_filter *f, const snippet_rec *s);
// Whether a rule blocks expansion in the application (NULL or "": none does). Caller holds the
// lock.
bool app_blocked(const char *app);
// Copies snippet index's trigger and text out of the table into trigger and tmpl (room for the
// whole fields), so that rendering and typing can run without the lock. Caller holds the lock.
void snippet_copy_out(int index, char *trigger, char *tmpl);
// Whether name names the application app as rules do: letter case ignored, whole or without one
// final ".exe" of app.
bool app_named(const char *app, const char *name);
// Index of the first rule naming the application (whole, or without a final ".exe"), or -1 (also
// for NULL or ""). Caller holds the lock.
int rule_for_app(const char *app);

// ---- Insertion: typed or pasted --------------------------------------------------------------
// How an application receives expansions. Kept beside E.rules, index for index, because the
// layout of the rule records is fixed: all zero is auto with the application's usual paste keys.
enum inject_method { INJECT_AUTO = 0, INJECT_TYPE = 1, INJECT_PASTE = 2 };
struct rule_insert {
    int32_t inject;     // inject_method
    int32_t paste_keys; // paste_keys (key_event.h); 0: Ctrl+Shift+V in a terminal, else Ctrl+V
};
// In auto, a text of at least this many characters is pasted: typing it into a terminal takes
// longer than a paste, clipboard round trips included (bench/paste_vs_type.sh: xterm, Xvfb).
#define PASTE_MIN_CHARS 300
// "auto", "type", "paste"; and back (-1 for anything else).
const char *inject_name(int inject);
int inject_parse(const char *name);
// "auto" (the application's usual keys), "ctrl+v", "ctrl+shift+v", "shift+insert"; and back.
const char *paste_keys_name(int keys);
int paste_keys_parse(const char *name);
// Reads the members "inject" and "paste_keys" of a rule object (absent: auto) into *out. 1, or 0
// with a message naming the bad value (read as auto; the other setting is still read).
int rule_insert_parse(yyjson_val *obj, rule_insert *out);
// The keys that paste in the terminal emulator named by the process name or window class (either
// may be NULL): Shift+Insert in those that bind no key to the clipboard (xterm as shipped), which
// the backend then pastes through the primary selection too; Ctrl+Shift+V in the others.
// PASTE_KEYS_DEFAULT when it is no terminal's.
int terminal_paste_keys(const char *process, const char *window_class);
// Puts rendered text where the user is, typed or pasted as the rule of app (may be NULL) says: a
// TYPE_* result of the hook used. An on-demand expansion (watched 0) is never pasted in auto: the
// clipboard given back lives only as long as the process, and a one-shot host ends right after.
// Called without the lock. A paste that put nothing in (the clipboard could not be read, the
// application did not fetch the text) is typed instead in auto; where the rule says paste it
// gives INSERT_NOT_PASTED.
int insert_rendered(const char *text, const char *app, int dry_run, int watched);
#define INSERT_NOT_PASTED (-4)
// Renders tmpl (a copy owned by the caller), types it (nothing with dry_run, E.dry_run as the
// caller read it once for the whole expansion), and records the expansion: the shared tail of an
// on-demand expansion and a watch pass. trigger and tmpl must not point into E. Returns 1,
// or -1 when typing failed; *untouched (may be NULL) then says whether nothing at all was put in
// (a paste that could not be made), so that a caller that erased the trigger can put it back.
// Called without the lock.
//
// form (may be NULL): the case form to put the text in; when caret_by_caller is set the caret is
// left behind the text for the caller, who types more there before moving it back to {cursor}
// (else it is moved here). It tells what went in: chars characters, the caret cursor_back of them
// from their end.
struct expand_form {
    int case_form;        // in: case_form
    const char *typed;    // in (replace_typed_trigger, may be NULL): the trigger as typed
    const char *tail;     // in (may be NULL): typed in the same insertion behind the text
    bool caret_by_caller; // in
    bool has_cursor;      // out: the text held a {cursor}
    size_t cursor_back;   // out
    size_t chars;         // out: characters put in
    size_t caret_back;    // out (replace_typed_trigger): characters the caret was moved back
};
int expand_and_type(const char *trigger, const char *tmpl, const char *app, int watched,
                    int dry_run, bool *untouched = nullptr, expand_form *form = nullptr);

// ---- Key input (expansion as the user types) ---------------------------------------------------
// Starts the backend's key source; 0 with a message when it cannot see keys. Caller holds the lock.
int key_input_open(void);
// The worker's loop in key input: follows the keys until the run flag drops or the source ends
// (then the flag drops and the message says why), and closes the source. In hotkey mode
// (E.mode) characters only fill the buffer; the hotkey's event, or a pass asked for with
// key_input_ask_pass, matches it.
void key_input_run(void);
// Asks the running hotkey-mode key input worker for the hotkey's pass over what was typed, and
// waits until it is done: 1 expanded, 0 nothing to do (or the worker ended), -1 typing failed.
// pressed_at (CLOCK_MONOTONIC milliseconds, 0: now) is when the hotkey was pressed: keys that
// reached the worker after it are typed behind the trigger, not part of it. Called without the
// lock, never from the worker.
int key_input_ask_pass(uint64_t pressed_at);
// Erases the trigger just typed (trigger_len bytes) and what the user typed after it (after, may be
// NULL), inserts the rendered tmpl (in form->case_form), counted as any watched expansion, types
// after again, and then moves the caret back to the text's {cursor}; in a dry run nothing is
// erased or typed. 1, 0 when the trigger could not be erased (nothing typed), -1 when erasing or
// typing failed, the text put back included. form says what went in (expand_and_type). Called
// without the lock.
int replace_typed_trigger(const char *trigger, size_t trigger_len, const char *tmpl,
                          const char *app, const char *after, int dry_run, expand_form *form);

// ---- Configuration ---------------------------------------------------------------------------
// Applies a configuration (qv_start and qv_configure); the caller holds the lock and has applied
// the defaults. 1, or 0 with a message and nothing changed.
int config_apply(const char *config);

// ---- Failed watched expansions ----------------------------------------------------------------
// One watched expansion that failed: when, the snippet's trigger as the table holds it, and the
// error text. Never the rendered text (it may hold the clipboard or a command's output) nor keys
// typed around the trigger.
struct expansion_failure {
    int64_t at; // seconds since the epoch (now_local)
    char trigger[sizeof E.snippets[0].trigger];
    char error[QV_ERROR_SIZE];
};
// The failures kept for qv_stats_json, the newest last; older ones are only counted.
constexpr int k_failures_kept = 5;
// Records a failed watched expansion of trigger with the error text as it stands now (the caller
// has just failed). Takes the lock.
void record_failure(const char *trigger);

// ---- Internal state ----------------------------------------------------------------------------
// What the engine keeps besides E; guarded by the engine lock like E.
struct engine_internal {
    int store_read;        // the store at read_path has been read
    char read_path[1024];  // the path read last
    char bad_path[1024];   // a store found unusable there, to keep aside before a save
    char bad_reason[128];  // why it was unusable
    int key_input;         // the worker follows the keys typed instead of the clipboard or hotkey
    int bad_partial;       // 1: the store was read, but not whole (bad_reason says what is missing)
    int save_lock_wait_ms; // how long a save waits for another process's; 0: the default
    rule_insert rule_ins[MAX_RULES]; // beside E.rules, index for index
    int shell_on;                    // {shell:...} runs commands (off unless configured)
    int shell_timeout_ms;            // how long a command may take; 0: the default of 2 s
    int undo_off;                    // BackSpace right after an expansion does not take it back
    snippet_opts snip_opts[MAX_SNIPPETS]; // beside E.snippets, index for index
    char picker_hotkey[128]; // watched for the host while the worker runs; "" when none is
    int picker_watched;      // it is watched now
    char picker[1024];       // the command that shows a {choice:...}'s options; "" when none
    rule_insert default_ins; // for watched expansions where no rule sets inject or paste_keys
    int64_t failed;          // watched expansions that failed since the library was loaded
    int failures_next;       // where the next failure goes in failures (a ring)
    expansion_failure failures[k_failures_kept];
};
extern engine_internal EI;

// ---- Test support ----------------------------------------------------------------------------
// Brings every piece of engine state back to what a freshly loaded library has. In the tests'
// static archive only (engine_reset.cpp).
void engine_reset_for_tests(void);
