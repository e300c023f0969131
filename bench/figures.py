#!/usr/bin/env python3
"""The figures of bench/run.sh, from what its runs left in its work folder.

bench/run.sh launches the commands and keeps their raw results in WORK/raw:
each timed round as hyperfine's JSON or as the shell clock's start and stop
of each command, strace's and callgrind's logs, GNU time's peak memory, the
reader benchmark's JSON, and `facts` (one "key=value" a line: the labels,
the timer, the machine). This program takes medians and ratios over the
rounds and prints the report, or the data of the size picture.

    figures.py report WORK        prints the figures of docs/performance.md
    figures.py sizes WORK DATA    writes DATA (performance-size.dat): time
                                  against file size
"""

import datetime
import json
import os
import re
import sys

# A rewrite that writes only named pages writes at most one page per
# distinct page the lines name: with offsets of eight hex digits and pages
# of 4096 bytes, a page is its line's first five digits.
PAGE_BYTES = 4096
PAGE_DIGITS = 5


def median(values):
    """The median; of an even count, the mean of the two in the middle."""
    v = sorted(values)
    n = len(v)
    return v[(n - 1) // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def rounded(value, form):
    """The value as the shell scripts wrote it and read it back: the shell
    clock and strace give microseconds, and a figure printed with FORM is
    what later figures were computed from."""
    return float(form % value)


class Work:
    def __init__(self, folder):
        self.folder = folder
        self.raw = os.path.join(folder, "raw")
        self.facts = {}
        with open(os.path.join(self.raw, "facts"), encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                self.facts[key] = value

    def fact(self, key, default=""):
        return self.facts.get(key, default)

    def flag(self, key):
        return self.facts.get(key) == "1"

    def path(self, *names):
        return os.path.join(self.raw, *names)

    def exists(self, *names):
        return os.path.exists(self.path(*names))

    def rounds(self, name):
        """Each timed round of a measurement: the seconds of each command."""
        folder = self.path(name)
        numbers = sorted(int(f.split("-")[1].split(".")[0]) for f in os.listdir(folder))
        rounds = []
        for n in numbers:
            stem = os.path.join(folder, "round-%d" % n)
            if os.path.exists(stem + ".json"):
                with open(stem + ".json", encoding="utf-8") as f:
                    rounds.append([result["mean"] for result in json.load(f)["results"]])
            else:
                rounds.append([rounded(float(stop) - float(start), "%.6f") for start, stop in clock(stem + ".clock")])
        return rounds


def clock(path):
    """The "start stop" pairs of $EPOCHREALTIME that the shell wrote."""
    with open(path, encoding="utf-8") as f:
        return [line.split() for line in f if line.strip()]


class Measurement:
    """The medians of each command over the rounds, and for each ratio
    (i, j) of commands (from 1) the median, smallest and largest of command
    i's time over command j's in the same round."""

    def __init__(self, rounds, ratios=()):
        columns = len(rounds[0])
        self.times = [rounded(median([r[c] for r in rounds]), "%.4f") for c in range(columns)]
        self.ratios = []
        for i, j in ratios:
            # hyperfine takes the shell's own start-up off each time, which
            # can leave nothing of a command that takes a millisecond.
            v = [r[i - 1] / r[j - 1] for r in rounds if r[j - 1] > 0]
            if not v:
                self.ratios.append((float("nan"),) * 3)
            else:
                self.ratios.append((median(v), min(v), max(v)))


def measured(work, name, ratios=()):
    return Measurement(work.rounds(name), ratios)


def traced(path, file):
    """The bytes that the write calls of an strace log put into FILE, and
    the seconds spent in fdatasync or fsync on it."""
    written = 0
    sync = 0.0
    marker = "<" + file + ">"
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if "(" not in line or marker not in line:
                continue
            call = re.sub(r"^[0-9]+ +", "", line[: line.index("(")])
            if call.endswith("sync"):
                sync += float(line.split()[-1].strip("<>"))
            else:
                m = re.search(r"= ([0-9]+) <", line)
                if m:
                    written += int(m.group(1))
    return written, rounded(sync, "%.6f")


def instructions(work, suffix):
    """Callgrind's count of a whole run, in millions."""
    if work.exists("callgrind%s.failed" % suffix):
        return "failed"
    with open(work.path("callgrind%s.log" % suffix), encoding="utf-8", errors="replace") as f:
        counts = ["%.1f M" % (float(line.split()[-1]) / 1e6) for line in f if "Collected :" in line]
    return "\n".join(counts)


def top_functions(work, suffix):
    """The three functions that cost the most in callgrind_annotate's
    listing, by their short names, in millions: the reader's scan
    (feed_bytes, which holds the batch's stores where the compiler puts them
    inline), the stores and the rewrite's overlay."""
    if not work.exists("annotate%s.txt" % suffix):
        return ""
    shown = []
    listing = False
    with open(work.path("annotate%s.txt" % suffix), encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if "file:function" in line:
                listing = True
                continue
            if not listing or len(shown) == 3 or not re.match(r"^ *[0-9,]+ ", line):
                continue
            count = int(line.split()[0].replace(",", ""))
            name = re.sub(r"^[^:]*:", "", line, count=1)
            name = name.replace("(anonymous namespace)::", "")
            name = re.sub(r"\(.*", "", name, count=1)
            while True:
                shorter = re.sub(r"<[^<>]*>", "", name)
                if shorter == name:
                    break
                name = shorter
            name = re.sub(r".*::", "", name, count=1)
            shown.append("%s %.1f M" % (name, count / 1e6))
    return ", ".join(shown)


def reader_time(work):
    """The reader benchmark's time per line: the median of its repetitions,
    or its only run."""
    if not work.fact("reader"):
        return "not built"
    try:
        with open(work.path("reader.json"), encoding="utf-8") as f:
            benchmarks = json.load(f).get("benchmarks", [])
    except (OSError, ValueError):
        return "failed"
    last = middle = None
    for entry in benchmarks:
        if "per_line" not in entry:
            continue
        last = entry["per_line"]
        if entry.get("name", "").endswith("_median"):
            middle = entry["per_line"]
    value = middle if middle is not None else last
    return "failed" if value is None else "%.1f ns per line" % (value * 1e9)


def peak(work, name):
    """GNU time's maximum resident set size, its output's last line."""
    with open(work.path(name), encoding="utf-8") as f:
        return f.read().splitlines()[-1]


def distinct_pages(path):
    with open(path, encoding="utf-8") as f:
        return len({line.split()[0][:PAGE_DIGITS] for line in f if line.split()})


def row(label, tool, peer, ratio):
    value, lo, hi = ratio
    print("%-58s %9.4fs %9.4fs %8.4f  (%.4f-%.4f)" % (label, tool, peer, value, lo, hi))


def header(first):
    print("%-58s %10s %10s %8s  %s" % ("", first, "peer", "ratio", "(min-max of rounds)"))


def tmpfs_note(work):
    if work.fact("work_filesystem") == "tmpfs":
        print("note: the work folder is on tmpfs, where a sync has no disk to wait for; set TMPDIR to a folder on a disk")


def report(work):
    old = work.flag("old")
    big, lines = work.fact("big_label"), work.fact("lines_label")
    ten_load = measured(work, "ten-load", [(1, 2)])
    ten_cat = measured(work, "ten-cat", [(1, 2)])
    ten_dd = measured(work, "ten-dd", [(1, 2)])
    heavy = measured(work, "heavy", [(1, 2), (3, 2)] if old else [(1, 2)])
    make_ten = measured(work, "make-ten", [(1, 2)])
    make_many = measured(work, "make-many", [(1, 2), (3, 2)])

    print()
    if work.flag("smoke"):
        print("SMOKE RUN: tiny data and two rounds; these figures mean nothing.")
    print("quorvane against its peers: median of %s alternating rounds after a warm-up round, timed by %s"
          % (work.fact("pairs"), work.fact("timer")))
    print(work.fact("machine"))
    tmpfs_note(work)
    header("quorvane")
    row("10 lines on %s, sync included (peer: the load alone)" % big, *ten_load.times, ten_load.ratios[0])
    row("10 lines on %s (peer: cat FILE > /dev/null)" % big, *ten_cat.times, ten_cat.ratios[0])
    if old:
        old_load = measured(work, "old-ten-load", [(1, 2)])
        old_cat = measured(work, "old-ten-cat", [(1, 2)])
        row("  before: 10 lines (peer: its own load alone)", *old_load.times, old_load.ratios[0])
        row("  before: 10 lines (peer: cat FILE > /dev/null)", *old_cat.times, old_cat.ratios[0])
    row("10 lines on %s (peer: dd rewriting the file)" % big, *ten_dd.times, ten_dd.ratios[0])
    row("%s on %s, sync included (peer: xxd -r)" % (lines, big), *heavy.times[:2], heavy.ratios[0])
    if old:
        row("  before: %s (peer: xxd -r)" % lines, heavy.times[2], heavy.times[1], heavy.ratios[1])

    if work.flag("strace"):
        file = work.fact("traced_file")
        syncs = []
        for n in range(int(work.fact("pairs"))):
            ten_written, ten_sync = traced(work.path("trace-ten-%d.log" % n), file)
            heavy_written, heavy_sync = traced(work.path("trace-heavy-%d.log" % n), file)
            _, dd_sync = traced(work.path("trace-dd-%d.log" % n), file)
            (start, stop), = clock(work.path("dd-%d.clock" % n))
            syncs.append((ten_sync, heavy_sync, dd_sync, rounded(float(stop) - float(start), "%.6g")))
        # For each column: the median, then the smallest and largest.
        ten_s, heavy_s, dd_s, dd_whole = (
            [rounded(f(column), "%.4f") for f in (median, min, max)] for column in zip(*syncs))
        pages = distinct_pages(os.path.join(work.folder, "ten.txt"))
        before = ""
        if old:
            before = "; before: %d bytes" % traced(work.path("trace-old.log"), work.fact("old_traced_file"))[0]
        print("%-58s %s bytes (bound: %s pages = %s bytes)%s"
              % ("bytes written to the file, 10 lines", ten_written, pages, pages * PAGE_BYTES, before))
        print("%-58s %.4fs (%.4f-%.4f of rounds)" % ("the sync of those 10 lines (fdatasync)", *ten_s))
        print("%-58s %.4fs (%.4f-%.4f of rounds), after writing %.1f MiB"
              % ("the sync of %s (fdatasync)" % lines, *heavy_s, rounded(heavy_written / 1048576, "%.6g")))
        print("%-58s %.4fs, of which its fdatasync %.4fs"
              % ("dd conv=fdatasync writing the same file in place", dd_whole[0], dd_s[0]))
    else:
        print("%-58s %s" % ("bytes written and the sync", "not measured: strace is not installed"))

    if work.flag("valgrind"):
        counted, functions = instructions(work, ""), top_functions(work, "")
        old_counted = instructions(work, "-old") if old else ""
        old_functions = top_functions(work, "-old") if old else ""
    else:
        counted, functions, old_counted, old_functions = "not counted: valgrind is not installed", "", "", ""
    print("%-58s %s%s" % ("instructions (callgrind), %s" % work.fact("callgrind_label"), counted,
                          "; before: " + old_counted if old_counted else ""))
    if functions:
        print("%-58s %s%s" % ("  of which", functions, "; before: " + old_functions if old_functions else ""))
    print("%-58s %s" % ("reader alone, random offsets (Google Benchmark)", reader_time(work)))

    header("make")
    row("make, %s differences in the last bytes (peer: cmp)" % work.fact("make_ten_lines"),
        *make_ten.times, make_ten.ratios[0])
    row("make, %s differences on %s (peer: cmp -l)" % (work.fact("make_many_lines"), big),
        *make_many.times[:2], make_many.ratios[0])
    cat_many, cmp_many = make_many.times[2], make_many.times[1]
    share = rounded(cat_many / cmp_many if cmp_many > 0 else 0, "%.6g")
    print("%-58s %9.4fs, %.4f of cmp -l" % ("  reading both files alone (cat A B > /dev/null)", cat_many, share))
    print("%-58s %s KiB" % ("peak resident set, 1 byte of a 4 KiB file", peak(work, "peak-small")))
    print("%-58s %s KiB" % ("peak resident set, 10 lines on the %s file" % big, peak(work, "peak-big")))


def sizes(work, data):
    """Writes the size picture's data file."""
    old = work.flag("old")
    today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    with open(data, "w", encoding="utf-8") as out:
        out.write("# Wall seconds for 10 random patch lines on a random file, the file in the page cache:\n")
        out.write("# the median of %s rounds (quorvane, cat FILE > /dev/null, xxd -r LINES FILE%s)\n"
                  % (work.fact("pairs"), ", quorvane before" if old else ""))
        out.write("# after a warm-up round, timed by %s. Made by bench/run.sh --plot on %s.\n"
                  % (work.fact("timer"), today))
        out.write("# %s\n" % work.fact("machine"))
        out.write("# size_mib quorvane cat xxd_r quorvane_before\n")
        for size in work.fact("sizes").split():
            times = ["%.4f" % t for t in measured(work, "size-" + size).times]
            if not old:
                times.append("NaN")
            out.write("%.3f %s\n" % (int(size) / 1048576, " ".join(times)))
    tmpfs_note(work)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "report":
        report(Work(sys.argv[2]))
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "sizes":
        sizes(Work(sys.argv[2]), sys.argv[3])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
