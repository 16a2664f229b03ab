"""Tests of the Python package tableengine (run by CTest with the built package
on PYTHONPATH; TABSHOW2 names the listing program, KLTOOL the table tool)."""

import datetime
import decimal
import doctest
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest

import tableengine as te

D = datetime.date

ALL_TYPES = [("Id", "S"), ("Name", "A12"), ("Qty", "L"), ("Price", "$"), ("Weight", "N"),
             ("Made", "D")]


class EngineCase(unittest.TestCase):
    def setUp(self):
        te.shutdown()
        # Table names are DOS names: every directory of the path 8 characters at most.
        self.dir = tempfile.mkdtemp(prefix="")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(te.shutdown)

    def path(self, name):
        return os.path.join(self.dir, name)

    def make(self, name="PARTS", fields=ALL_TYPES, key=1, rows=()):
        t = te.create(self.path(name), fields, key=key)
        for r in rows:
            t.insert(r)
        return t


class RoundTripTest(EngineCase):
    def test_every_type_and_blank_survives_a_close_and_a_new_engine(self):
        rows = [
            (1, "brass bolt", 2147483647, 19.99, 2.5, D(2000, 2, 29)),
            (2, None, None, None, None, None),
            (-32767, "Größe ½ °C", -2147483647, -0.01, -1e300, D(1, 1, 1)),
            (32767, "x" * 12, 0, 0.0, 0.0, D(9999, 12, 31)),
            # Years below 100 stay what they are (no 19xx guessing).
            (3, "  leading", 7, 1e15, 3.25, D(50, 6, 1)),
        ]
        with self.make(rows=rows) as t:
            self.assertEqual(len(t), 5)
        te.shutdown()
        with te.open(self.path("PARTS")) as t:
            got = {r.Id: r for r in t}
            self.assertEqual(t.fields[0], te.Field("Id", "S", 2, True))
            self.assertEqual([f.type for f in t.fields], ["S", "A12", "L", "$", "N", "D"])
            self.assertEqual([f.width for f in t.fields], [2, 12, 4, 8, 8, 4])
            self.assertEqual([f.key for f in t.fields], [True] + [False] * 5)
        for r in rows:
            self.assertEqual(tuple(got[r[0]]), r)
        self.assertIsInstance(got[1].Qty, int)
        self.assertIsInstance(got[1].Price, float)

    def test_text_trailing_blanks_and_empty_text_read_as_stored(self):
        with self.make(rows=[(1, "ab   ", 0, 0, 0, None), (2, "", 0, 0, 0, None),
                             (3, "   ", 0, 0, 0, None)]) as t:
            self.assertEqual([r.Name for r in t], ["ab", None, None])

    def test_currency_as_decimal(self):
        self.make(rows=[(1, "a", 1, 19.99, 0.1, None), (2, "b", 1, None, 0, None)]).close()
        with te.open(self.path("PARTS"), currency=decimal.Decimal) as t:
            self.assertEqual(t[0].Price, decimal.Decimal("19.99"))
            self.assertIsInstance(t[0].Weight, float)  # number fields stay float
            self.assertIsNone(t[1].Price)
            t.insert((3, "c", 1, decimal.Decimal("0.30"), decimal.Decimal("2"), None))
            self.assertEqual(t[2].Price, decimal.Decimal("0.3"))

    def test_code_pages(self):
        # The same bytes read through two code pages; a text the code page
        # cannot hold is refused.
        with self.make(rows=[(1, "é", 0, 0, 0, None)]) as t:
            with self.assertRaisesRegex(ValueError, "Name.*cp437"):
                t.insert((2, "€", 0, 0, 0, None))
        with te.open(self.path("PARTS"), encoding="latin-1") as t:
            self.assertEqual(t[0].Name, "\x82")  # cp437's é is byte 0x82
            t.update(0, {"Name": "ü"})
        with te.open(self.path("PARTS"), encoding="cp1252") as t:
            self.assertEqual(t[0].Name, "ü")
            t.insert((2, "€uro", 0, 0, 0, None))
            self.assertEqual(t[1].Name, "€uro")
        with te.open(self.path("PARTS"), encoding="utf-8", errors="replace") as t:
            self.assertEqual(t[1].Name, "\ufffduro")
        with te.open(self.path("PARTS"), encoding="utf-8") as t:
            with self.assertRaises(UnicodeDecodeError):
                t[0]

    def test_a_date_python_cannot_hold_raises_naming_the_field(self):
        # The engine holds years up to 32767: the day after 31 December 9999
        # put straight into the file (stored big-endian, sign bit flipped).
        self.make("DATES", fields=[("When", "D")], key=0, rows=[(D(9999, 12, 31),)]).close()
        te.shutdown()
        with open(self.path("DATES.DB"), "r+b") as f:
            data = f.read()
            at = data.index((3652059 + 2 ** 31).to_bytes(4, "big"))
            f.seek(at)
            f.write((3652060 + 2 ** 31).to_bytes(4, "big"))
        with te.open(self.path("DATES")) as t:
            with self.assertRaisesRegex(ValueError, "When of record 1.*3652060"):
                t[0]

    def test_rows_in_batches_and_plain_tuples(self):
        with self.make(fields=[("N", "L")], key=1, rows=[(i,) for i in range(1, 26)]) as t:
            batches = list(t.rows(batch=10))
            self.assertEqual([len(b) for b in batches], [10, 10, 5])
            self.assertEqual([r.N for b in batches for r in b], list(range(1, 26)))
            self.assertIs(type(next(t.tuples())), tuple)
            with self.assertRaises(ValueError):
                list(t.rows(batch=0))

    def test_field_names_that_are_no_identifiers(self):
        with self.make(fields=[("Part No", "S"), ("class", "A3")], rows=[(1, "x")]) as t:
            self.assertEqual(t[0]._fields, ("_0", "_1"))
            self.assertEqual(t.fields[0].name, "Part No")
            t.insert({"part no": 2, "CLASS": "y"})  # names ignore letter case
            self.assertEqual(tuple(t[1]), (2, "y"))


