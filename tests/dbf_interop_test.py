"""DBF tables from another writer, sorted by zat, read back by other readers.

Usage: dbf_interop_test.py ZAT_BINARY

The input tables are written with python3-dbf (code page 866, character, numeric and date
fields, some records marked as deleted, the end-of-file byte such tables end with). Each
output table is checked byte for byte against the input, then read with python3-dbfread,
shapelib's dbfdump and pgdbf, which must all accept it and see the same records.
"""

import datetime
import os
import random
import subprocess
import sys
import tempfile
import unittest

import dbf
import dbfread

ZAT = None  # from the command line

ENCODING = "cp866"
FIELDS = "NAME C(12); QTY N(6,0); BORN D; CITY C(10)"

# Lower case folds to upper case: Latin a-z, Cyrillic а-п and р-я; Ё and ё stay apart.
FOLD = bytes(
    c - 0x20 if 0x61 <= c <= 0x7A or 0xA0 <= c <= 0xAF else c - 0x50 if 0xE0 <= c <= 0xEF else c
    for c in range(256)
)

NAMES = [
    "Анна", "АННА", "анна", "Anna", "ANNA", "anna", "Борис", "борис", "Ёлкин", "ёлкин",
    "Елена", "елена", "Яков", "яков", "Zed", "zed", "Петров", "петров", "Ўз", "Ivan",
    "ivan", "Жанна", "жанна", "Юрий", "_under", "[br]", "Ann", "Ann B", "Ann b",
]
CITIES = ["Москва", "Киев", "Minsk", "riga", "Тверь", "тверь", ""]


def write_table(path, count, seed):
    """Writes a table of `count` random records; about one in five is marked deleted."""
    rng = random.Random(seed)
    table = dbf.Table(path, FIELDS, codepage=ENCODING, dbf_type="db3")
    table.open(dbf.READ_WRITE)
    for _ in range(count):
        born = datetime.date(1940, 1, 1) + datetime.timedelta(days=rng.randrange(30000))
        table.append((rng.choice(NAMES), rng.randrange(100000), born, rng.choice(CITIES)))
    for record in table:
        if rng.random() < 0.2:
            dbf.delete(record)
    table.close()


class Layout:
    """The parts of a table file, split by the header's own numbers."""

    def __init__(self, data):
        self.data = data
        self.count = int.from_bytes(data[4:8], "little")
        self.header_length = int.from_bytes(data[8:10], "little")
        self.record_bytes = int.from_bytes(data[10:12], "little")
        self.fields = []  # (name, column, width)
        column = 1
        for at in range(32, self.header_length - 1, 32):
            if data[at] < 0x20:
                break
            name = data[at:at + 11].split(b"\0")[0].decode("ascii")
            width = data[at + 16]
            self.fields.append((name, column, width))
            column += width
        body = data[self.header_length:]
        self.records = [
            body[i:i + self.record_bytes] for i in range(0, len(body), self.record_bytes)
        ]

    def field(self, name):
        return next(f for f in self.fields if f[0] == name.upper())

    def values(self, record):
        """The record as (deleted, NAME, QTY, BORN, CITY), decoded the plain way."""
        out = [record[0:1] == b"*"]
        for name, column, width in self.fields:
            text = record[column:column + width].decode(ENCODING)
            if name == "QTY":
                out.append(int(text))
            elif name == "BORN":
                out.append(datetime.date(int(text[:4]), int(text[4:6]), int(text[6:])))
            else:
                out.append(text.rstrip(" "))
        return tuple(out)


def run_zat(directory, *args):
    result = subprocess.run(
        [ZAT, "/P", *args], cwd=directory, stdin=subprocess.DEVNULL, capture_output=True,
        timeout=60,
    )
    if result.returncode != 0:
        raise AssertionError(
            f"zat {' '.join(args)}: status {result.returncode}\n"
            f"{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}"
        )
    return result


def read_with_dbfread(path):
    """(count in the header, live records, deleted records) as dbfread sees them."""
    table = dbfread.DBF(path, encoding=ENCODING, char_decode_errors="strict", load=True)
    def row(record, deleted):
        return (deleted, record["NAME"], record["QTY"], record["BORN"], record["CITY"])
    return (
        table.header.numrecords,
        [row(r, False) for r in table.records],
        [row(r, True) for r in table.deleted],
    )


def read_with_dbfdump(path):
    """Every record in file order, with its deletion mark, from dbfdump's raw listing."""
    result = subprocess.run(
        ["dbfdump", "-r", "-m", path], stdin=subprocess.DEVNULL, capture_output=True,
        timeout=60, check=True,
    )
    records = []
    for line in result.stdout.split(b"\n"):
        if line.startswith(b"Record: "):
            records.append({"index": int(line[8:])})
        elif line == b"(DELETED)":
            records[-1]["deleted"] = True
        elif b": " in line and records:
            name, value = line.split(b": ", 1)
            records[-1][name.decode("ascii")] = value
    out = []
    for r in records:
        born = r["BORN"].decode("ascii")
        out.append((
            r.get("deleted", False),
            r["NAME"].decode(ENCODING).rstrip(" "),
            int(r["QTY"]),
            datetime.date(int(born[:4]), int(born[4:6]), int(born[6:])),
            r["CITY"].decode(ENCODING).rstrip(" "),
        ))
    return [r["index"] for r in records], out


