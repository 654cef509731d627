// A scriptable platform table for tests: they set what the hooks report and read back what was
// typed. Installed with td_install(); internal to the library (not exported).
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/platform_ops.h"

struct td_script {
    bool clipboard_present = false; // false: the clipboard hook returns NULL
    std::string clipboard;
    bool process_present = false; // false: the process hook returns NULL
    std::string process;
    int type_result = 0;        // returned by the typing hook
    std::string type_failing;   // typing exactly this text returns TYPE_FAILED (when not empty)
    bool hotkey_down = false;   // returned by the hotkey hook; a press when it becomes true
    int hotkey_taps = 0;        // presses latched for the next hotkey_presses call
    std::string hotkey_refusal; // when not empty, hotkey_watch fails with it
    int paste_result = 0;       // returned by the paste hook
    int needs_remap = 0;        // returned by typing_needs_remap
    bool class_present = false; // false: the window class hook returns NULL
    std::string window_class;
    bool fail_launch = false; // thread_launch returns 0
    bool fixed_clock = false; // now_local/now_millis report the values below
    time_t epoch = 0;
    struct tm local {};
    uint64_t millis = 0;
    int type_delay_ms = 0;             // the typing hook sleeps this long (a slow typist)
    uint64_t clipboard_generation = 0; // reported to pollers; 0: cannot tell
    bool clipboard_unanswered = false; // the clipboard hook returns NULL: its owner did not answer
    bool keys_available = true;        // keys_open succeeds
    int erase_result = 0;              // returned by the erasing hook
    bool display_lost = false;         // display_lost reports the display gone
    std::string stop_warning;          // what worker_stopped has the user told
    int picker_taps = 0;               // picker hotkey presses for the next presses call
    std::string picker_refusal;        // when not empty, picker_hotkey_watch fails with it
};

struct td_counts {
    int clipboard_reads = 0;
    int process_reads = 0;
    int hotkey_polls = 0;
    int hotkey_watches = 0; // successful hotkey_watch calls
    int hotkey_unwatches = 0;
    int sleeps = 0;
    int idles = 0; // calls of the worker's idle step
    int now_local_calls = 0;
    int now_millis_calls = 0;
    int worker_stops = 0;
    int typing_done = 0;        // on-demand typings told to give back what they borrowed
    std::string picker_watched; // the picker hotkey watched now ("" when none is)
};

// One call of the typing hook (text), of the erasing hook (erased BackSpaces, text empty), of the
// edit-key hook or of
// the holding hook (hold 1 or -1 for off, text empty), in the order they were made.
struct td_typed {
    std::string text;
    int dry_run;
    int erased = 0;
    int hold = 0;
    int paste_keys = 0; // 0: typed or erased; a paste_keys value: pasted with those keys
    int edit_key = 0;   // an edit_key pressed presses times (text empty)
    int presses = 0;
};

const platform_ops *td_ops(void);
void td_install(void);           // installs the double with a fresh script
void td_set(const td_script &s); // replaces the script (thread-safe)
td_script td_get(void);
void td_set_clipboard(const char *text); // NULL: no clipboard text
void td_set_process(const char *name);   // NULL: no foreground process
void td_set_type_result(int r);
void td_set_hotkey(bool down);
void td_tap_hotkey(int times); // presses reported by the next hotkey_presses call
void td_tap_picker_hotkey(int times);
std::vector<td_typed> td_typed_texts(void);
td_counts td_get_counts(void);
void td_clear_log(void); // forgets what was typed and the counts

// Key input: events queued here are what keys_next reports, in order.
void td_key_chars(const char *utf8); // one character event per character
void td_key_backspace(void);
void td_key_reset(int cause);
void td_key_hotkey(void); // the watched hotkey, as the key source reports it
void td_keys_lose(void);  // once the queue is empty, keys_next reports the source gone
// While on, keys_next reports none of the queued keys: a burst is queued whole, then let go.
void td_keys_hold_back(bool on);
bool td_keys_open_now(void);
// The queue is empty and the worker waits for the next event: every queued event was handled.
bool td_keys_idle(void);