class IndexingTest(EngineCase):
    def test_sequence_indexes(self):
        with self.make(fields=[("N", "S")], rows=[(i,) for i in (5, 1, 3)]) as t:
            self.assertEqual(t[0].N, 1)
            self.assertEqual(t[-1].N, 5)
            self.assertEqual([r.N for r in t[1:]], [3, 5])
            self.assertEqual([r.N for r in t[::-2]], [5, 1])
            for bad in (3, -4):
                with self.assertRaises(IndexError):
                    t[bad]
            with self.assertRaises(TypeError):
                t["1"]
        with self.make("EMPTY", fields=[("N", "S")]) as t:
            self.assertEqual(list(t), [])
            with self.assertRaises(IndexError):
                t[0]


class ValueCheckTest(EngineCase):
    CASES = [
        # (field, value, exception, text in the message)
        ("Name", "x" * 13, ValueError, "Name.*longer than 12"),
        ("Name", "a\0b", ValueError, "Name.*NUL"),
        ("Name", 5, TypeError, "Name.*str"),
        ("Id", 2.5, ValueError, "Id.*not a whole number"),
        ("Id", -32768, ValueError, "Id.*outside"),
        ("Id", 32768, ValueError, "Id.*outside"),
        ("Id", True, TypeError, "Id"),
        ("Id", "7", TypeError, "Id.*whole number"),
        ("Qty", 2 ** 31, ValueError, "Qty.*outside"),
        ("Qty", -2 ** 31, ValueError, "Qty.*outside"),
        ("Qty", decimal.Decimal("1.5"), ValueError, "Qty.*not a whole number"),
        ("Qty", float("inf"), ValueError, "Qty.*finite"),
        ("Price", float("nan"), ValueError, "Price.*finite"),
        ("Price", 10 ** 400, ValueError, "Price.*too large"),
        ("Weight", "1.0", TypeError, "Weight.*number"),
        ("Made", "2020-01-01", TypeError, "Made.*date"),
        ("Made", datetime.datetime(2020, 1, 1), TypeError, "Made.*date"),
    ]

    def test_values_are_checked_before_they_reach_the_table(self):
        good = {"Id": 1, "Name": "a", "Qty": 1, "Price": 1.0, "Weight": 1.0, "Made": D(2020, 1, 1)}
        with self.make() as t:
            for field, value, exc, text in self.CASES:
                with self.subTest(field=field, value=value):
                    row = dict(good, **{field: value})
                    with self.assertRaisesRegex(exc, text):
                        t.insert(row)
            self.assertEqual(len(t), 0)
            # Whole floats and Decimals go into integer fields.
            t.insert(dict(good, Id=2.0, Qty=decimal.Decimal("30")))
            self.assertEqual((t[0].Id, t[0].Qty), (2, 30))
            with self.assertRaisesRegex(ValueError, "6 values, not 2"):
                t.insert((1, "a"))
            with self.assertRaisesRegex(ValueError, "no field Nope"):
                t.insert({"Nope": 1})
            with self.assertRaises(TypeError):
                t.insert("abc")

    def test_create_checks_its_fields(self):
        for fields, exc in [([("A", "A0")], ValueError), ([("A", "A256")], ValueError),
                            ([("A", "X")], ValueError), ([("A", "S"), ("a", "S")], te.EngineError),
                            ([("A" * 26, "S")], ValueError), ([("A",)], TypeError),
                            ([], ValueError)]:
            with self.subTest(fields=fields):
                with self.assertRaises(exc):
                    te.create(self.path("BAD"), fields)


