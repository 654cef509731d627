// quavel-ibus: an IBus input method engine that expands triggers as they are typed, on desktops
// whose compositor shows an ordinary client no one else's keys (GNOME, KDE Plasma) but routes
// them through IBus. It is a host of the library: it reads the user's store, rules and settings
// with qv_configure, follows what is typed with the key meaning shared by every key source, and on
// a trigger erases it (forwarded BackSpaces) and commits the snippet that qv_typed_expand renders
// through this program's own typing hook, so statistics and dry runs are the worker's. Keys it does
// not consume go on unchanged. What is typed lives only in key memory and is wiped; nothing is
// logged.
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <ibus.h>

#include "cli/engine_presence.h"
#include "cli/failure.h"
#include "cli/store_location.h"
#include "cli/store_watch.h"
#include "core/typed_buffer.h"
#include "platform/key_meaning.h"
#include "quavel.h"
#include "util/key_memory.h"

namespace {

// A key that arrived while an expansion was pending, kept to be passed on behind it.
struct held_key {
    guint keyval, keycode, state;
};

// What the engine keeps between keys: the typed text and the held keys (key memory), and the
// expansion waiting for its BackSpaces to be applied.
struct engine_state {
    typed_buffer *typed = nullptr;
    key_queue<held_key> held{1u << 16};
    std::string pending;              // the snippet to commit once the erasing has been applied
    IBusEngine *pending_to = nullptr; // set while an expansion is pending
    bool announce = false; // --register: "focus" on standard output when an application has it
    bool told_surrounding = false; // the focused application has told the text around the caret
    xkb_context *ctx = nullptr;
    xkb_compose_table *compose_table = nullptr;
    xkb_compose_state *compose = nullptr;
    std::unique_ptr<quavel_cli::store_watch> store; // saves by the command or an editor
    // Held while this engine is the selected input source: `quavel start` then says the keys
    // are followed, and that nothing else need watch them.
    std::unique_ptr<quavel_cli::engine_presence> presence;
};
engine_state g;

} // namespace

// Forwarded BackSpaces and a commit reach the application on two paths (the compositor's keyboard
// and its text input) whose order is not kept: committed at once, the snippet could be erased
// from its end instead (seen under load with GNOME Shell 43 and on KWin 6.3). The commit waits
// this long after the BackSpaces; keys typed meanwhile are held and follow it.
constexpr guint k_commit_after_ms = 40;
// Where the application tells the engine the text around the caret (GTK does, foot does not), the
// commit goes as soon as that text shows the BackSpaces applied, however long they took (longer
// than the fixed wait on a loaded machine), and after this long at most: an application that
// tells it shows them soon, so the limit costs only where one stops telling, and a loaded machine
// took longer than 300 ms (the snippet then lost its end to the late BackSpaces).
constexpr guint k_commit_at_most_ms = 1000;

namespace {

gboolean commit_pending(gpointer);

// What the engine does with a key press: passes it on unchanged, takes it (it completed a
// trigger, or belongs to a Compose sequence the engine composes), or takes it and commits text
// in its place (the character a Compose sequence made).
enum class key_action { pass, take, text };

// Where the library's typing hook puts an expansion: while the held keys are gone through, the
// text they make is committed in one piece with it, and an expansion that needs no BackSpace is
// added to that text; else it waits for its BackSpaces (pending).
struct typing_target {
    IBusEngine *engine = nullptr;
    std::string *uncommitted = nullptr; // the held keys' text; null outside them
    bool erased = false;                // BackSpaces were forwarded for this expansion
};
typing_target g_typing;

// The expansion whose BackSpaces are on their way to an application that tells the text around
// the caret: the characters they remove, and that text as it was with them still at its end
// (typed text both, wiped once done).
struct erase_watch {
    bool on = false;
    std::string gone, before;
    bool seen = false; // before holds the text with them in place
    guint timer = 0;
    // Or, after a commit, its text: the keys held behind it wait until the application shows it
    // before the caret, since a second commit the compositor gets before it has handed the first
    // on can replace it (seen with GNOME Shell 43 under load).
    std::string shown;
};
erase_watch g_watch;

void wipe_string(std::string *s) {
    key_memory_wipe(s->data(), s->size());
    s->clear();
}

void watch_end() {
    wipe_string(&g_watch.gone);
    wipe_string(&g_watch.before);
    wipe_string(&g_watch.shown);
    g_watch = erase_watch{};
}

bool ends_with(const char *s, size_t len, const std::string &tail) {
    return len >= tail.size() && memcmp(s + len - tail.size(), tail.data(), tail.size()) == 0;
}

// True once the text around the caret shows the BackSpaces applied: the text told once they
// were all there, without them. (Typing at the end of a line, as one mostly does; elsewhere the
// commit waits for its time.)
bool watch_sees_erased(IBusText *text) {
    const char *s = text ? ibus_text_get_text(text) : nullptr;
    if (!s) return false;
    size_t len = strlen(s);
    if (!g_watch.seen) {
        if (ends_with(s, len, g_watch.gone)) {
            g_watch.before.assign(s, len);
            g_watch.seen = true;
        }
        return false;
    }
    size_t keep = g_watch.before.size() - g_watch.gone.size();
    return len == keep && memcmp(s, g_watch.before.data(), keep) == 0;
}

// True once the text before the caret ends with the commit watched for.
bool watch_sees_shown(IBusText *text, guint caret) {
    const char *s = text ? ibus_text_get_text(text) : nullptr;
    if (!s) return false;
    size_t chars = (size_t)g_utf8_strlen(s, -1);
    const char *at = g_utf8_offset_to_pointer(s, caret < chars ? (glong)caret : (glong)chars);
    return ends_with(s, (size_t)(at - s), g_watch.shown);
}

} // namespace

