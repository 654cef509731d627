/* A host that plugs in hooks of its own: it defines type_text_utf8, get_clipboard_text_utf8,
 * foreground_process_name and hotkey_pressed_now in its program, links the shared library, and
 * sees its definitions called by an on-demand expansion, a watch pass and the worker in clipboard
 * and hotkey mode, with the backend left as it is (inert, which latches no hotkey presses). */
#include <pthread.h>
#include <quavel.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

/* What the host's hooks answer and what they were asked; the worker calls them on its thread. */
static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static char g_clipboard[256];
static char g_last_typed[256];
static char g_last_hotkey[128];
static atomic_int g_typed, g_clipboard_reads, g_process_reads, g_hotkey_polls, g_hotkey_down;

int type_text_utf8(const char *text, int dry_run) {
    (void)dry_run;
    pthread_mutex_lock(&g_mu);
    snprintf(g_last_typed, sizeof g_last_typed, "%s", text);
    pthread_mutex_unlock(&g_mu);
    atomic_fetch_add(&g_typed, 1);
    return 0;
}

char *get_clipboard_text_utf8(char *dest, int capacity) {
    atomic_fetch_add(&g_clipboard_reads, 1);
    pthread_mutex_lock(&g_mu);
    snprintf(dest, (size_t)capacity, "%s", g_clipboard);
    pthread_mutex_unlock(&g_mu);
    return dest;
}

char *foreground_process_name(char *dest, int capacity) {
    atomic_fetch_add(&g_process_reads, 1);
    snprintf(dest, (size_t)capacity, "host-editor");
    return dest;
}

int hotkey_pressed_now(const char *hotkey) {
    pthread_mutex_lock(&g_mu);
    snprintf(g_last_hotkey, sizeof g_last_hotkey, "%s", hotkey);
    pthread_mutex_unlock(&g_mu);
    atomic_fetch_add(&g_hotkey_polls, 1);
    return atomic_load(&g_hotkey_down);
}

static void set_clipboard(const char *text) {
    pthread_mutex_lock(&g_mu);
    snprintf(g_clipboard, sizeof g_clipboard, "%s", text);
    pthread_mutex_unlock(&g_mu);
}

static int last_typed_is(const char *text) {
    pthread_mutex_lock(&g_mu);
    int same = strcmp(g_last_typed, text) == 0;
    pthread_mutex_unlock(&g_mu);
    return same;
}

/* Waits (at most 20 s, for a loaded machine) until *counter reaches at least want. */
static int wait_for(atomic_int *counter, int want) {
    for (int i = 0; i < 4000; i++) {
        if (atomic_load(counter) >= want) return 1;
        struct timespec ts = {0, 5 * 1000000L};
        nanosleep(&ts, NULL);
    }
    return 0;
}

static const char *const k_addr = "123 Example Street\nAuckland 1010\nNew Zealand";

int main(void) {
    char dir[] = "/tmp/quavel-host-hooks-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 2;

    /* On demand: the template's {clipboard} and the typing are the host's. */
    CHECK(qv_snippet_add("{\"trigger\":\";clip\",\"text\":\"<{clipboard}>\"}") == 1);
    set_clipboard("pasted");
    int reads = atomic_load(&g_clipboard_reads);
    CHECK(qv_expand(";clip") == 1);
    CHECK(atomic_load(&g_clipboard_reads) > reads);
    CHECK(atomic_load(&g_typed) == 1);
    CHECK(last_typed_is("<pasted>"));

    /* A watch pass a host asks for: clipboard, application and typing all the host's. */
    set_clipboard("write to >>addr");
    int processes = atomic_load(&g_process_reads);
    CHECK(qv_watch_pass() == 1);
    CHECK(atomic_load(&g_process_reads) > processes);
    CHECK(atomic_load(&g_typed) == 2);
    CHECK(last_typed_is(k_addr));
    CHECK(strcmp(qv_last_expanded(), k_addr) == 0);

    /* The worker in clipboard mode: the text there at the start is taken as it is, a new copy
     * fires. */
    set_clipboard("nothing to expand");
    CHECK(qv_start("{\"poll_ms\":20}") == 1);
    reads = atomic_load(&g_clipboard_reads);
    CHECK(wait_for(&g_clipboard_reads, reads + 2));
    set_clipboard("again >>addr");
    CHECK(wait_for(&g_typed, 3));
    qv_stop();
    CHECK(atomic_load(&g_typed) == 3);

    /* The worker in hotkey mode asks the host's hook, with the configured hotkey, and a press
     * fires once however many polls it is held for. */
    set_clipboard("hotkey >>addr");
    CHECK(qv_start("{\"mode\":\"hotkey\",\"hotkey\":\"ctrl+alt+h\",\"poll_ms\":20}") == 1);
    int polls = atomic_load(&g_hotkey_polls);
    CHECK(wait_for(&g_hotkey_polls, polls + 3));
    CHECK(atomic_load(&g_typed) == 3); /* not pressed: nothing */
    pthread_mutex_lock(&g_mu);
    CHECK(strcmp(g_last_hotkey, "ctrl+alt+h") == 0);
    pthread_mutex_unlock(&g_mu);
    for (int press = 1; press <= 2; press++) {
        atomic_store(&g_hotkey_down, 1);
        CHECK(wait_for(&g_typed, 3 + press));
        polls = atomic_load(&g_hotkey_polls);
        CHECK(wait_for(&g_hotkey_polls, polls + 5)); /* held down */
        CHECK(atomic_load(&g_typed) == 3 + press);
        atomic_store(&g_hotkey_down, 0);
        polls = atomic_load(&g_hotkey_polls);
        CHECK(wait_for(&g_hotkey_polls, polls + 2)); /* let go */
    }
    qv_stop();
    CHECK(atomic_load(&g_typed) == 5);

    unlink("snippets.json");
    if (chdir("/") == 0) rmdir(dir);
    if (failures)
        fprintf(stderr, "%d checks failed\n", failures);
    else
        printf("host hooks: all checks passed\n");
    return failures ? 1 : 0;
}