class ErrorTest(EngineCase):
    def test_missing_table(self):
        with self.assertRaises(FileNotFoundError) as cm:
            te.open(self.path("NOPE"))
        err = cm.exception
        self.assertIsInstance(err, te.TableNotFoundError)
        self.assertIsInstance(err, te.EngineError)
        self.assertEqual(err.code, 120)
        self.assertEqual(err.message, "Table was not found")
        self.assertIn("NOPE", str(err))
        self.assertFalse(te.exists(self.path("NOPE")))

    def test_engine_codes_map_to_their_classes(self):
        t = self.make(rows=[(1, "a", 1, 1, 1, None)])
        with self.assertRaises(te.KeyViolationError) as cm:
            t.insert((1, "b", 1, 1, 1, None))
        self.assertEqual(cm.exception.code, 97)
        self.assertEqual(len(t), 1)
        with self.assertRaises(te.EngineArgumentError) as cm:  # exists, replace not asked
            te.create(self.path("PARTS"), [("A", "S")])
        self.assertEqual(cm.exception.code, 83)
        with self.assertRaises(te.EngineArgumentError) as cm:  # nearest on an unkeyed table
            with self.make("FLAT", fields=[("A", "S")], key=0, rows=[(1,)]) as flat:
                flat.find(1, nearest=True)
        self.assertEqual(cm.exception.code, 95)
        with self.assertRaises(te.SharingError) as cm:  # locks need a session
            with t.lock(0):
                pass
        self.assertEqual(cm.exception.code, 107)
        with self.assertRaises(te.TableNotFoundError):  # a view needs its index
            t.view("Name")
        t.close()
        with self.assertRaisesRegex(ValueError, "closed"):
            len(t)
        with self.assertRaises(LookupError):
            te.open(self.path("PARTS"), encoding="no-such-code-page")
        with te.open(self.path("PARTS")) as again:  # the failed open left nothing open
            self.assertEqual(len(again), 1)
        with self.assertRaises(te.EngineArgumentError) as cm:
            te.open(self.path("BAD.NAME.IS.TOO.LONG"))
        self.assertEqual(cm.exception.code, 99)

    def test_damaged_table_raises_and_the_interpreter_lives_on(self):
        rows = [(i, f"part {i}", i, i, i, D(2000, 1, 1)) for i in range(1, 400)]
        self.make(rows=rows).close()
        te.shutdown()
        with open(self.path("PARTS.DB"), "r+b") as f:
            size = f.seek(0, 2)
            for at in range(2048, size, 1536):
                f.seek(at)
                f.write(b"\xa5" * 700)
        with self.assertRaises(te.EngineError) as cm:
            with te.open(self.path("PARTS")) as t:
                for _ in t:
                    pass
                list(t.where(Name="part 7"))
                t.find(7)
        self.assertIn(cm.exception.code, (6, 7, 8))
        self.assertIsInstance(cm.exception, te.DamagedError)
        te.shutdown()
        self.assertTrue(te.check(self.path("PARTS")))