// The library types an expansion through this hook (a host's own definition of the platform
// function): the text is committed to the focused application in one call, once the trigger's
// erasing has been applied.
extern "C" int type_text_utf8(const char *text, int dry_run) {
    if (!text || (!dry_run && !g_typing.engine)) return TYPE_FAILED;
    if (dry_run) return TYPE_SKIPPED;
    if (g_typing.uncommitted && !g_typing.erased) {
        *g_typing.uncommitted += text;
        return 1;
    }
    g.pending = text;
    g.pending_to = g_typing.engine;
    g_object_ref(g.pending_to);
    g_watch.timer = g_timeout_add(g_watch.on ? k_commit_at_most_ms : k_commit_after_ms,
                                  commit_pending, nullptr);
    return 1;
}

namespace {

const key_meaning_calls k_calls = KEY_MEANING_LINKED_CALLS;

void commit(IBusEngine *engine, std::string *text) {
    if (text->empty()) return;
    ibus_engine_commit_text(engine, ibus_text_new_from_string(text->c_str()));
    key_memory_wipe(text->data(), text->size());
    text->clear();
}

// Erases count characters before the caret with forwarded BackSpaces: they work in every
// application tried on GNOME and KDE, in order with the commit, where delete-surrounding is
// ignored by terminals (foot) and on KWin although they announce it.
void erase(IBusEngine *engine, size_t count) {
    for (size_t i = 0; i < count; i++) {
        ibus_engine_forward_key_event(engine, IBUS_KEY_BackSpace, 14, 0);
        ibus_engine_forward_key_event(engine, IBUS_KEY_BackSpace, 14, IBUS_RELEASE_MASK);
    }
    // An empty, hidden preedit ends the input method's update: KWin 6.3 passes the keys it
    // forwards on only then.
    if (count) ibus_engine_update_preedit_text(engine, ibus_text_new_from_string(""), 0, FALSE);
}

// Drops up to count characters from the end of text; how many it dropped.
size_t drop_chars(std::string *text, size_t count) {
    size_t dropped = 0;
    while (dropped < count && !text->empty()) {
        size_t at = text->size() - 1;
        while (at > 0 && ((unsigned char)(*text)[at] & 0xc0) == 0x80)
            at--;
        key_memory_wipe(text->data() + at, text->size() - at);
        text->resize(at);
        dropped++;
    }
    return dropped;
}

// Steps back n characters from end, no further than start.
const char *back_chars(const char *start, const char *end, size_t n) {
    for (size_t i = 0; i < n && end > start; i++) {
        do
            end--;
        while (end > start && ((unsigned char)*end & 0xc0) == 0x80);
    }
    return end;
}

// Watches the text around the caret for the count BackSpaces just forwarded: they remove the
// characters of the trigger the application has, which stand before the dropped ones (still
// uncommitted when it fired) and the one that completed it (never sent).
void watch_erasing(IBusEngine *engine, size_t count, size_t dropped) {
    watch_end();
    const char *t = g.typed->text;
    const char *last = back_chars(t, t + strlen(t), dropped + 1);
    const char *from = back_chars(t, last, count);
    g_watch.on = true;
    g_watch.gone.assign(from, (size_t)(last - from));
    // Only an application that tells that text is watched: some announce it and never tell it
    // (foot), and would wait the longest each time.
    IBusText *text = nullptr;
    guint caret = 0, anchor = 0;
    ibus_engine_get_surrounding_text(engine, &text, &caret, &anchor);
    watch_sees_erased(text);
    if (!g_watch.seen && !g.told_surrounding) watch_end();
}

// The trigger that the typed text now ends in, expanded: erased, then the snippet committed.
// True when the key that completed it is taken: it has not reached the application, so one
// character fewer is erased and the snippet takes its place. Characters of the trigger still in
// uncommitted (the held keys' text) are dropped from it instead of erased.
bool expand_typed(IBusEngine *engine, const char *app, std::string *uncommitted) {
    // Matched as the library's key worker matches typed keys (a word trigger on the character
    // that ends the word, the case typed carried over): typed is what the match covers, the
    // trigger and the character that ended the word, whose last key is the one taken.
    int typed = 0;
    if (qv_typed_find(g.typed->text, app, &typed) < 0) return false;
    size_t count = (size_t)typed - 1;
    bool dry = E.dry_run;
    g_typing = typing_target{engine, uncommitted, false};
    if (!dry) {
        if (uncommitted) {
            count -= drop_chars(uncommitted, count);
            // The rest lies in the application: what is still to go there goes first.
            if (count) commit(engine, uncommitted);
        }
        erase(engine, count);
        g_typing.erased = count > 0;
        if (count && (engine->client_capabilities & IBUS_CAP_SURROUNDING_TEXT))
            watch_erasing(engine, count, typed - 1 - count);
    }
    if (qv_typed_expand(g.typed->text, app) != 1) {
        fprintf(stderr, "quavel-ibus: expanding failed: %s\n", qv_last_error());
        // Nothing was typed (a rendering failed): what was erased, and the key taken, go back in
        // the way the snippet would have gone.
        if (!dry) {
            const char *t = g.typed->text;
            const char *end = t + strlen(t);
            std::string back(back_chars(t, end, (size_t)typed), end);
            type_text_utf8(back.c_str(), 0);
            key_memory_wipe(back.data(), back.size());
        }
    }
    g_typing = typing_target{};
    typed_clear(g.typed);
    return !dry;
}

bool composing() {
    return g.compose && xkb_compose_state_get_status(g.compose) == XKB_COMPOSE_COMPOSING;
}

// What a key press does to the typed text, and to the key. The engine composes Compose and dead
// key sequences itself (as the layout engine it replaces did): the application never sees their
// keys, so that the BackSpaces of a trigger ending in a composed character meet no half-finished
// sequence there. The composed character goes into *text.
key_action follow_key(IBusEngine *engine, guint keyval, guint state, std::string *text,
                      std::string *uncommitted) {
    if (state & IBUS_RELEASE_MASK) return key_action::pass;
    if (key_is_modifier(keyval)) return key_action::pass;
    bool chord = state & (IBUS_CONTROL_MASK | IBUS_MOD1_MASK | IBUS_SUPER_MASK | IBUS_META_MASK);
    bool in_sequence = composing();
    key_event e{};
    key_action act = key_action::pass;
    if (key_meaning_of(&k_calls, g.compose, keyval, chord, &e)) {
        if (e.kind == KEY_EVENT_CHAR) {
            char app[256] = "";
            if (!foreground_process_name(app, sizeof app)) app[0] = '\0';
            // Nothing typed into a blocked application is kept, not even until it loses the
            // focus.
            if (qv_app_blocked(app)) {
                typed_clear(g.typed);
            } else {
                typed_append(g.typed, e.text);
                if (expand_typed(engine, app, uncommitted)) act = key_action::take;
            }
            if (act == key_action::pass && in_sequence) {
                *text = e.text;
                act = key_action::text;
            }
        } else if (e.kind == KEY_EVENT_BACKSPACE) {
            typed_backspace(g.typed);
        } else {
            typed_clear(g.typed);
        }
    } else if (in_sequence || composing()) {
        // Begun, continued or given up (BackSpace, a key that ends no sequence): nothing typed.
        act = key_action::take;
    }
    key_memory_wipe(&e, sizeof e);
    return act;
}

gboolean on_key(IBusEngine *engine, guint keyval, guint keycode, guint state) {
    // Modifiers go on at once, even behind an expansion: they type nothing, and the keys held
    // come with them applied already, while the compositor may change the layout group only
    // when they reach it (GNOME Shell 48).
    if (key_is_modifier(keyval)) return FALSE;
    if (g.pending_to) {
        // Behind an expansion that is still to be committed: held, then passed on after it.
        if (!g.held.push(held_key{keyval, keycode, state})) return FALSE;
        return TRUE;
    }
    std::string text;
    key_action act = follow_key(engine, keyval, state, &text, nullptr);
    if (act == key_action::text) commit(engine, &text);
    return act != key_action::pass; // every other key goes on to the application unchanged
}

// Keys whose press was forwarded from the held ones, so that their release follows (an
// application repeats a key it never hears released).
struct forwarded_presses {
    guint keycodes[16] = {};
    size_t count = 0;
    bool take(guint keycode) {
        for (size_t i = 0; i < count; i++)
            if (keycodes[i] == keycode) {
                keycodes[i] = keycodes[--count];
                return true;
            }
        return false;
    }
    void add(guint keycode) {
        if (count < sizeof keycodes / sizeof keycodes[0]) keycodes[count++] = keycode;
    }
};
forwarded_presses g_forwarded;

// Commits the pending snippet with the characters held meanwhile behind it, in one commit (two
// commits before the application hears the end of them may keep only the last); other held keys
// are forwarded in their place (modifiers are never held). A held key that completes another
// trigger makes that one pending in turn (or, with all its characters still uncommitted, joins the
// commit), and the rest wait for it, as they wait behind a forwarded key. After a commit the engine
// goes on holding for as long again, so that keys typed right behind it cannot overtake it.
gboolean commit_pending(gpointer) {
    watch_end();
    IBusEngine *engine = g.pending_to;
    std::string text;
    text.swap(g.pending);
    g.pending_to = nullptr; // the held keys go through the usual path
    bool committed = !text.empty();
    held_key k{};
    bool forwarded = false;
    while (!g.pending_to && !forwarded && g.held.take(&k)) {
        if (k.state & IBUS_RELEASE_MASK) {
            if (g_forwarded.take(k.keycode))
                ibus_engine_forward_key_event(engine, k.keyval, k.keycode, k.state);
            key_memory_wipe(&k, sizeof k);
            continue;
        }
        std::string ch;
        key_action act = follow_key(engine, k.keyval, k.state, &ch, &text);
        if (act == key_action::text) {
            text += ch;
            key_memory_wipe(ch.data(), ch.size());
            committed = true;
        } else if (act == key_action::pass) {
            uint32_t cp = ibus_keyval_to_unicode(k.keyval);
            bool chord = k.state & (IBUS_CONTROL_MASK | IBUS_MOD1_MASK | IBUS_SUPER_MASK);
            if (cp >= 0x20 && cp != 0x7f && !chord) {
                char c[8];
                utf8_encode(cp, c);
                text += c;
                key_memory_wipe(c, sizeof c);
            } else {
                commit(engine, &text);
                ibus_engine_forward_key_event(engine, k.keyval, k.keycode, k.state);
                g_forwarded.add(k.keycode);
                // The forwarded key reaches the application later than a commit made now
                // would, and a second commit before the compositor has delivered the first
                // can replace it: the keys behind it wait for another turn.
                forwarded = true;
            }
            committed = true;
        }
        key_memory_wipe(&k, sizeof k);
    }
    // Its last line: an application may tell only the line around the caret.
    std::string shown;
    if (!text.empty() && g.told_surrounding &&
        (engine->client_capabilities & IBUS_CAP_SURROUNDING_TEXT))
        shown = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    commit(engine, &text);
    if (!g.pending_to && committed) {
        g.pending_to = engine;
        g_object_ref(engine);
        if (!shown.empty()) {
            g_watch.on = true;
            g_watch.shown.swap(shown);
            g_watch.timer = g_timeout_add(k_commit_at_most_ms, commit_pending, nullptr);
        } else {
            g_timeout_add(k_commit_after_ms, commit_pending, nullptr);
        }
    }
    wipe_string(&shown);
    g_object_unref(engine);
    return G_SOURCE_REMOVE;
}

// The store as the command and editors save it: read again once it has changed, as the worker
// does, so that new snippets and rules apply without restarting the input method.
constexpr guint k_store_check_ms = 250;

gboolean check_store(gpointer) {
    if (g.store->changed()) {
        if (!qv_store_reload()) fprintf(stderr, "quavel-ibus: %s\n", qv_last_error());
        if (g.announce) {
            printf("store\n");
            fflush(stdout);
        }
    }
    return G_SOURCE_CONTINUE;
}

void forget(IBusEngine *) {
    typed_clear(g.typed);
    if (g.compose) xkb_compose_state_reset(g.compose);
}

// The application's text around the caret, told after each change once asked for (focus in).
void on_surrounding(IBusEngine *engine, IBusText *text, guint caret, guint anchor) {
    auto *base = IBUS_ENGINE_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(engine)));
    base->set_surrounding_text(engine, text, caret, anchor);
    const char *told = text ? ibus_text_get_text(text) : nullptr;
    if (told && told[0]) g.told_surrounding = true;
    if (g_watch.on && g.pending_to == engine &&
        (g_watch.shown.empty() ? watch_sees_erased(text) : watch_sees_shown(text, caret))) {
        g_source_remove(g_watch.timer);
        commit_pending(nullptr);
    }
}

