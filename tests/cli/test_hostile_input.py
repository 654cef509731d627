"""Input meant to harm: snippet bytes that would drive the terminal, paths and names that are not
what they seem."""
import json
import os
import subprocess

from cli_case import *  # the binary, the settings and CliCase


class HostileInputTest(CliCase):
    def test_each_gives_a_reason_and_leaves_the_store(self):
        self.ok("add", "keep", "me")
        before = self.store_bytes()
        junk = bytes(range(256)) * 40
        deep = self.write("deep.json", "[" * 100000 + "]" * 100000)
        deep_obj = self.write("deep_obj.json", '{"a":' * 100000 + "1" + "}" * 100000)
        junk_file = self.write("junk.bin", junk)
        bad_utf8 = self.write("bad.txt", b"caf\xc3(")
        nul_text = self.write("nul.txt", b"a\x00b")
        # 100 MiB of valid snippets: far more than the table holds.
        entry = '{"trigger":"t%d","text":"' + "x" * 2000 + '"}'
        count = 100 * 1024 * 1024 // (len(entry) + 1) + 1
        huge = self.write("huge.json", "[" + ",".join(entry % i for i in range(count)) + "]")
        cases = [
            ("invalid UTF-8 trigger", ["add", b"a\xff".decode("utf-8", "surrogateescape"),
                                       "x"], "not valid UTF-8"),
            ("invalid UTF-8 text", ["add", "t", b"\xc0\xaf".decode("utf-8", "surrogateescape")],
             "not valid UTF-8"),
            ("invalid UTF-8 folder", ["edit", "keep", "--folder",
                                      b"\xed\xa0\x80".decode("utf-8", "surrogateescape")],
             "not valid UTF-8"),
            ("invalid UTF-8 file", ["add", "t", "--file", bad_utf8], "not valid UTF-8"),
            ("NUL in a file", ["add", "t", "--file", nul_text], "NUL byte"),
            ("300-byte trigger", ["add", "t" * 300, "x"], "trigger too long"),
            ("70,000-byte text", ["add", "t", "x" * 70000], "text too long"),
            ("70,000-byte text file", ["add", "t", "--file", self.write("big", "x" * 70000)],
             "text too long"),
            ("deep array", ["import", deep], "snippet must be a JSON object"),
            ("deep object", ["import", deep_obj], "expected a JSON array"),
            ("binary import", ["import", junk_file], "not valid JSON"),
            ("100 MiB import", ["import", huge], "do not fit"),
            ("binary text", ["add", "t", "--file", junk_file], "not valid UTF-8"),
            ("binary rule", ["rule", b"\xfe".decode("utf-8", "surrogateescape"), "--block"],
             "not valid UTF-8"),
        ]
        for name, argv, message in cases:
            with self.subTest(name):
                args = [os.fsencode(a) if isinstance(a, str) else a for a in argv]
                p = subprocess.run([QUAVEL, *args], capture_output=True, env=self.env,
                                   stdin=subprocess.DEVNULL, timeout=60)
                self.assertNotEqual(p.returncode, 0)
                err = p.stderr.decode("utf-8", "strict")  # messages stay valid UTF-8
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(message, err)
                self.assertEqual(self.store_bytes(), before)

    def test_unusable_store(self):
        stores = {
            "truncated JSON": b'{"snippets":[',
            "binary junk": bytes(range(256)),
            "root is an array": b"[]",
        }
        self._mkstore()
        for name, content in stores.items():
            for argv in (["list"], ["add", "new", "x"], ["export"], ["rule", "a", "--block"]):
                with self.subTest(store=name, argv=argv[0]):
                    with open(self.store, "wb") as f:
                        f.write(content)
                    line = self.fails(1, *argv)
                    self.assertIn("unusable", line)
                    self.assertEqual(self.store_bytes(), content)
                    self.assertFalse(os.path.exists(self.store + ".bad"))

    def _mkstore(self):
        os.makedirs(os.path.dirname(self.store), exist_ok=True)
        return self.store

    def test_store_that_is_a_directory_or_unreadable(self):
        os.makedirs(self.store)
        self.assertIn("not a regular file", self.fails(1, "list"))
        self.assertIn("not a regular file", self.fails(1, "add", "a", "b"))
        os.rmdir(self.store)
        if os.geteuid() == 0:
            self.skipTest("permission bits do not stop root from reading")
        self.ok("add", "a", "b")
        os.chmod(self.store, 0)
        self.assertIn("Permission denied", self.fails(1, "add", "c", "d"))

    def test_skipped_entries_are_a_warning(self):
        self._mkstore()
        with open(self.store, "w") as f:
            json.dump({"snippets": [{"trigger": "ok"}, {"x": 1}], "rules": []}, f)
        rc, out, err = self.run_q("list", "--json")
        self.assertEqual(rc, 0)
        self.assertEqual([s["trigger"] for s in json.loads(out)["snippets"]], ["ok"])
        self.assertTrue(err.startswith("quavel: warning: "), err)


    def test_what_a_load_could_not_take_is_kept_before_a_change(self):
        self._mkstore()
        doc = {"snippets": [{"trigger": "ok"}, {"trigger": "t" * 300}, {"text": "orphan"}],
               "rules": [{"process": "keepassxc", "allow": 0}]}
        with open(self.store, "w") as f:
            json.dump(doc, f)
        before = self.store_bytes()
        rc, _, err = self.run_q("rm", "ok")
        self.assertEqual(rc, 0, err)
        self.assertIn("quavel: warning: not loaded from the store: snippet 2 'ttt", err)
        self.assertIn("snippet 3: snippet missing 'trigger'", err)
        self.assertIn("kept as " + self.store + ".bad", err)
        with open(self.store + ".bad", "rb") as f:
            self.assertEqual(f.read(), before)
        # The examples do not take the place of the deleted snippet; the rule stays.
        self.assertEqual(self.triggers(), [])
        self.assertEqual(self.json_out("rules", "--json")["rules"][0]["process"], "KEEPASSXC")

    def test_a_mistyped_allow_blocks_and_is_kept(self):
        self._mkstore()
        for value in ("no", "off", None, [], {}):
            with self.subTest(value=value):
                doc = {"snippets": [{"trigger": ">>a", "text": "x"}],
                       "rules": [{"process": "KEEPASSXC", "allow": value, "prefix": ""}]}
                with open(self.store, "w") as f:
                    json.dump(doc, f)
                before = self.store_bytes()
                rc, out, err = self.run_q("match", "see >>a", "--app", "keepassxc", "--json")
                self.assertEqual((rc, json.loads(out)["match"]), (1, None), err)
                self.assertIn("rule 1: 'allow' is not true, false, 0 or 1", err)
                self.ok("add", ":k", "v")
                with open(self.store + ".bad", "rb") as f:
                    self.assertEqual(f.read(), before)
                os.unlink(self.store + ".bad")
                self.assertEqual(self.json_out("rules", "--json")["rules"][0]["allow"], False)

    def test_deleting_the_examples_sticks(self):
        self.ok("rm", *SEED_TRIGGERS)
        self.assertEqual(self.triggers(), [])
        self.assertEqual(self.run_q("match", "see you >>addr")[0], 1)