class SearchTest(EngineCase):
    def setUp(self):
        super().setUp()
        fields = [("Region", "A5"), ("No", "S"), ("Name", "A10"), ("Qty", "S")]
        self.rows = [("east", 1, "bolt", 5), ("east", 3, "nut", 5), ("west", 2, "bolt", None),
                     ("west", 7, "gear", 2), ("north", 1, "nut", 5)]
        self.t = self.make(fields=fields, key=2, rows=self.rows)
        self.addCleanup(self.t.close)

    def test_find_by_leading_key_fields(self):
        t = self.t
        self.assertEqual(tuple(t.find(("west", 7))), ("west", 7, "gear", 2))
        self.assertEqual(tuple(t.find("west")), ("west", 2, "bolt", None))  # first in key order
        self.assertEqual(tuple(t.find(("east  ", 3))), ("east", 3, "nut", 5))  # blanks ignored
        self.assertIsNone(t.find(("west", 3)))
        self.assertIsNone(t.find("eas"))  # a text key matches the whole field
        self.assertEqual(tuple(t.find(("west", 3), nearest=True)), ("west", 7, "gear", 2))
        self.assertEqual(tuple(t.find("f", nearest=True)), ("north", 1, "nut", 5))
        self.assertIsNone(t.find("zz", nearest=True))
        with self.assertRaises(ValueError):
            t.find(("west", 1, "x", 1, 1))
        with self.assertRaises(TypeError):
            t.find(("west", "x"))

    def test_views(self):
        t = self.t
        t.create_index("Name")
        with t.view("Name") as v:
            self.assertEqual([r.Name for r in v], ["bolt", "bolt", "gear", "nut", "nut"])
            self.assertEqual(tuple(v.find("nut")), ("east", 3, "nut", 5))
            self.assertIsNone(v.find("cog"))
            self.assertEqual(v.find("cog", nearest=True).Name, "gear")
            self.assertEqual(v[-1].Region, "north")
            t.insert(("south", 1, "axle", 1))  # an incremental index follows
            self.assertEqual(v[0].Name, "axle")
            self.assertEqual([r.Region for r in v.where(Name="nut")], ["east", "north"])
        t.drop_index("Name")
        with self.assertRaises(te.EngineError):
            t.view("Name")

    def test_where(self):
        t = self.t
        self.assertEqual([tuple(r[:2]) for r in t.where(Name="bolt")],
                         [("east", 1), ("west", 2)])
        self.assertEqual([tuple(r[:2]) for r in t.where(Qty=5, Name="nut")],
                         [("east", 3), ("north", 1)])
        self.assertEqual([r.No for r in t.where(Qty=None)], [2])
        self.assertEqual([r.No for r in t.where(Region="west")], [2, 7])
        self.assertEqual(list(t.where(Name="cog")), [])
        self.assertEqual(len(list(t.where())), 5)
        with self.assertRaises(ValueError):
            list(t.where(Nope=1))
        # More matches than one batch of the search.
        with self.make("MANY", fields=[("N", "L"), ("M", "S")], key=1,
                       rows=[(i, i % 3) for i in range(1, 3500)]) as m:
            self.assertEqual([r.N for r in m.where(M=1)], list(range(1, 3500, 3)))

    def test_unkeyed_table(self):
        with self.make("FLAT", fields=[("A", "A5"), ("B", "S")], key=0,
                       rows=[("b", 2), ("a", 1), ("b", 3)]) as t:
            self.assertEqual([tuple(r) for r in t], [("b", 2), ("a", 1), ("b", 3)])
            self.assertEqual(tuple(t.find(("b", 3))), ("b", 3))
            self.assertIsNone(t.find("c"))