void on_focus_in(IBusEngine *engine) {
    forget(engine);
    g.told_surrounding = false;
    // Asking for it makes the application tell it from now on.
    IBusText *text = nullptr;
    guint caret = 0, anchor = 0;
    ibus_engine_get_surrounding_text(engine, &text, &caret, &anchor);
    if (g.announce) {
        printf("focus\n");
        fflush(stdout);
    }
}

struct QuavelEngine {
    IBusEngine parent;
};
struct QuavelEngineClass {
    IBusEngineClass parent;
};

GType quavel_engine_get_type();
G_DEFINE_TYPE(QuavelEngine, quavel_engine, IBUS_TYPE_ENGINE)

void quavel_engine_init(QuavelEngine *) {}

void quavel_engine_class_init(QuavelEngineClass *klass) {
    IBusEngineClass *e = IBUS_ENGINE_CLASS(klass);
    e->process_key_event = on_key;
    e->focus_in = on_focus_in;
    e->focus_out = forget;
    e->reset = forget;
    e->set_surrounding_text = on_surrounding;
    e->disable = forget;
}

IBusComponent *component() {
    IBusComponent *c = ibus_component_new("org.freedesktop.IBus.Quavel", "quavel snippets",
                                          QV_VERSION, "MIT", "quavel", "", "", "quavel");
    // The layout stays the one the desktop set ("default"): the engine changes no key.
    ibus_component_add_engine(c, ibus_engine_desc_new("quavel", "quavel",
                                                      "Expand snippets as you type", "", "MIT",
                                                      "quavel", "", "default"));
    return c;
}

