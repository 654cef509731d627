"""Import and export (cli/commands_transfer.cpp), with real snippet collections written by other
people."""
import json
import os

from cli_case import *  # the binary, the settings and CliCase


class TransferTest(CliCase):
    def test_export_then_import_round_trip(self):
        self.ok("add", "q", 'quote " back \\ tab \t done')
        exported = os.path.join(self.tmp, "out", "backup.json")
        os.makedirs(os.path.dirname(exported))
        self.ok("export", exported)
        with open(exported) as f:
            doc = json.load(f)
        self.assertEqual(doc, self.json_out("list", "--json"))
        self.assertEqual(json.loads(self.ok("export")), doc)
        self.assertEqual(json.loads(self.ok("export", "-")), doc)
        # Nothing but the file itself is left behind in its directory.
        self.assertEqual(os.listdir(os.path.dirname(exported)), ["backup.json"])

        other = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.tmp, "other"))
        self.ok("rm", ">>addr", env=other)
        counts = self.json_out("import", "--json", exported, env=other)
        self.assertEqual(counts, {"added": 2, "replaced": 2, "rules_added": 0,
                                  "rules_replaced": 0, "imported": True, "warnings": []})
        self.assertEqual(self.json_out("list", "--json", env=other)["snippets"],
                         doc["snippets"][1:3] + [doc["snippets"][0], doc["snippets"][3]])

    def test_import_forms_and_counts(self):
        array = json.dumps([{"trigger": ">>addr", "text": "new"}, {"trigger": "n1"},
                            {"trigger": "n2", "text": "two"}])
        self.assertEqual(self.ok("import", "-", stdin=array), "added 2, replaced 1\n")
        self.assertEqual(self.json_out("show", "--json", ">>addr")["text"], "new")
        document = json.dumps({"snippets": [{"trigger": "n3", "text": "three"}]})
        none = {"rules_added": 0, "rules_replaced": 0, "imported": True, "warnings": []}
        self.assertEqual(self.json_out("import", "--json", "-", stdin=document),
                         {"added": 1, "replaced": 0, **none})
        self.assertEqual(self.json_out("import", "--json", "-", stdin="[]"),
                         {"added": 0, "replaced": 0, **none})

    def test_import_warns_of_what_it_does_not_keep(self):
        entries = [
            {"trigger": ":sig", "text": "first", "colour": True, "propagate_case": False},
            {"trigger": ":x", "text": "x", "label": "L"},
            {"trigger": ":sig", "text": "last", "colour": True},
            {"trigger": ":ok", "text": "fine"},
        ]
        expected = [
            "unknown member 'colour' in snippets 1 (':sig') and 3 (':sig'): ignored",
            "unknown member 'propagate_case' in snippet 1 (':sig'): ignored",
            "unknown member 'label' in snippet 2 (':x'): ignored",
            "the last of 2 entries for ':sig' wins (snippets 1 and 3)",
        ]
        doc = json.dumps(entries)
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        rc, out, err = self.run_q("import", "--strict", "-", stdin=doc)
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err.splitlines(), [f"quavel: standard input: {line}" for line in expected]
                         + ["quavel: standard input: 4 problems with --strict; "
                            "nothing was imported"])
        self.assertEqual(self.store_bytes(), before)

        rc, out, err = self.run_q("import", "-", stdin=doc)
        # :sig is new: its second entry in the file replaces nothing of the store.
        self.assertEqual((rc, out), (0, "added 3, replaced 0\n"))
        self.assertEqual(err.splitlines(),
                         [f"quavel: warning: standard input: {line}" for line in expected])
        self.assertEqual(self.json_out("show", "--json", ":sig")["text"], "last")
        self.assertEqual(self.json_out("import", "--json", "-", stdin=doc)["warnings"], expected)
        # A clean file passes --strict.
        self.assertEqual(self.json_out("import", "--strict", "--json", "-",
                                       stdin=json.dumps(entries[3:])),
                         {"added": 0, "replaced": 1, "rules_added": 0, "rules_replaced": 0,
                          "imported": True, "warnings": []})

    def test_import_refuses_fields_that_are_not_text(self):
        # Imported, they would become an empty text or folder, or an apps filter of every
        # application: the entry is refused by name and nothing is imported.
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        for field, value, kind in [("text", 123, "a number"), ("folder", None, "null"),
                                   ("apps", ["firefox"], "an array")]:
            doc = json.dumps([{"trigger": ":ok", "text": "fine"},
                              {"trigger": ":x", "text": "t", field: value}])
            self.assertEqual(self.fails(1, "import", "-", stdin=doc),
                             f"quavel: standard input: snippet 2 (':x'): {field} is {kind}, "
                             "not text")
            self.assertEqual(self.store_bytes(), before)

    def test_import_warnings_are_bounded(self):
        doc = json.dumps([{"trigger": f"t{i}", "text": "t", f"m{i}": 1} for i in range(30)])
        rc, _, err = self.run_q("import", "-", stdin=doc)
        lines = err.splitlines()
        self.assertEqual((rc, len(lines)), (0, 21), err)
        self.assertEqual(lines[-1], "quavel: warning: standard input: 10 more warnings")
        many = json.dumps([{"trigger": f"t{i}", "text": "t", "colour": 1} for i in range(30)])
        self.assertEqual(self.json_out("import", "--json", "-", stdin=many)["warnings"],
                         ["unknown member 'colour' in snippets 1 ('t0'), 2 ('t1'), 3 ('t2'), "
                          "4 ('t3'), 5 ('t4') and 25 more: ignored"])

    def test_import_refuses_the_whole_file_for_one_bad_entry(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        cases = [
            ([{"trigger": "ok"}, {"text": "no trigger"}], "snippet 2: snippet missing 'trigger'"),
            ([{"trigger": "ok"}, 7], "snippet 2: snippet must be a JSON object"),
            ([{"trigger": "t" * 256}], "trigger too long"),
            # What add refuses is not cut or collapsed by an import either.
            ([{"trigger": "a\u0000b"}, {"trigger": "a"}],
             "snippet 1 ('a'): trigger holds a NUL byte"),
            ([{"trigger": "n", "text": "x\u0000y"}], "snippet 1 ('n'): text holds a NUL byte"),
            ([{"trigger": "f", "folder": "f" * 128}], "folder too long (max 127 bytes)"),
            ([{"trigger": "a", "apps": "a" * 512}], "apps too long (max 511 bytes)"),
            ({"rules": 5}, "\"rules\" is a number, not an array of rules"),
            ({"rules": [{"process": "x", "allow": "no"}]},
             "rule 1 ('x'): allow is 'no', not true, false, 0 or 1"),
            ({"other": []}, "expected a JSON array"),
            ("text", "expected a JSON array"),
        ]
        for doc, message in cases:
            with self.subTest(message=message):
                self.assertIn(message, self.fails(1, "import", "-", stdin=json.dumps(doc)))
                self.assertEqual(self.store_bytes(), before)

    def test_import_refuses_commands_unless_allowed(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        doc = json.dumps([{"trigger": "ok", "text": "fine"},
                          {"trigger": ";br", "text": "on {shell:git branch --show-current}"}])
        self.assertIn("snippet 2 (';br'): runs a command ({shell:...}); import it with "
                      "--allow-shell", self.fails(1, "import", "-", stdin=doc))
        self.assertEqual(self.store_bytes(), before)
        self.ok("import", "--allow-shell", "-", stdin=doc)
        self.assertEqual(self.ok("show", ";br").count("{shell:git branch"), 1)

    def test_import_names_every_invalid_entry_in_one_run(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        entries = [{"trigger": ":a", "text": "fine"}, {"text": "no trigger"},
                   {"trigger": ":c", "text": 3}, {"trigger": ":d", "text": "fine"},
                   {"trigger": ":e", "folder": "f" * 128}]
        for check in ([], ["--check"]):
            with self.subTest(check=check):
                rc, out, err = self.run_q("import", *check, "-", stdin=json.dumps(entries))
                self.assertEqual((rc, out), (1, ""))
                self.assertEqual(err.splitlines(), [
                    "quavel: standard input: snippet 2: snippet missing 'trigger'",
                    "quavel: standard input: snippet 3 (':c'): text is a number, not text",
                    "quavel: standard input: snippet 5 (':e'): folder too long (max 127 bytes)",
                    "quavel: standard input: 3 invalid entries; nothing was imported"])
                self.assertEqual(self.store_bytes(), before)
        # A syntax error is placed by line and column (characters), as an editor shows them.
        broken = '[\n  {"trigger": ":a", "text": "\u00e9\u00e9"},\n  {"trigger": "\u00e9",}\n]'
        self.assertEqual(self.fails(1, "import", "-", stdin=broken),
                         "quavel: standard input:3:18: not valid JSON: trailing comma is not "
                         "allowed")

    def test_import_check_and_entries_without_text(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        doc = json.dumps([{"trigger": ":n"}, {"trigger": "keep", "text": "new"}])
        rc, out, err = self.run_q("import", "--check", "-", stdin=doc)
        self.assertEqual((rc, out), (0, "would add 1, replace 1 (--check: nothing imported)\n"))
        self.assertEqual(err, "quavel: warning: standard input: no text in snippet 1 (':n'): "
                              "imported empty\n")
        self.assertEqual(self.json_out("import", "--check", "--json", "-", stdin=doc),
                         {"added": 1, "replaced": 1, "rules_added": 0, "rules_replaced": 0,
                          "imported": False,
                          "warnings": ["no text in snippet 1 (':n'): imported empty"]})
        self.assertEqual(self.store_bytes(), before)
        self.assertEqual(self.run_q("import", "--check", "--strict", "-", stdin=doc)[0], 1)

    def test_export_all_is_a_backup_that_restores_the_rules(self):
        self.ok("add", ":k", "v")
        self.ok("rule", "keepassxc", "--block")
        self.ok("rule", "code", "--inject", "paste", "--paste-keys", "shift+insert")
        backup = os.path.join(self.tmp, "backup.json")
        self.ok("export", "--all", backup)
        with open(backup) as f:
            doc = json.load(f)
        self.assertEqual(doc, json.loads(self.store_bytes()), "the whole store")
        self.assertIn("refusing to export onto the store in use",
                      self.fails(1, "export", "--all", self.store))
        rules = self.json_out("rules", "--json")

        other = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.tmp, "other"))
        self.ok("rule", "code", "--allow", env=other)
        self.ok("rule", "vim", "--inject", "type", env=other)
        rc, out, err = self.run_q("import", "--snippets-only", backup, env=other)
        self.assertEqual((rc, out), (0, "added 1, replaced 3\n"), err)
        self.assertIn("2 rules of the document not imported (--snippets-only)", err)
        self.assertEqual(len(self.json_out("rules", "--json", env=other)["rules"]), 2)
        self.assertEqual(self.ok("import", backup, env=other),
                         "added 0, replaced 4; rules: added 1, replaced 1\n")
        self.assertEqual(self.json_out("rules", "--json", env=other)["rules"],
                         [rules["rules"][1], {"process": "VIM", "allow": True, "prefix": "",
                                              "inject": "type"}, rules["rules"][0]])
        # A rules-only document restores the rules alone.
        rules_only = json.dumps({"rules": [{"process": "gedit", "allow": 0}]})
        self.assertEqual(self.ok("import", "-", stdin=rules_only, env=other),
                         "added 0, replaced 0; rules: added 1, replaced 0\n")

    def test_import_that_does_not_fit_changes_nothing(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        many = json.dumps([{"trigger": f"t{i}"} for i in range(4100)])
        self.assertIn("do not fit", self.fails(1, "import", "-", stdin=many))
        self.assertEqual(self.store_bytes(), before)


CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared",
                      "corpus", "snippets")


class CorpusTest(CliCase):
    """Real snippet collections written by other people: non-ASCII, wide characters, inner
    spaces, duplicate triggers, more entries than the table holds."""

    def setUp(self):
        super().setUp()
        if not os.path.isdir(CORPUS):
            self.skipTest(f"snippet corpus not found at {CORPUS} (only in the team's workspace)")

    def load(self, name):
        with open(os.path.join(CORPUS, name), encoding="utf-8") as f:
            return json.load(f)

    def test_collections_import_list_and_export(self):
        for name in ("kaomoji.json", "actually-all-emojis.json", "foreign-greetings.json",
                     "markdown-shortcuts.json", "python-utils.json", "common-phrases.json"):
            with self.subTest(name):
                entries = self.load(name)
                env = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.tmp, name))
                last = {}
                for e in entries:
                    last[e["trigger"]] = e  # a later duplicate replaces the earlier one
                new = [t for t in last if t not in SEED_TRIGGERS]
                counts = self.json_out("import", "--json", os.path.join(CORPUS, name), env=env)
                duplicated = sum(1 for t in last
                                 if sum(e["trigger"] == t for e in entries) > 1)
                self.assertEqual(len(counts.pop("warnings")), duplicated)
                # A trigger given twice in the file counts once: only what the store had is
                # replaced.
                self.assertEqual(counts, {"added": len(new), "replaced": len(last) - len(new),
                                          "rules_added": 0, "rules_replaced": 0,
                                          "imported": True})
                exported = self.json_out("export", env=env)["snippets"]
                self.assertEqual({s["trigger"]: s for s in exported[3:]},
                                 {t: last[t] for t in new})
                for line in self.run_tty("list", columns=72, env=env).splitlines():
                    self.assertLessEqual(columns(line), 72, line)

    def test_trigger_with_inner_spaces_matches(self):
        self.ok("import", os.path.join(CORPUS, "kaomoji.json"))
        self.assertEqual(self.json_out("match", "--json", "feeling ;kao joy 00")["match"]
                         ["trigger"], ";kao joy 00")

    def test_a_collection_larger_than_the_table_is_refused_whole(self):
        self.assertGreater(len(self.load("lean-symbols.json")), 4096)
        self.assertIn("do not fit",
                      self.fails(1, "import", os.path.join(CORPUS, "lean-symbols.json")))
        self.assertFalse(os.path.exists(self.store))
