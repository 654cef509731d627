// The configuration document of qv_start and qv_configure.
#include <string.h>
#include <yyjson.h>

#include "core/engine.h"
#include "core/platform_calls.h"

int config_apply(const char *config) {
    if (!config || !config[0]) return 1;
    yyjson_doc *doc;
    yyjson_val *root =
        jparse_root(config, 0, &doc, "config json parse failed", "config must be a JSON object");
    if (!root) return 0;
    // A path cut to the field would name another file: refused before anything changes.
    const char *store = jstr(root, "store");
    if (store && strlen(store) >= sizeof E.store_path) {
        qv_set_err_internal("store path too long (%zu bytes, at most %zu)", strlen(store),
                            sizeof E.store_path - 1);
        yyjson_doc_free(doc);
        return 0;
    }
    // So would a command cut to its field be another command.
    const char *picker = jstr(root, "picker");
    if (picker && strlen(picker) >= sizeof EI.picker) {
        qv_set_err_internal("picker command too long (%zu bytes, at most %zu)", strlen(picker),
                            sizeof EI.picker - 1);
        yyjson_doc_free(doc);
        return 0;
    }
    // How expansions reach applications that no rule says it for.
    yyjson_val *inject = jget(root, "inject");
    yyjson_val *keys_v = jget(root, "paste_keys");
    int inject_v = inject ? inject_parse(yyjson_get_str(inject)) : INJECT_AUTO;
    int paste_keys_v = keys_v ? paste_keys_parse(yyjson_get_str(keys_v)) : PASTE_KEYS_DEFAULT;
    if (inject_v < 0 || paste_keys_v < 0) {
        qv_set_err_internal(inject_v < 0 ? "config: inject must be \"type\", \"paste\" or \"auto\""
                                         : "config: paste_keys must be \"ctrl+v\", "
                                           "\"ctrl+shift+v\", \"shift+insert\" or \"auto\"");
        yyjson_doc_free(doc);
        return 0;
    }
    // The backend comes first: when it cannot be had, nothing else changes either.
    const char *backend = jstr(root, "backend");
    if (backend) {
        char err[QV_ERROR_SIZE];
        if (!pf_select_backend(backend, err, sizeof err)) {
            yyjson_doc_free(doc);
            qv_set_err_internal("%s", err);
            return 0;
        }
    }
    const char *mode = jstr(root, "mode");
    if (mode) E.mode = strcmp(mode, "hotkey") == 0 ? MODE_HOTKEY : MODE_CLIPBOARD;
    yyjson_val *keys = jget(root, "key_input");
    if (yyjson_is_bool(keys)) EI.key_input = yyjson_get_bool(keys) ? 1 : 0;
    const char *hotkey = jstr(root, "hotkey");
    if (hotkey) FIELD_SET(E.hotkey, hotkey);
    const char *picker_keys = jstr(root, "picker_hotkey");
    if (picker_keys) FIELD_SET(EI.picker_hotkey, picker_keys);
    if (picker) FIELD_SET(EI.picker, picker);
    if (inject) EI.default_ins.inject = inject_v;
    if (keys_v) EI.default_ins.paste_keys = paste_keys_v;
    yyjson_val *poll = jget(root, "poll_ms");
    if (yyjson_is_num(poll)) {
        // Integers keep their low 32 bits; any other number counts as 0.
        if (yyjson_is_uint(poll))
            E.poll_ms = (int32_t)(uint32_t)yyjson_get_uint(poll);
        else if (yyjson_is_sint(poll))
            E.poll_ms = (int32_t)(uint32_t)(uint64_t)yyjson_get_sint(poll);
        else
            E.poll_ms = 0;
    }
    if (E.poll_ms < 20) E.poll_ms = 20;
    yyjson_val *dry = jget(root, "dry_run");
    if (yyjson_is_bool(dry)) E.dry_run = yyjson_get_bool(dry) ? 1 : 0;
    yyjson_val *shell = jget(root, "shell");
    if (yyjson_is_bool(shell)) EI.shell_on = yyjson_get_bool(shell) ? 1 : 0;
    yyjson_val *shell_ms = jget(root, "shell_timeout_ms");
    if (yyjson_is_uint(shell_ms) && yyjson_get_uint(shell_ms) <= 600000)
        EI.shell_timeout_ms = (int)yyjson_get_uint(shell_ms);
    yyjson_val *undo = jget(root, "undo");
    if (yyjson_is_bool(undo)) EI.undo_off = yyjson_get_bool(undo) ? 0 : 1;
    if (store && store[0] && strcmp(store, E.store_path) != 0) {
        FIELD_SET(E.store_path, store);
        store_read_now();
    }
    yyjson_doc_free(doc);
    return 1;
}