class WriteTest(EngineCase):
    def test_update_delete_insert(self):
        t = self.make(fields=[("Id", "S"), ("Name", "A10"), ("Qty", "S")], key=1,
                      rows=[(1, "a", 1), (2, "b", 2), (3, "c", 3)])
        t.update(1, (2, "B", 20))
        t.update(-1, {"Qty": 30})  # a mapping changes the fields it names
        self.assertEqual([tuple(r) for r in t], [(1, "a", 1), (2, "B", 20), (3, "c", 30)])
        t.update(0, {"Id": 9})  # a changed key moves the record
        self.assertEqual([r.Id for r in t], [2, 3, 9])
        t.find(3)
        t.update({"Name": "current"})  # the record the find reached
        self.assertEqual(t.find(3).Name, "current")
        with self.assertRaises(te.KeyViolationError):
            t.update(0, {"Id": 3})
        t.delete(0)
        del t[-1]
        self.assertEqual([tuple(r) for r in t], [(3, "current", 30)])
        for bad in (1, -2):
            with self.assertRaises(IndexError):
                t.delete(bad)
        t.close()
        with te.open(self.path("PARTS")) as t:
            self.assertEqual([tuple(r) for r in t], [(3, "current", 30)])

    def test_unkeyed_insert_goes_after_the_last_record(self):
        with self.make("FLAT", fields=[("A", "S")], key=0, rows=[(3,), (1,), (2,)]) as t:
            t.find(1)
            t.insert((0,))
            self.assertEqual([r.A for r in t], [3, 1, 2, 0])

    def test_listed_by_tabshow2_and_checked_clean(self):
        tabshow = os.environ.get("TABSHOW2")
        rows = [(i, f"part {i}", i * 10, i / 4, i * 1.5, D(1999, 12, i)) for i in range(1, 31)]
        self.make(rows=rows).close()
        te.shutdown()
        self.assertEqual(te.check(self.path("PARTS")), [])
        te.shutdown()
        if not tabshow:
            self.skipTest("TABSHOW2 not given")
        out = subprocess.run([tabshow, self.path("PARTS")], capture_output=True, text=True,
                             encoding="cp437", check=True).stdout
        self.assertIn("part 17", out)
        self.assertIn("12/17/1999", out)
        self.assertEqual(sum(1 for line in out.splitlines() if "part " in line), 30)
        kltool = os.environ.get("KLTOOL")
        if kltool:
            checked = subprocess.run([kltool, "check", self.path("PARTS")], capture_output=True,
                                     text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_save_every_change_reaches_the_disk_at_once(self):
        self.make(fields=[("A", "S")], rows=[(1,)]).close()
        t = te.open(self.path("PARTS"), save_every_change=True)
        t.insert((2,))
        # Another program reads the files as they are on disk.
        self.assertEqual(te.check(self.path("PARTS")), [])
        t.close()


class ToPandasTest(EngineCase):
    def test_typed_columns(self):
        try:
            import pandas as pd
        except ImportError:
            self.skipTest("pandas is not installed")
        rows = [(1, "a", 5, 1.5, 2.5, D(1, 1, 1)), (2, None, None, None, None, None),
                (3, "c", -7, 0.0, -1.0, D(9999, 12, 31))]
        self.make(rows=rows).close()
        frame = te.read_frame(self.path("PARTS"))
        self.assertEqual(list(frame.columns), [f for f, _ in ALL_TYPES])
        self.assertEqual([str(t) for t in frame.dtypes],
                         ["Int16", "object", "Int32", "float64", "float64", "object"])
        self.assertEqual(frame["Qty"].tolist(), [5, pd.NA, -7])
        self.assertTrue(pd.isna(frame["Price"][1]))
        self.assertEqual(frame["Name"].tolist(), ["a", None, "c"])
        self.assertEqual(frame["Made"].tolist(), [D(1, 1, 1), None, D(9999, 12, 31)])
        with self.make("NOBLANK", fields=[("A", "S"), ("B", "L")], rows=[(1, 2)]) as t:
            self.assertEqual([str(x) for x in t.to_pandas().dtypes], ["Int16", "Int32"])


class EngineStateTest(EngineCase):
    def test_threads_share_a_table_one_call_at_a_time(self):
        t = self.make(fields=[("N", "L")], rows=[(i,) for i in range(1, 3001)])
        sums, errors = [], []

        def scan():
            try:
                for _ in range(3):
                    sums.append(sum(r.N for r in t))
                    sums.append(sum(t.find(i).N for i in range(1, 200)))
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=scan) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(errors, [])
        self.assertEqual(set(sums), {3000 * 3001 // 2, 199 * 200 // 2})
        t.close()

    def test_forked_child_gets_a_clean_engine(self):
        t = self.make(fields=[("N", "S")], rows=[(1,)])
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                try:
                    len(t)
                except ValueError:  # the parent's table is not the child's
                    # The child's own engine starts; the parent holds the table.
                    try:
                        te.open(self.path("PARTS"))
                    except te.LockedError as e:
                        code = 0 if e.code == 4 else 3
                    else:
                        code = 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertEqual(len(t), 1)  # the parent's engine goes on
        t.insert((2,))
        t.close()

    def test_session_must_come_first(self):
        te.exists(self.path("X"))  # starts the engine single-user
        with self.assertRaises(te.StateError) as cm:
            with te.session(self.dir, 37):
                pass
        self.assertEqual(cm.exception.code, 82)


PEER = textwrap.dedent("""
    import sys, tableengine as te
    net, table, action = sys.argv[1:4]
    with te.session(net, 37, "peer"):
        with te.open(table) as t:
            if action == "read":
                print(" ".join(f"{r.Id}:{r.Name}" for r in t))
            elif action == "update":
                try:
                    t.update(0, {"Name": "peer"})
                    print("updated")
                except BlockingIOError as e:
                    print(f"locked {e.code} {type(e).__name__}")
            elif action == "delete":
                t.delete(0)
                print("deleted")
            elif action == "lock":
                try:
                    with t.lock(0):
                        print("got lock")
                except te.LockedError as e:
                    print(f"locked {e.code}")
""")


class SharingTest(EngineCase):
    def peer(self, action):
        env = dict(os.environ, KALINOR_NET_WAIT_MS="2000")
        out = subprocess.run([sys.executable, "-c", PEER, self.dir, self.path("PARTS"), action],
                             capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def test_two_processes_share_a_table(self):
        with te.session(self.dir, 37, "main"):
            t = self.make(fields=[("Id", "S"), ("Name", "A10")], rows=[(1, "one")])
            self.assertEqual(self.peer("read"), "1:one")
            t.insert((2, "two"))
            t.update(0, {"Name": "uno"})
            self.assertEqual(self.peer("read"), "1:uno 2:two")
            with t.lock(0):
                self.assertTrue(t.is_locked(0))
                self.assertEqual(self.peer("update"), "locked 9 LockedError")
                self.assertEqual(self.peer("lock"), "locked 9")
            self.assertFalse(t.is_locked(0))
            self.assertEqual(self.peer("update"), "updated")
            self.assertEqual(t[0].Name, "peer")  # the other program's change is seen
            self.assertEqual(t.find(1).Name, "peer")
            self.assertEqual(self.peer("delete"), "deleted")
            with self.assertRaises(te.RecordDeletedError) as cm:
                t.update({"Name": "gone"})  # the record the find found
            self.assertEqual(cm.exception.code, 50)
            self.assertEqual([r.Id for r in t], [2])
            t.close()

    def test_single_user_table_is_held(self):
        t = self.make(fields=[("Id", "S"), ("Name", "A10")], rows=[(1, "one")])
        env = dict(os.environ)
        out = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import sys, tableengine as te
            try:
                te.open(sys.argv[1])
            except BlockingIOError as e:
                print(e.code)
        """), self.path("PARTS")], capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(out.stdout.strip(), "4", out.stderr)
        t.close()


class ReadmeTest(EngineCase):
    def test_the_readme_session_runs_as_shown(self):
        mkdemo = os.environ.get("MKDEMO")
        if not mkdemo:
            self.skipTest("MKDEMO not given")
        try:
            import pandas  # noqa: F401
        except ImportError:
            self.skipTest("pandas is not installed")
        readme = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            text = f.read()
        section = text.split("## Use it from Python", 1)[1].split("\n## ", 1)[0]
        session = re.search(r"```pycon\n(.*?)```", section, re.S).group(1)
        os.mkdir(self.path("demo"))
        subprocess.run([mkdemo, self.path("demo")], check=True, capture_output=True)
        old = os.getcwd()
        os.chdir(self.dir)
        self.addCleanup(os.chdir, old)
        test = doctest.DocTestParser().get_doctest(session, {}, "README", readme, 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test, out=lambda s: self.fail("README session:\n" + s))
        self.assertGreater(runner.summarize(verbose=False).attempted, 10)


if __name__ == "__main__":
    unittest.main()
