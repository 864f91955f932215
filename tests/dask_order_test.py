"""zat-dask's buckets, as tables: which bucket each record of a selection goes to for given
splitters, the splitters a sample gives, and the keys zat's rank map makes. No cluster.

Usage: dask_order_test.py ZAT_DASK ZAT_SETTINGS

The bucket of a record is the number of splitters below its (key, rank); a key that is a
splitter's is cut by rank, so a run of equal keys stays whole and in input order.
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np


def keys(*texts):
    return np.array([t.encode() for t in texts], dtype=f"S{len(texts[0])}")


def ranks(places, span, descending=False):
    from zat_dask.order import record_ranks
    return record_ranks(np.array(places, dtype=np.uint64), span, descending)


class Buckets(unittest.TestCase):
    def test_buckets_of_records_for_given_splitters(self):
        from zat_dask.order import Splitters, bucket_of
        # The worked example of order.py: 9 records of key "A" at places 0 to 8, one "B" at 9.
        nine_a = ["A"] * 9 + ["B"]
        rows = [
            # (record keys, descending, splitter keys, splitter ranks, buckets)
            (nine_a, False, ["A", "A"], [3, 6], [0, 0, 0, 0, 1, 1, 1, 2, 2, 2]),
            # descending: ranks counted from the end, so the first "A"s take the last bucket,
            # which is written first, and the "B" joins them there (zat /V puts it first)
            (nine_a, True, ["A", "A"], [3, 6], [2, 2, 2, 1, 1, 1, 0, 0, 0, 2]),
            # distinct keys: a record at its splitter's rank goes below it, one after above
            (["A", "C", "E", "G", "I"], False, ["C", "G"], [1, 3], [0, 0, 1, 1, 2]),
            (["A", "C", "E", "G", "I"], False, ["C", "G"], [0, 4], [0, 1, 1, 1, 2]),
            # no splitters: one bucket
            (["B", "A", "C"], False, [], [], [0, 0, 0]),
            # a key below, between and above, with ties at the second splitter only
            (["Z", "M", "M", "M", "A"], False, ["B", "M"], [4, 2], [2, 1, 1, 2, 0]),
        ]
        for record_keys, descending, split_keys, split_ranks, expected in rows:
            with self.subTest(keys=record_keys, splitters=list(zip(split_keys, split_ranks)),
                              descending=descending):
                span = len(record_keys)
                splitters = Splitters(
                    keys(*split_keys) if split_keys else np.array([], dtype="S1"),
                    np.array(split_ranks, dtype=np.uint64), span)
                got = bucket_of(keys(*record_keys), ranks(range(span), span, descending),
                                splitters)
                self.assertEqual(list(got), expected)

    def test_splitters_of_a_sample(self):
        from zat_dask.order import bucket_of, choose_splitters
        rows = [
            # (sampled keys in place order, partitions, splitters as (key, rank))
            (["A"] * 9 + ["B"], 3, [(b"A", 3), (b"A", 6)]),
            (["D", "B", "C", "A"], 2, [(b"C", 2)]),
            (["D", "B", "C", "A"], 4, [(b"B", 1), (b"C", 2), (b"D", 0)]),
            (["D", "B", "C", "A"], 1, []),
            ([], 3, []),
        ]
        for sample, partitions, expected in rows:
            with self.subTest(sample=sample, partitions=partitions):
                span = len(sample)
                sampled = keys(*sample) if sample else np.array([], dtype="S1")
                places = ranks(range(span), span)
                splitters = choose_splitters(sampled, places, partitions, span)
                self.assertEqual(list(zip(splitters.keys.tolist(), splitters.ranks.tolist())),
                                 expected)
                # the sample's own records fall into the buckets in (key, rank) order
                got = bucket_of(sampled, places, splitters)
                order = np.lexsort((places, sampled))
                self.assertEqual(list(got[order]), sorted(got))


class RankMap(unittest.TestCase):
    def facts(self, *options):
        """zat-settings' lines for a 3-record input with `options`."""
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "in.dat"), "wb") as f:
                f.write(b"abcdefghijklmnopqrstuvwxyz0123")
            read_end, write_end = os.pipe()
            child = subprocess.run([ZAT_SETTINGS, str(write_end), "/R10", *options, "in.dat"],
                                   cwd=work, pass_fds=(write_end,), capture_output=True,
                                   check=False)
            os.close(write_end)
            with os.fdopen(read_end, "rb") as pipe:
                lines = pipe.read().decode("ascii").splitlines()
        self.assertEqual(child.returncode, 0, child)
        return dict(line.split("=", 1) for line in lines)

    def test_bucket_options_and_keys_are_zats(self):
        from zat_dask.order import KeyOrder
        records = b"abc-------ABC-------Abd-------"
        rows = [
            # (zat's options, a bucket's zat options, the keys of the three records)
            (["/L3"], "/P /R10 /C0 /L3 /B10240", [b"abc", b"ABC", b"Abd"]),
            (["/L3", "/I"], "/P /R10 /C0 /L3 /B10240 /I", [b"ABC", b"ABC", b"ABD"]),
            (["/C1", "/L2", "/V", "/B7"], "/P /R10 /C1 /L2 /B7 /V", [b"bc", b"BC", b"bd"]),
            (["/L3", "/I", "/V", "/V"], "/P /R10 /C0 /L3 /B10240 /I", [b"ABC", b"ABC", b"ABD"]),
            # a wide merge: the fan-in the job uses, chosen from its chunk with /M alone
            (["/L3", "/M"], "/P /R10 /C0 /L3 /B10240 /M6", [b"abc", b"ABC", b"Abd"]),
            (["/L3", "/M16", "/V"], "/P /R10 /C0 /L3 /B10240 /V /M16", [b"abc", b"ABC", b"Abd"]),
        ]
        for options, bucket_options, expected in rows:
            with self.subTest(options=options):
                facts = self.facts(*options)
                self.assertEqual(facts["bucket_options"], bucket_options)
                rank_map = bytes.fromhex(facts["rank_map"])
                self.assertEqual(len(rank_map), 256)
                order = KeyOrder(10, int(facts["key_column"]), int(facts["key_length"]),
                                 rank_map)
                self.assertEqual(order.keys(records).tolist(), expected)
                self.assertEqual([order.key_of(r[order.key_column:][:order.key_length])
                                  for r in (records[0:10], records[10:20], records[20:30])],
                                 expected)

    def test_contract_is_zats(self):
        """zat's release, options, and codes' names and messages come from zat-settings: the
        result lines, the exception types and zat-dask's help and banner."""
        import zat_dask
        from zat_dask import termination
        listed = subprocess.run([ZAT_SETTINGS, "--contract"], capture_output=True, check=True)
        lines = listed.stdout.decode().splitlines()
        self.assertEqual(lines[0], "release=2.00")
        self.assertIn("code=7 InvalidArgument Invalid argument", lines)
        termination.use_companion(ZAT_SETTINGS)
        self.assertEqual([termination.message(c) for c in (0, 2, 12, 13, 14)],
                         ["", "Error opening file", "Aborted by user", "Scheduler not reachable",
                          "Task failed"])
        self.assertIs(type(termination.JobEnd(7)), zat_dask.InvalidArgument)
        self.assertEqual([zat_dask.FieldNotFound.__name__, zat_dask.TaskFailed.__name__],
                         ["FieldNotFound", "TaskFailed"])
        self.assertEqual(len([n for n in zat_dask.__all__ if n not in ("sort", "Counts")]), 15)
        shown = subprocess.run([ZAT_DASK, "--help"], capture_output=True, check=True)
        options = lines[1].partition("=")[2]
        for option in ("/M[n]", "/P", "/+"):
            self.assertIn(option, options)
        self.assertTrue(shown.stdout.decode().endswith(f" ZAT-OPTIONS are zat's: {options}\n"))
        version = subprocess.run([ZAT_DASK, "--version"], capture_output=True, check=True)
        self.assertEqual(version.stdout, b"zat-dask release 2.00\n")

    def test_bucket_files_follow_the_fan_in(self):
        for options, files in (([], 6), (["/M300"], 304)):
            with self.subTest(options=options):
                self.assertEqual(int(self.facts(*options)["bucket_files"]), files)

    def test_interface_arguments_reach_zat(self):
        """The Python interface's arguments as zat-settings reads them, /M included."""
        from zat_dask.interface import zat_options
        base = dict(column=2, length=3, start_record=0, total_records=0, output="out.dat",
                    dbf_field=None, record_length=None, records_in_buffer=None,
                    merge_fan_in=None, ignore_case=False, descending=False)
        rows = (({}, "/P /R10 /C2 /L3 /B10240"),
                (dict(merge_fan_in=3, ignore_case=True), "/P /R10 /C2 /L3 /B10240 /I /M3"),
                (dict(records_in_buffer=5, descending=True), "/P /R10 /C2 /L3 /B5 /V"))
        for given, bucket in rows:
            with self.subTest(given=given):
                options = zat_options({**base, **given})
                self.assertEqual(self.facts(*options)["bucket_options"], bucket)