void on_global_engine(IBusBus *, const gchar *name, gpointer) {
    if (name && strcmp(name, "quavel") == 0) {
        std::string why;
        if (!g.presence->hold(&why)) fprintf(stderr, "quavel-ibus: %s\n", why.c_str());
    } else {
        g.presence->release();
    }
}

void on_engine_now(GObject *bus, GAsyncResult *res, gpointer) {
    GError *err = nullptr;
    IBusEngineDesc *now = ibus_bus_get_global_engine_async_finish(IBUS_BUS(bus), res, &err);
    g_clear_error(&err); // none selected yet
    if (!now) return;
    on_global_engine(IBUS_BUS(bus), ibus_engine_desc_get_name(now), nullptr);
    g_object_unref(now);
}

void say_ready() {
    printf("ready\n");
    fflush(stdout);
}

void on_selected(GObject *bus, GAsyncResult *res, gpointer) {
    GError *err = nullptr;
    if (!ibus_bus_set_global_engine_async_finish(IBUS_BUS(bus), res, &err)) {
        fprintf(stderr, "quavel-ibus: ibus-daemon would not select the engine: %s\n",
                err ? err->message : "no reason given");
        g_clear_error(&err);
        ibus_quit();
        return;
    }
    on_global_engine(IBUS_BUS(bus), "quavel", nullptr);
    say_ready();
}

