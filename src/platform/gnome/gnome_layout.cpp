// The user's keyboard layout. GNOME keeps the input sources in its settings
// (org.gnome.desktop.input-sources): the most recently used one is the current one, and the
// compositor's keymap is that source's layout with the settings' XKB options. Without the schema
// or any XKB source, GNOME's own default (the US layout) applies.
#include <gio/gio.h>

#include <string>

#include "platform/gnome/gnome_module_hooks.h"
#include "platform/xkb_levels.h"

namespace {

xkb_levels g_layout;

// The first source of type "xkb" in key (an a(ss) array) as its layout and variant.
bool first_xkb_source(GSettings *s, const char *key, std::string *layout, std::string *variant) {
    GVariant *v = g_settings_get_value(s, key);
    GVariantIter it;
    g_variant_iter_init(&it, v);
    const char *type, *id;
    bool found = false;
    while (!found && g_variant_iter_next(&it, "(&s&s)", &type, &id)) {
        if (std::string(type) != "xkb") continue;
        std::string source = id;
        size_t plus = source.find('+');
        *layout = source.substr(0, plus);
        *variant = plus == std::string::npos ? "" : source.substr(plus + 1);
        found = true;
    }
    g_variant_unref(v);
    return found;
}

} // namespace

bool gnome_layout_load(std::string *why) {
    std::string layout = "us", variant, options;
    const char *schema_id = "org.gnome.desktop.input-sources";
    GSettingsSchemaSource *src = g_settings_schema_source_get_default();
    GSettingsSchema *schema = src ? g_settings_schema_source_lookup(src, schema_id, TRUE) : nullptr;
    if (schema) {
        GSettings *s = g_settings_new(schema_id);
        if (!first_xkb_source(s, "mru-sources", &layout, &variant))
            first_xkb_source(s, "sources", &layout, &variant);
        gchar **opts = g_settings_get_strv(s, "xkb-options");
        for (gchar **o = opts; o && *o; o++) {
            if (!options.empty()) options += ',';
            options += *o;
        }
        g_strfreev(opts);
        g_object_unref(s);
        g_settings_schema_unref(schema);
    }
    return g_layout.load(layout, variant, options, why);
}

const xkb_levels &gnome_layout(void) {
    return g_layout;
}
