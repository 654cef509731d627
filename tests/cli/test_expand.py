"""Rendering, expanding and matching (cli/commands_expand.cpp)."""
import json
import os
import time

from cli_case import *  # the binary, the settings and CliCase


class ExpandTest(CliCase):
    def test_render(self):
        out = self.ok("render", "on {date} at {time}: {random6} {unknown}")
        self.assertRegex(out, r"^on \d{4}-\d\d-\d\d at \d\d:\d\d:\d\d: \d{6} \{unknown\}\n$")
        self.assertEqual(self.json_out("render", "--json", "plain"), {"text": "plain"})

    def test_render_formats_nesting_and_commands(self):
        self.ok("add", ";x", "x{year}")
        self.ok("add", ";loop", "{snippet:;loop}")
        now = time.localtime()
        out = self.ok("render", "{date:%Y}|{date+1d:%d}|{snippet:;x}")
        tomorrow = time.localtime(time.time() + 86400)
        if now.tm_mday == time.localtime().tm_mday:  # not across midnight
            self.assertEqual(out, "%04d|%02d|x%04d\n" % (now.tm_year, tomorrow.tm_mday,
                                                         now.tm_year))
        self.assertIn("uses itself", self.fails(1, "render", "{snippet:;loop}"))
        self.assertEqual(self.ok("render", "{shell:echo hi}"), "{shell:echo hi}\n")
        env = dict(self.env, QUAVEL_SHELL="1")
        self.assertEqual(self.ok("render", "<{shell:echo hi}>", env=env), "<hi>\n")
        self.assertIn("exited with status 4",
                      self.fails(1, "render", "{shell:exit 4}", env=env))

    def test_expand(self):
        self.assertEqual(self.ok("expand", "--dry-run", ">>addr"), ADDR_TEXT + "\n")
        self.assertEqual(self.json_out("expand", "--json", "--backend", "inert", ">>email"),
                         {"trigger": ">>email", "text": "someone@example.com", "typed": False})
        self.assertIn("no such trigger: >>ADDR", self.fails(1, "expand", ">>ADDR"))

    def test_x11_without_display(self):
        env = dict(self.env)
        env.pop("DISPLAY", None)
        self.fails(1, "expand", "--backend", "x11", ">>addr", env=env)
        self.assertIn("WAYLAND_DISPLAY is not set",
                      self.fails(1, "expand", "--backend", "wayland", ">>addr", env=env))
        env["WAYLAND_DISPLAY"] = os.path.join(self.tmp, "no-compositor")
        self.assertIn("cannot connect to the compositor",
                      self.fails(1, "expand", "--backend", "wayland", ">>addr", env=env))
        # auto needs no desktop at all
        self.assertEqual(self.ok("expand", ">>email", env=env), "someone@example.com\n")

    def test_match_with_rules(self):
        self.assertEqual(self.json_out("match", "--json", "see >>addr"),
                         {"match": {"trigger": ">>addr", "text": ADDR_TEXT}, "reason": None})
        self.assertTrue(self.ok("match", "see >>addr").startswith(">>addr would type:\n"))
        self.ok("add", "zz", "only in editors", "--apps", "gedit, kate")
        cases = [
            ("no trigger at the end", ["match", "nothing here"], None),
            ("inside a word", ["match", "x>>addr"], None),
            ("apps filter admits", ["match", "zz", "--app", "kate"], "zz"),
            ("apps filter refuses", ["match", "zz", "--app", "firefox"], None),
        ]
        for name, argv, trigger in cases:
            with self.subTest(name):
                rc, out, _ = self.run_q(*argv, "--json")
                if trigger is None:
                    self.assertEqual((rc, json.loads(out)["match"]), (1, None))
                else:
                    self.assertEqual((rc, json.loads(out)["match"]["trigger"]), (0, trigger))

        self.ok("rule", "firefox", "--block")
        self.fails(1, "match", "see >>addr", "--app", "firefox")
        self.fails(1, "match", "see >>addr", "--app", "FireFox.exe")
        self.ok("rule", "firefox", "--allow", "--prefix", ">>e")
        self.fails(1, "match", "see >>addr", "--app", "firefox")
        self.assertEqual(self.json_out("match", "--json", ">>email", "--app", "firefox")
                         ["match"]["trigger"], ">>email")

    def test_match_types_in_the_case_the_trigger_was_typed_in(self):
        self.ok("add", ";sig", "best regards", "--case", "propagate")
        for typed, text in [("see ;sig", "best regards"), ("see ;Sig", "Best regards"),
                            ("see ;SIG", "BEST REGARDS")]:
            with self.subTest(typed):
                self.assertEqual(self.json_out("match", "--json", typed)["match"],
                                 {"trigger": ";sig", "text": text})

    def test_match_says_what_kept_a_snippet_from_firing(self):
        self.ok("add", "zz", "only in editors", "--apps", "gedit, kate")
        self.ok("rule", "keepassxc", "--block")
        self.ok("rule", "firefox", "--prefix", ">>e")
        cases = [
            (["nothing here"], "no snippet would fire",
             "no trigger ends the text at a word boundary"),
            (["x>>addr", "--app", "gedit"], "no snippet would fire in gedit",
             "no trigger ends the text at a word boundary"),
            (["see >>addr", "--app", "KeePassXC.exe"], "no snippet would fire in KeePassXC.exe",
             "the rule for KEEPASSXC blocks expansion there"),
            (["see >>addr", "--app", "firefox"], "no snippet would fire in firefox",
             "'>>addr' would fire, but the rule for FIREFOX admits only triggers starting with "
             "'>>e'"),
            (["zz", "--app", "code"], "no snippet would fire in code",
             "'zz' would fire, but its apps (gedit, kate) do not include code"),
        ]
        for argv, said, reason in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.fails(1, "match", *argv), f"quavel: {said}: {reason}")
                rc, out, _ = self.run_q("match", "--json", *argv)
                self.assertEqual((rc, json.loads(out)), (1, {"match": None, "reason": reason}))

    def test_rule_insertion_settings(self):
        self.ok("rule", "xterm", "--block", "--prefix", ";")
        self.ok("rule", "xterm", "--inject", "paste")
        self.ok("rule", "XTerm", "--paste-keys", "shift+insert")
        rule = {"process": "XTERM", "allow": False, "prefix": ";", "inject": "paste",
                "paste_keys": "shift+insert"}
        self.assertEqual(self.json_out("rules", "--json"), {"rules": [rule]},
                         "each option changes only what it names")
        self.assertEqual(self.ok("rules").splitlines()[1].split(),
                         ["XTERM", "no", ";", "paste", "shift+insert"])
        with open(self.store) as f:
            self.assertEqual(json.load(f)["rules"], [dict(rule, allow=0)])
        self.ok("rule", "xterm", "--inject", "auto", "--paste-keys", "auto")
        self.assertEqual(self.json_out("rules", "--json")["rules"],
                         [{"process": "XTERM", "allow": False, "prefix": ";"}])
        for bad in (["--inject", "typed"], ["--paste-keys", "ctrl+c"]):
            self.fails(2, "rule", "xterm", *bad)
        self.fails(2, "rule", "xterm", "--remove", "--inject", "type")

    def test_insertion_settings_load_without_a_warning(self):
        # Every setting a rule can hold is one the next load takes whole: no warning on later
        # commands, no copy kept aside by later saves.
        self.ok("rule", "code", "--inject", "paste")
        self.ok("rule", "remmina", "--inject", "type", "--paste-keys", "shift+insert")
        for argv in (["rules"], ["add", ":k", "v"], ["add", ":k2", "v"], ["list"]):
            rc, _, err = self.run_q(*argv)
            self.assertEqual((rc, err), (0, ""), argv)
        self.assertEqual([f for f in os.listdir(os.path.dirname(self.store)) if ".bad" in f], [])

    def test_rule_merges_and_lists(self):
        self.assertEqual(self.json_out("rules", "--json"), {"rules": []})
        self.ok("rule", "firefox", "--prefix", ">>")
        self.ok("rule", "FIREFOX", "--block")
        self.ok("rule", "kate", "--allow")
        self.assertEqual(self.json_out("rules", "--json"),
                         {"rules": [{"process": "FIREFOX", "allow": False, "prefix": ">>"},
                                    {"process": "KATE", "allow": True, "prefix": ""}]})
        table = self.ok("rules").splitlines()
        self.assertEqual(table[0].split(), ["PROCESS", "EXPANDS", "PREFIX", "INJECT", "PASTE", "KEYS"])
        self.assertEqual(table[1].split(), ["FIREFOX", "no", ">>", "auto", "auto"])
        self.ok("rule", "firefox", "--prefix", "")
        self.assertEqual(self.json_out("rules", "--json")["rules"][0]["prefix"], "")
        self.assertIn("prefix too long", self.fails(2, "rule", "x", "--prefix", "p" * 32))
        self.ok("rule", "FireFox", "--remove")
        self.assertEqual(self.json_out("rules", "--json"),
                         {"rules": [{"process": "KATE", "allow": True, "prefix": ""}]})
        self.assertEqual(self.json_out("match", "--json", "see >>addr", "--app", "firefox")
                         ["match"]["trigger"], ">>addr")
        self.assertIn("no such rule: firefox", self.fails(1, "rule", "firefox", "--remove"))

    def test_stats_without_a_worker(self):
        stats = self.json_out("stats", "--json")
        self.assertEqual(stats, {"expanded": 0, "today": 0, "last_trigger": None,
                                 "last_app": None, "running": False, "snippets": 3,
                                 "failed": 0, "failures": []})
        self.assertIn("snippets:      3", self.ok("stats"))