int usage() {
    fprintf(stderr,
            "usage: quavel-ibus [--ibus | --register] [--store FILE]\n"
            "  --ibus      run as the installed engine (started by ibus-daemon)\n"
            "  --register  register the engine with the running ibus-daemon and select it;\n"
            "              \"ready\" then \"focus\" at each focus are said on standard output\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    setlocale(LC_ALL, "");
    bool registered = false, select = false;
    // The desktop's backend names the focused application for the rules; without one (no
    // extension, no desktop) every application counts as unnamed.
    const char *desktop = getenv("XDG_CURRENT_DESKTOP");
    std::string backend = desktop && strstr(desktop, "GNOME") ? "gnome"
                          : desktop && strstr(desktop, "KDE") ? "kde"
                                                              : "inert";
    std::string store_arg;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--ibus") == 0)
            registered = true;
        else if (strcmp(argv[i], "--register") == 0)
            select = g.announce = true;
        else if (strcmp(argv[i], "--store") == 0 && i + 1 < argc)
            store_arg = argv[++i];
        else
            return usage();
    }
    // The store the command uses without --store (ibus-daemon starts the engine without one).
    std::string store;
    try {
        store = quavel_cli::resolve_store_path(store_arg);
    } catch (const quavel_cli::failure &f) {
        fprintf(stderr, "quavel-ibus: %s\n", f.what());
        return 1;
    }
    std::string config = "{\"store\":\"";
    for (char c : store) {
        if (c == '"' || c == '\\') config += '\\';
        config += c;
    }
    config += "\",";
    std::string with_backend = config + "\"backend\":\"" + backend + "\"}";
    config += "\"backend\":\"inert\"}";
    g.typed = static_cast<typed_buffer *>(key_memory_alloc(sizeof(typed_buffer)));
    if (!g.typed) {
        fprintf(stderr, "quavel-ibus: no memory for the typed text\n");
        return 1;
    }
    if (qv_configure(with_backend.c_str()) != 1 && qv_configure(config.c_str()) != 1) {
        fprintf(stderr, "quavel-ibus: %s\n", qv_last_error());
        return 1;
    }
    g.store = std::make_unique<quavel_cli::store_watch>(store);
    g.ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const char *locale = setlocale(LC_CTYPE, nullptr);
    if (g.ctx)
        g.compose_table = xkb_compose_table_new_from_locale(g.ctx, locale ? locale : "C",
                                                            XKB_COMPOSE_COMPILE_NO_FLAGS);
    if (g.compose_table)
        g.compose = xkb_compose_state_new(g.compose_table, XKB_COMPOSE_STATE_NO_FLAGS);

    ibus_init();
    IBusBus *bus = ibus_bus_new();
    if (!ibus_bus_is_connected(bus)) {
        fprintf(stderr, "quavel-ibus: ibus-daemon is not running\n");
        return 1;
    }
    g_signal_connect(bus, "disconnected", G_CALLBACK(ibus_quit), nullptr);
    g.presence = std::make_unique<quavel_cli::engine_presence>(store);
    ibus_bus_set_watch_ibus_signal(bus, TRUE);
    g_signal_connect(bus, "global-engine-changed", G_CALLBACK(on_global_engine), nullptr);
    // Asked without waiting: the synchronous call warns on standard error when none is selected.
    ibus_bus_get_global_engine_async(bus, -1, nullptr, on_engine_now, nullptr);
    IBusFactory *factory = ibus_factory_new(ibus_bus_get_connection(bus));
    ibus_factory_add_engine(factory, "quavel", quavel_engine_get_type());
    if (registered) {
        ibus_bus_request_name(bus, "org.freedesktop.IBus.Quavel", 0);
    } else {
        IBusComponent *c = component();
        ibus_bus_register_component(bus, c);
        g_object_unref(c);
        // Selecting makes the daemon ask this program's factory for an engine: the answer comes
        // from the main loop, so the call must not wait in front of it.
        if (select)
            ibus_bus_set_global_engine_async(bus, "quavel", -1, nullptr, on_selected, nullptr);
        else
            say_ready();
    }
    g_timeout_add(k_store_check_ms, check_store, nullptr);
    ibus_main();
    if (g.compose) xkb_compose_state_unref(g.compose);
    if (g.compose_table) xkb_compose_table_unref(g.compose_table);
    if (g.ctx) xkb_context_unref(g.ctx);
    typed_clear(g.typed);
    key_memory_free(g.typed, sizeof(typed_buffer));
    return 0;
}
