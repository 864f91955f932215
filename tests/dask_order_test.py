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

    def test_messages_are_zats(self):
        from zat_dask import termination
        listed = subprocess.run([ZAT_SETTINGS, "--messages"], capture_output=True, check=True)
        self.assertEqual(listed.stdout.decode().splitlines()[6], "7=Invalid argument")
        termination.use_companion(ZAT_SETTINGS)
        self.assertEqual([termination.message(c) for c in (0, 2, 12, 13, 14)],
                         ["", "Error opening file", "Aborted by user", "Scheduler not reachable",
                          "Task failed"])


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ZAT_DASK, ZAT_SETTINGS = (os.path.abspath(a) for a in sys.argv[1:3])
    del sys.argv[1:3]
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.dirname(os.path.realpath(ZAT_DASK)))
    unittest.main(verbosity=2)