def read_with_pgdbf(path):
    """The live records, in file order, from pgdbf's COPY block (converted to UTF-8)."""
    result = subprocess.run(
        ["pgdbf", "-s", ENCODING, path], stdin=subprocess.DEVNULL, capture_output=True,
        timeout=60, check=True,
    )
    lines = result.stdout.decode("utf-8").split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("\\COPY "))
    end = lines.index("\\.", start)
    out = []
    for line in lines[start + 1:end]:
        name, qty, born, city = line.split("\t")
        out.append((False, name, int(qty), datetime.date.fromisoformat(born), city))
    return out


class SortedTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="zat-dbf-")
        cls.dir = cls.tmp.name
        write_table(os.path.join(cls.dir, "in.dbf"), 150, seed=866)
        with open(os.path.join(cls.dir, "in.dbf"), "rb") as f:
            cls.input = Layout(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_input_is_what_such_tables_look_like(self):
        table = self.input
        self.assertEqual(table.data[29], 0x26)  # code page 866 mark
        self.assertEqual(table.data[-1:], b"\x1a")
        self.assertEqual(len(table.data), table.header_length + table.count * table.record_bytes + 1)
        deleted = sum(1 for r in table.records[:table.count] if r[:1] == b"*")
        self.assertTrue(0 < deleted < table.count)
        names = {self.input.values(r)[1] for r in table.records[:table.count]}
        self.assertTrue({"Анна", "АННА", "анна"} <= names)  # case ties to fold

    def sort_and_check(self, name, options, start=0, total=None, key_length=None):
        """Sorts in.dbf with `options`, checks the output table and returns its layout."""
        output = name + ".dbf"
        run_zat(self.dir, *options, "/O" + output, "in.dbf")
        path = os.path.join(self.dir, output)
        with open(path, "rb") as f:
            table = Layout(f.read())
        source = self.input
        selected = source.records[:source.count][start:]
        if total is not None:
            selected = selected[:total]

        # The header area is the input's, with the count of the records written.
        self.assertEqual(table.count, len(selected))
        self.assertEqual(table.data[:4], source.data[:4])
        self.assertEqual(table.data[8:source.header_length], source.data[8:source.header_length])
        self.assertEqual(
            len(table.data), source.header_length + len(selected) * source.record_bytes,
            "the records and nothing after them, no end-of-file byte",
        )
        self.assertEqual(sorted(table.records), sorted(selected))

        # The order of the key: from the field to the end of the record, or /L bytes.
        _, column, _ = source.field(options[0][2:])
        end = column + key_length if key_length else source.record_bytes
        keys = [r[column:end] for r in table.records]
        if "/I" in options:
            keys = [k.translate(FOLD) for k in keys]
        expected = sorted(keys, reverse="/V" in options)
        self.assertEqual(keys, expected)

        # Each reader accepts the table and sees the same records in the same order.
        plain = [table.values(r) for r in table.records]
        count, live, deleted = read_with_dbfread(path)
        self.assertEqual(count, len(selected))
        self.assertEqual(live, [v for v in plain if not v[0]])
        self.assertEqual(deleted, [v for v in plain if v[0]])
        indexes, dumped = read_with_dbfdump(path)
        self.assertEqual(indexes, list(range(len(selected))))
        self.assertEqual(dumped, plain)
        self.assertEqual(read_with_pgdbf(path), [v for v in plain if not v[0]])
        return table, plain

    def test_exact_by_name(self):
        self.sort_and_check("exact", ["/DNAME", "/B7"])

    def test_folded_by_name(self):
        _, plain = self.sort_and_check("folded", ["/DNAME", "/I", "/B7"])
        # Through the readers too: names equal but for case come together.
        folded = [v[1].encode(ENCODING).translate(FOLD) for v in plain]
        self.assertEqual(folded, sorted(folded))

    def test_descending_by_name(self):
        self.sort_and_check("descending", ["/DNAME", "/V", "/B7"])
        self.sort_and_check("descending-folded", ["/Dname", "/V", "/I"])

    def test_numeric_and_date_fields(self):
        _, plain = self.sort_and_check("qty", ["/DQTY", "/L6", "/B16"], key_length=6)
        quantities = [v[2] for v in plain]
        self.assertEqual(quantities, sorted(quantities))
        _, plain = self.sort_and_check("born", ["/DBORN", "/L8", "/V"], key_length=8)
        dates = [v[3] for v in plain]
        self.assertEqual(dates, sorted(dates, reverse=True))

    def test_selection(self):
        self.sort_and_check("slice", ["/DCITY", "/S20", "/T90", "/B9"], start=20, total=90)
        self.sort_and_check("tail", ["/DNAME", "/S140"], start=140)
        empty, _ = self.sort_and_check("none", ["/DNAME", "/S150"], start=150)
        self.assertEqual(empty.records, [])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    ZAT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
