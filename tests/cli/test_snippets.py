"""The snippet commands (cli/commands_snippets.cpp): list, folders, show, add, edit, mv-folder, rm."""
import json
import os
import shlex
import shutil
import signal

from cli_case import *  # the binary, the settings and CliCase


class SnippetCommandsTest(CliCase):
    def test_add_show_edit_rm(self):
        self.ok("add", ":sig", "Best,\nAda", "--folder", "Mail", "--apps", "thunderbird")
        obj = self.json_out("show", "--json", ":sig")
        self.assertEqual(obj, {"trigger": ":sig", "text": "Best,\nAda", "folder": "Mail",
                               "apps": "thunderbird"})
        self.assertEqual(self.triggers(), SEED_TRIGGERS + [":sig"])
        self.assertIn("Best,\nAda", self.ok("show", ":sig"))

        # edit changes only what it names
        self.ok("edit", ":sig", "--folder", "Work")
        self.assertEqual(self.json_out("show", "--json", ":sig"),
                         dict(obj, folder="Work"))
        self.ok("edit", ":sig", "--rename", ":sign", "--text", "Cheers")
        self.assertEqual(self.json_out("show", "--json", ":sign"),
                         {"trigger": ":sign", "text": "Cheers", "folder": "Work",
                          "apps": "thunderbird"})
        self.fails(1, "show", ":sig")

        self.ok("rm", ":sign", ">>email")
        self.assertEqual(self.triggers(), [">>addr", ">>signoff"])

    def test_snippet_options(self):
        self.ok("add", ";sig", "Best", "--case", "propagate")
        self.ok("add", "btw", "by the way", "--word")
        self.assertEqual(self.json_out("show", "--json", ";sig"),
                         {"trigger": ";sig", "text": "Best", "folder": "", "apps": "*",
                          "case": "propagate"})
        self.assertIn("case:    propagate", self.ok("show", ";sig"))
        self.assertIn("word:    yes", self.ok("show", "btw"))
        listed = {s["trigger"]: s for s in self.json_out("list", "--json")["snippets"]}
        self.assertEqual(listed["btw"].get("word"), True)
        self.assertNotIn("case", listed["btw"])
        self.assertNotIn("word", listed[">>addr"])  # defaults stay out of the documents
        # edit keeps the options it is not told to change, and changes those it is
        self.ok("edit", ";sig", "--text", "Best regards")
        self.assertEqual(self.json_out("show", "--json", ";sig")["case"], "propagate")
        self.ok("edit", ";sig", "--case", "exact", "--word")
        self.assertEqual(self.json_out("show", "--json", ";sig"),
                         {"trigger": ";sig", "text": "Best regards", "folder": "", "apps": "*",
                          "word": True})
        self.ok("edit", ";sig", "--no-word", "--case", "propagate")
        self.assertNotIn("word", self.json_out("show", "--json", ";sig"))
        self.assertIn("not in {exact,propagate}", self.fails(2, "add", "x", "y", "--case", "up"))
        self.fails(2, "add", "x", "y", "--word", "--no-word")
        # The store with options loads without a warning and saves back byte for byte; export
        # and import carry them.
        before = self.store_bytes()
        code, _, err = self.run_q("edit", ">>addr", "--folder", "Home")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.store_bytes(), before)
        exported = self.ok("export")
        self.ok("rm", ";sig", "btw")
        code, _, err = self.run_q("import", "-", stdin=exported)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.store_bytes(), before)

    def test_text_sources(self):
        path = self.write("body.txt", "from a file\nsecond line\n")
        cases = [
            ("argument", ["add", "a1", "as given\n"], None, "as given\n"),
            ("file, final newline dropped", ["add", "a2", "--file", path], None,
             "from a file\nsecond line"),
            ("standard input", ["add", "a3"], "piped\r\n", "piped"),
            ("--file -", ["add", "a4", "--file", "-"], "dash\n", "dash"),
            ("edit --file", ["edit", "a1", "--file", path], None, "from a file\nsecond line"),
        ]
        for name, argv, stdin, text in cases:
            with self.subTest(name):
                self.ok(*argv, stdin=stdin)
                self.assertEqual(self.json_out("show", "--json", argv[1])["text"], text)

    def test_an_empty_text_from_a_pipe_or_file_is_refused(self):
        empty = self.write("empty.txt", "")
        newline = self.write("newline.txt", "\n")
        refused = [
            (["add", ":x"], None, "the text from standard input is empty"),
            (["add", ":x"], "\n", "the text from standard input is empty"),
            (["add", ":x", "--file", empty], None, f"the text from {empty} is empty"),
            (["add", ":x", "--file", "-"], "", "the text from standard input is empty"),
            (["edit", ">>addr", "--file", newline], None, f"the text from {newline} is empty"),
        ]
        for argv, stdin, message in refused:
            with self.subTest(argv=argv, stdin=stdin):
                self.assertEqual(self.fails(1, *argv, stdin=stdin),
                                 f"quavel: {message}; give --allow-empty to save an empty text")
                self.assertFalse(os.path.exists(self.store))
        # Asked for, or given on the command line, an empty text is what the user means.
        self.ok("add", ":e1", "--allow-empty")
        self.ok("add", ":e2", "--file", empty, "--allow-empty")
        self.ok("add", ":e3", "")
        self.ok("edit", ">>addr", "--file", empty, "--allow-empty")
        for trigger in (":e1", ":e2", ":e3", ">>addr"):
            self.assertEqual(self.json_out("show", "--json", trigger)["text"], "")

    def test_list_table_and_filters(self):
        self.ok("add", "long", "x" * 500 + "\nsecond", "--folder", "F")
        out = self.run_tty("list", columns=60)
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["TRIGGER", "FOLDER", "APPS", "TEXT"])
        self.assertEqual(len(lines), 5)
        for line in lines:
            self.assertLessEqual(len(line), 60, line)
        self.assertTrue(any(line.startswith("long") and line.endswith("\u2026")
                            for line in lines))
        # A text's first line only, control characters made visible.
        self.assertNotIn("Auckland", out)
        # Piped, nothing is cut, whatever COLUMNS says.
        self.ok("add", "t" * 40, "a trigger wider than a column on a terminal")
        piped = self.ok("list", env=dict(self.env, COLUMNS="60")).splitlines()
        self.assertTrue(piped[-1].startswith("t" * 40 + "  "), piped[-1])
        self.assertTrue(any(line.startswith("long ") and line.endswith("x" * 500 + " \u2026")
                            for line in piped), piped)

        # --plain: tab-separated whole values, escaped so that every record stays on its line.
        self.ok("add", "a\tb", "back\\slash\nnext")
        plain = self.ok("list", "--plain").splitlines()
        self.assertEqual(plain[0], ">>addr\tHome\t*\t" + ADDR_TEXT.replace("\n", "\\n"))
        self.assertEqual(plain[3], "long\tF\t*\t" + "x" * 500 + "\\nsecond")
        self.assertEqual(plain[5], "a\\tb\t\t*\tback\\\\slash\\nnext")
        self.assertEqual(self.ok("list", "--plain", "--folder", "none"), "")

        folder = self.json_out("list", "--json", "--folder", "Work")
        self.assertEqual([s["trigger"] for s in folder["snippets"]], [">>email", ">>signoff"])
        self.assertEqual(self.json_out("list", "--json", "--folder", "none"), {"snippets": []})
        self.assertEqual(self.ok("list", "--folder", "none"), "")

    def test_search_in_triggers_folders_and_texts_in_any_case(self):
        self.ok("add", ";sig", "Best regards,\nÉva Łukasik", "--folder", "Mail")
        self.ok("add", ":tel", "+64 9 555 0100", "--folder", "Numbers", "--apps", "signal")
        cases = [  # searched, triggers found (in list order)
            (";SIG", [";sig"]),              # the trigger
            ("mail", [">>email", ";sig"]),   # a trigger and a folder
            ("éVA ł", [";sig"]),             # the text, letter case ignored beyond ASCII
            ("auckland 1010", [">>addr"]),   # a later line of the text
            ("signal", []),                  # the apps list is not searched
        ]
        for text, found in cases:
            with self.subTest(text=text):
                got = [sn["trigger"] for sn in self.json_out("search", text, "--json")["snippets"]]
                self.assertEqual(got, found)
        table = self.ok("search", "Regards")
        self.assertEqual(table.splitlines()[0].split(), ["TRIGGER", "FOLDER", "APPS", "TEXT"])
        self.assertIn(";sig", table)
        self.assertNotIn(">>addr", table)
        self.assertEqual(self.ok("search", "555", "--plain"), ":tel\tNumbers\tsignal\t+64 9 555 0100\n")
        rc, out, err = self.run_q("search", "nowhere")
        self.assertEqual((rc, out, err), (0, "", "quavel: no snippets contain nowhere\n"))
        self.fails(2, "search")

    def test_edit_in_the_editor(self):
        self.ok("add", ":sig", "Best,\nAda", "--folder", "Mail", "--apps", "thunderbird")
        seen = os.path.join(self.tmp, "seen")
        # The editor records what it was given and how private it was, then does as told.
        editor = self.write("editor.sh", f"""#!/bin/sh
f="$1"
stat -c '%a' "$(dirname "$f")" "$f" > {seen}
cat "$f" >> {seen}
echo "$f" >> {seen}
case "$ACTION" in
  change) sed -i 's/Ada/Ada Lovelace/' "$f" ;;
  fail) sed -i 's/Ada/lost/' "$f"; exit 3 ;;
  empty) : > "$f" ;;
  race) "$QUAVEL" edit :sig --text "by another"; sed -i 's/Ada/mine/' "$f" ;;
esac
""")
        os.chmod(editor, 0o755)

        def edit(action, status=0, **env_vars):
            env = dict(self.env, ACTION=action, QUAVEL=QUAVEL, **env_vars)
            env.setdefault("EDITOR", editor)
            return self.run_q("edit", ":sig", env=env)[0:3:2] if status else self.ok(
                "edit", ":sig", env=env)

        before = self.store_bytes()
        self.assertEqual(edit("none"), "")  # unchanged: nothing saved
        self.assertEqual(self.store_bytes(), before)
        with open(seen) as f:
            modes = f.read().splitlines()
        self.assertEqual(modes[:4], ["700", "600", "Best,", "Ada"])
        self.assertFalse(os.path.exists(os.path.dirname(modes[4])))  # removed afterwards

        for action, message in (("fail", "the editor failed"), ("empty", "the text is empty")):
            with self.subTest(action=action):
                rc, err = edit(action, status=1)
                self.assertEqual(rc, 1)
                self.assertIn(message, err)
                self.assertEqual(self.store_bytes(), before)
        # Changed by another command while in the editor: that change stays, this one is kept
        # in the file named.
        rc, err = edit("race", status=1)
        self.assertIn("changed by another command", err)
        kept = err.rsplit(" ", 1)[1].strip()
        with open(kept) as f:
            self.assertEqual(f.read(), "Best,\nmine\n")
        shutil.rmtree(os.path.dirname(kept))
        self.assertEqual(self.json_out("show", ":sig", "--json")["text"], "by another")
        self.ok("edit", ":sig", "--text", "Best,\nAda")

        # VISUAL before EDITOR, and the command line is run through the shell, as git does.
        edit("change", VISUAL=f"sh {shlex.quote(editor)}", EDITOR="false")
        self.assertEqual(self.json_out("show", ":sig", "--json"),
                         {"trigger": ":sig", "text": "Best,\nAda Lovelace", "folder": "Mail",
                          "apps": "thunderbird"})
        rc, out, err = self.run_q("edit", ":nope", env=dict(self.env, EDITOR=editor))
        self.assertEqual(rc, 1)
        self.assertIn("no such trigger", err)

    def test_pick_through_the_configured_picker(self):
        self.ok("add", ";sig", "Best,\nAda", "--folder", "Mail")
        cases = [  # picker command line, exit status, stdout or message
            ("grep -F '>>email'", 0, "someone@example.com\n"),
            ("cat > /dev/null; exit 1", 1, "nothing chosen"),      # cancelled
            ("head -c0", 1, "nothing chosen"),                    # chose nothing
            ("echo not-a-line", 1, "not in the list"),
            ("exec /nonexistent/picker", 1, "could not be run"),
        ]
        for command, status, expected in cases:
            with self.subTest(command=command):
                self.ok("config", "set", "picker", command)
                rc, out, err = self.run_q("pick", "--print")
                self.assertEqual(rc, status, err)
                self.assertIn(expected, out if status == 0 else err)
        # Snippet text never reaches a command line: a trigger full of shell syntax is a line of
        # input like any other.
        pwned = os.path.join(self.tmp, "pwned")
        self.ok("add", f"$(touch {pwned})", "x")
        self.ok("config", "set", "picker", "grep -F 'touch'")
        self.assertEqual(self.ok("pick", "--print"), "x\n")
        self.assertFalse(os.path.exists(pwned))
        # {shell:...} runs only once the configuration allows it, as in an expansion.
        self.ok("import", "--allow-shell", "-", stdin='[{"trigger": ";sh", "text": "a{shell:echo hi}b"}]')
        self.ok("config", "set", "picker", "grep -F ';sh'")
        self.assertEqual(self.ok("pick", "--print"), "a{shell:echo hi}b\n")
        self.ok("config", "set", "shell", "true")
        self.assertEqual(self.ok("pick", "--print"), "ahib\n")
        self.ok("config", "unset", "picker")
        env = {k: v for k, v in self.env.items() if k != "PATH"}
        env["PATH"] = self.tmp
        rc, _, err = self.run_q("pick", "--print", env=env)
        self.assertEqual(rc, 1)
        self.assertIn("quavel config set picker", err)

    def test_long_folders_and_apps_give_way_to_the_text(self):
        # One long folder or apps value must not squeeze every text to a few characters.
        self.ok("add", ":w", "the text that should stay readable on an 80-column line",
                "--folder", "A folder name of thirty-two chr", "--apps",
                "thunderbird, evolution, geary, kmail")
        lines = self.run_tty("list", columns=80).splitlines()
        text_at = lines[0].index("TEXT")
        self.assertLessEqual(text_at, 80 - 80 // 3, lines[0])
        for line in lines:
            self.assertLessEqual(len(line), 80, line)
        row = next(line for line in lines if line.startswith(":w "))
        self.assertTrue(row[text_at:].startswith("the text that should stay"), row)

    def test_narrow_terminal_keeps_triggers_apart(self):
        for i in range(3):
            self.ok("add", f";kao joy 0{i}", f"kaomoji number {i} " * 5, "--folder", "Kaomoji",
                    "--apps", "firefox, thunderbird")
        lines = self.run_tty("list", columns=40).splitlines()
        for line in lines:
            self.assertLessEqual(columns(line), 40, line)
        shown = [line.split("  ")[0] for line in lines[4:]]
        self.assertEqual(shown, [";kao joy 00", ";kao joy 01", ";kao joy 02"])
        # A common start longer than the column would take: cut after what tells them apart.
        self.ok("add", "z" * 45 + "1", "one")
        self.ok("add", "z" * 45 + "2", "two")
        cells = [line.split(" ")[0] for line in self.run_tty("list", columns=40).splitlines()]
        self.assertIn("z" * 45 + "1", cells)
        self.assertIn("z" * 45 + "2", cells)

    def test_folders_and_renaming_one(self):
        self.assertEqual(self.json_out("folders", "--json"),
                         {"folders": [{"name": "Home", "count": 1}, {"name": "Work", "count": 2}]})
        self.ok("add", "loose", "no folder")
        table = self.ok("folders").splitlines()
        self.assertEqual([line.split("  ")[0] for line in table],
                         ["FOLDER", "(no folder)", "Home", "Work"])
        self.ok("mv-folder", "Work", "Office")
        self.assertEqual([(s["trigger"], s["folder"]) for s in
                          self.json_out("list", "--json")["snippets"]],
                         [(">>addr", "Home"), (">>email", "Office"), (">>signoff", "Office"),
                          ("loose", "")])
        # Into an existing folder: merged; the texts stay.
        self.ok("mv-folder", "Office", "Home")
        self.assertEqual(self.json_out("folders", "--json")["folders"],
                         [{"name": "", "count": 1}, {"name": "Home", "count": 3}])
        self.assertEqual(self.json_out("show", "--json", ">>email")["text"],
                         "someone@example.com")

    def test_failures_leave_the_store_alone(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        cases = [
            (["add", "keep", "again"], 1, "trigger already exists: keep"),
            (["add", "", "x"], 2, "trigger must not be empty"),
            (["edit", "missing", "--text", "x"], 1, "no such trigger: missing"),
            (["edit", "keep", "--rename", ">>addr"], 1, "trigger already exists: >>addr"),
            (["rm", "keep", "missing"], 1, "no such trigger: missing"),
            (["add", "f", "x", "--folder", "f" * 128], 2, "folder too long (max 127 bytes)"),
            (["add", "a", "x", "--apps", "a" * 512], 2, "apps too long (max 511 bytes)"),
            (["add", "t", "--file", os.path.join(self.tmp, "nope")], 1, "cannot open"),
            (["add", "t", "--file", self.tmp], 1, "Is a directory"),
            (["add", "t", "--file", self.write("long.txt", "x" * 65536)], 1, "text too long"),
            (["mv-folder", "Nowhere", "Work"], 1, "no such folder: Nowhere"),
            (["rule", "nobody", "--remove"], 1, "no such rule: nobody"),
        ]
        for argv, status, message in cases:
            with self.subTest(argv=argv[:2]):
                self.assertIn(message, self.fails(status, *argv))
                self.assertEqual(self.store_bytes(), before)