class Identity(unittest.TestCase):
    def test_a_rewrite_with_its_old_mtime_put_back_is_a_change(self):
        from zat_dask.identity import InputChanged, check, open_input, take_identity
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "in.dat")
            with open(path, "wb") as f:
                f.write(b"0123456789")
            before = os.stat(path)
            identity = take_identity(os.fsencode(path), 10)
            fd = open_input(path, identity)
            try:
                check(fd, identity)  # the same file: no change
                time.sleep(0.05)  # past the file system clock's tick (ctime's resolution)
                with open(path, "r+b") as f:
                    f.write(b"9876543210")
                os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
                self.assertEqual(os.stat(path).st_mtime_ns, before.st_mtime_ns)
                self.assertRaises(InputChanged, check, fd, identity)
            finally:
                os.close(fd)

    def test_the_interface_names_a_zat_it_cannot_run(self):
        import zat_dask
        with self.assertRaises(zat_dask.JobEnd) as caught:
            zat_dask.sort("in.dat", "out.dat", record_length=10, zat="/nonexistent/zat")
        self.assertEqual(caught.exception.code, 2)
        self.assertEqual(str(caught.exception).split(": ", 1)[1],
                         "/nonexistent/zat: No such file or directory")


class Shapes(unittest.TestCase):
    """The shape of the graph as the manual and graph.py work it out, and its task cap."""

    def test_shapes(self):
        from zat_dask.graph import GRAPH_TASKS, choose_shape
        rows = (
            # threads, records of 100 bytes, --partitions; ranges, buckets, groups, buckets a
            # group, ranges a combiner, combiners a group, samples, tasks
            (6, 10_000_000, None, (6, 18, 18, 1, 0, 0, 6, 147)),  # 1 GB on 6 workers
            (1600, 10 ** 10, None, (932, 1600, 40, 40, 31, 31, 64, 91_651)),  # 1 TB
            (3, 100_000, None, (3, 6, 6, 1, 0, 0, 3, 36)),  # job.py's example
            (3, 100_000, 2, (3, 2, 2, 1, 0, 0, 3, 20)),  # stages.py's: 3 maps, 6 pieces
            (1, 1, None, (1, 1, 1, 1, 0, 0, 1, 8)),  # one record
            (1, 10, 1000, (1, 10, 10, 1, 0, 0, 1, 26)),  # no more buckets than records
        )
        for threads, records, partitions, expected in rows:
            with self.subTest(threads=threads, records=records, partitions=partitions):
                s = choose_shape(threads, records, 100, partitions)
                self.assertEqual((s.ranges, s.buckets, s.groups, s.per_group,
                                  s.ranges_per_combiner, s.combiners, s.samples, s.tasks),
                                 expected)
                self.assertLessEqual(s.tasks, GRAPH_TASKS)
        # Growing the data never grows the graph past the cap.
        for records in (10 ** 11, 10 ** 12):
            self.assertLessEqual(choose_shape(1600, records, 100).tasks, GRAPH_TASKS)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ZAT_DASK, ZAT_SETTINGS = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.realpath(ZAT_DASK)))
    unittest.main(verbosity=2)
