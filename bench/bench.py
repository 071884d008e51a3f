#!/usr/bin/env python3
"""Times `tessary scan` side by side with du, ncdu, duc and gdu, and the query commands.

Started by bench/run.sh, which installs the peers and builds tessary first.

    bench.py --tessary PATH scan    [--sizes 100k,1m] [--runs 5] [--no-cold] [--cold-only]
    bench.py --tessary PATH queries [--runs 5]
    bench.py --tessary PATH profile
    bench.py --tessary PATH floor   [--sizes 1m] [--runs 3]

Trees are built once by make_tree.py under /var/tmp/korvane-bench/trees and reused
while their manifest matches the generator's version, size and seed.  Each command
gets one warm-up run and then --runs timed runs; within a run the commands take turns
(in a rotating order), so the machine's load falls on all of them alike.  Wall time
comes from the monotonic clock around the child, peak RSS and CPU time from wait4's
rusage of that child.  Cold runs drop the page cache (as root) before every run.
Results: a Markdown report on standard output and in WORK/results-<time>.md, the
raw figures in WORK/results-<time>.json.
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_tree  # noqa: E402  (same folder)

WORK = os.environ.get('KORVANE_BENCH_DIR', '/var/tmp/korvane-bench')
SIZES = {'10k': 10000, '100k': 100000, '1m': 1000000, '3m': 3000000}
SEED = '1'
TIME = '/usr/bin/time'   # GNU time, Debian package "time"
NOT_AVAILABLE = 'not available in this build'


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def loadavg():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


# ---- trees -------------------------------------------------------------------------
def tree(size):
    """Path and manifest of the benchmark tree of `size` files, built if missing."""
    n = SIZES[size]
    root = os.path.join(WORK, 'trees', 't' + size)
    manifest_path = root + '.manifest.json'
    try:
        with open(manifest_path) as f:
            m = json.load(f)
        if (m.get('version'), m.get('files'), m.get('seed')) == (make_tree.VERSION, n, SEED) \
                and os.path.isdir(root):
            return root, m
    except (OSError, ValueError):
        pass
    log(f'building tree {root} ({n} files); it is kept for later runs')
    subprocess.run([sys.executable, os.path.join(HERE, 'make_tree.py'), root, '-n', str(n),
                    '--seed', SEED, '--force'], check=True, stdout=sys.stderr)
    with open(manifest_path) as f:
        return root, json.load(f)


# ---- running one command -----------------------------------------------------------
def run_once(argv, stdout_path=None):
    """Runs argv and returns wall seconds, peak RSS (KiB), CPU seconds, status, stderr.

    Peak RSS and CPU come from GNU time: Linux carries ru_maxrss across exec, so a
    child forked from this (large) Python process would report Python's size.
    """
    scratch = os.path.join(WORK, 'scratch')
    err_path, usage_path = os.path.join(scratch, 'stderr.txt'), os.path.join(scratch, 'usage')
    with open(err_path, 'wb') as err, \
            open(stdout_path or os.devnull, 'wb') as out:
        start = time.monotonic()
        proc = subprocess.run([TIME, '-f', '%M %U %S %x', '-o', usage_path] + argv,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        wall = time.monotonic() - start
    with open(err_path, 'rb') as f:
        stderr = f.read().decode('utf-8', 'replace').strip()
    with open(usage_path) as f:
        # GNU time adds "Command exited with non-zero status N" before its line.
        rss, user, system, status = f.read().split('\n')[-2].split()
    return {'wall': wall, 'rss_kib': int(rss), 'user': float(user), 'sys': float(system),
            'cpu': float(user) + float(system), 'status': int(status), 'stderr': stderr[-400:]}


def drop_caches():
    # Only this file system: a global sync waits on every other mount's writeback.
    subprocess.run(['sync', '--file-system', WORK], check=False)
    with open('/proc/sys/vm/drop_caches', 'w') as f:
        f.write('3\n')


def can_drop_caches():
    try:
        drop_caches()
        return True, ''
    except OSError as e:
        return False, f'cannot drop the page cache ({e.strerror}); cold runs skipped'


class Tool:
    """One command of the comparison; `prepare` gives it fresh output locations."""

    def __init__(self, name, shown, argv_fn, needs, stdout=None):
        self.name, self.shown, self.argv_fn, self.needs = name, shown, argv_fn, needs
        self.stdout = stdout
        self.runs = []
        self.skip = None

    def available(self):
        if not shutil.which(self.needs) and not os.access(self.needs, os.X_OK):
            return f'{self.needs} is not installed (apt-get install {self.needs}); skipped'
        return None


def fresh(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)
    return path


def scan_tools(tessary, root):
    s = os.path.join(WORK, 'scratch')
    data = os.path.join(s, 'tessary-data')
    out = os.path.join(s, 'tessary-record.json')

    def ours():
        fresh(data)
        return [tessary, '--data', data, '--root', root, '--json', 'scan']

    def ncdu():
        return ['ncdu', '-0', '-x', '-o', fresh(os.path.join(s, 'ncdu.json')), root]

    def duc():
        return ['duc', 'index', '-H', '-d', fresh(os.path.join(s, 'duc.db')), root]

    return [
        Tool('tessary', 'tessary --data FRESH --root T --json scan', ours, tessary, stdout=out),
        Tool('du', 'du -s -B1 T', lambda: ['du', '-s', '-B1', root], 'du',
             stdout=os.path.join(s, 'du.txt')),
        Tool('ncdu', 'ncdu -0 -x -o OUT T', ncdu, 'ncdu'),
        Tool('duc', 'duc index -H -d FRESH_DB T', duc, 'duc'),
        Tool('gdu', 'gdu -n -p T', lambda: ['gdu', '-n', '-p', root], 'gdu'),
    ]


def outcome_problem(tool, r):
    """Why a finished run does not count, or None."""
    if r['status'] == 0:
        return None
    if NOT_AVAILABLE in r['stderr']:
        return f'{tool.name}: not available in this build ({r["stderr"][:160]})'
    return f'{tool.name}: exit status {r["status"]}: {r["stderr"][:300]}'


def series(tools, runs, cold, label):
    """Warm-up plus `runs` rounds; the tools take turns in a rotating order."""
    live = [t for t in tools if not t.skip]
    for rnd in range(runs + 1):
        order = live[rnd % len(live):] + live[:rnd % len(live)] if live else []
        for t in order:
            if t.skip:
                continue
            argv = t.argv_fn()
            if cold:
                drop_caches()
            r = run_once(argv, t.stdout)
            r['load'] = loadavg()
            problem = outcome_problem(t, r)
            if problem:
                t.skip = problem
                log(f'  {label}: {problem}')
                continue
            if rnd > 0:
                t.runs.append(r)
            log(f'  {label} {"warm-up" if rnd == 0 else "run %d" % rnd}: {t.name:8s} '
                f'{r["wall"]:7.3f} s  {r["rss_kib"] / 1024:7.1f} MiB  load {r["load"]}')


def summary(t):
    walls = [r['wall'] for r in t.runs]
    return {'median': statistics.median(walls), 'min': min(walls), 'max': max(walls),
            'cpu': statistics.median(r['cpu'] for r in t.runs),
            'user': statistics.median(r['user'] for r in t.runs),
            'sys': statistics.median(r['sys'] for r in t.runs),
            'rss_mib': max(r['rss_kib'] for r in t.runs) / 1024, 'n': len(walls)}


def paired_ratio(ours, peer):
    """Median over rounds of ours/peer, using only rounds where both ran."""
    k = min(len(ours.runs), len(peer.runs))
    if k == 0:
        return None
    return statistics.median(ours.runs[i]['wall'] / peer.runs[i]['wall'] for i in range(k))


def check_outputs(tools, manifest):
    """Sanity of what the last runs produced, against the tree's manifest."""
    notes = []
    fig = manifest['figures']
    du = next((t for t in tools if t.name == 'du' and t.runs), None)
    if du:
        with open(du.stdout) as f:
            got = int(f.read().split()[0])
        ok = 'matches' if got == fig['du_bytes'] else 'DIFFERS from'
        notes.append(f'du printed {got}, which {ok} the manifest ({fig["du_bytes"]})')
    ours = next((t for t in tools if t.name == 'tessary' and t.runs), None)
    if ours:
        try:
            with open(ours.stdout) as f:
                rec = json.load(f)
            notes.append('tessary record: ' + ', '.join(
                f'{k} {rec.get(k)}' for k in ('files', 'directories', 'symlinks',
                                              'hardlink_aliases', 'errors',
                                              'duration_seconds')))
            notes.append(f'manifest: files {fig["files"]}, directories {fig["dirs"]}, '
                         f'symlinks {fig["symlinks"]}, entries {fig["entries"]}, '
                         f'non-UTF-8 paths {fig["nonutf8_paths"]}')
        except (OSError, ValueError) as e:
            notes.append(f'tessary record unreadable: {e}')
    return notes


def scan_mode(args, report):
    cold_ok, cold_why = can_drop_caches() if not args.no_cold else (False, 'cold runs not asked')
    if args.cold_only and not cold_ok:
        sys.exit(cold_why)
    modes = ([] if args.cold_only else ['warm']) + (['cold'] if cold_ok else [])
    results = []
    for size in args.sizes.split(','):
        root, manifest = tree(size)
        for mode in modes:
            tools = scan_tools(args.tessary, root)
            for t in tools:
                t.skip = t.available()
                if t.skip:
                    log(f'  {t.skip}')
            load_before = loadavg()
            log(f't{size} {mode}: {len(tools)} commands, 1 warm-up + {args.runs} runs, '
                f'load {load_before}')
            series(tools, args.runs, mode == 'cold', f't{size} {mode}')
            # Check the outputs now: the next tree's runs overwrite them.
            results.append((size, mode, manifest, tools, load_before, loadavg(),
                            check_outputs(tools, manifest)))
    report.append('## Scan: tessary against du, ncdu, duc and gdu\n')
    report.append('Wall seconds: median, min and max of the timed runs. user/sys: median CPU '
                  'seconds of the process. RSS: the largest peak over the runs. "ours/this": '
                  'median(tessary) / median(this); "paired": median over rounds of '
                  'tessary/this within one round; "CPU ours/this": the same for user+sys.\n')
    report.append('| tree | cache | command | median s | min s | max s | user s | sys s '
                  '| peak RSS MiB | ours/this | paired | CPU ours/this |')
    report.append('|---|---|---|---|---|---|---|---|---|---|---|---|')
    notes = []
    for size, mode, manifest, tools, lb, la, checks in results:
        ours = next(t for t in tools if t.name == 'tessary')
        for t in tools:
            if not t.runs:
                report.append(f'| t{size} | {mode} | `{t.shown}` | {t.skip or "no runs"} '
                              '| | | | | | | | |')
                continue
            s = summary(t)
            ratio = paired = cpu = ''
            if ours.runs and t is not ours:
                ratio = '%.2f' % (summary(ours)['median'] / s['median'])
                paired = '%.2f' % paired_ratio(ours, t)
                cpu = '%.2f' % (summary(ours)['cpu'] / max(s['cpu'], 0.001))
            report.append(f'| t{size} | {mode} | `{t.shown}` | {s["median"]:.3f} | '
                          f'{s["min"]:.3f} | {s["max"]:.3f} | {s["user"]:.2f} | '
                          f'{s["sys"]:.2f} | {s["rss_mib"]:.1f} | {ratio} | {paired} | {cpu} |')
        notes.append(f'- t{size} {mode}: load average {lb} before, {la} after; '
                     f'{manifest["figures"]["entries"]} entries')
        notes.extend('  - ' + n for n in checks)
    report.append('')
    report.extend(notes)
    report.append('')
    return [{'tree': s, 'cache': m, 'load': [lb, la],
             'tools': {t.name: {'command': t.shown, 'skip': t.skip, 'runs': t.runs}
                       for t in tools}}
            for s, m, _, tools, lb, la, _ in results]


# ---- queries -------------------------------------------------------------------------
def catalog(args, root):
    """A data directory holding the published catalog of `root`, scanned once."""
    data = os.path.join(WORK, 'catalog-t1m')
    stamp = os.path.join(WORK, 'catalog-t1m.stamp')
    want = f'{os.path.getmtime(args.tessary)} {root}'
    if os.path.exists(os.path.join(data, 'index.sqlite')) and os.path.exists(stamp) \
            and open(stamp).read() == want:
        return data
    fresh(data)
    log(f'scanning {root} into {data} for the query timings')
    r = run_once([args.tessary, '--data', data, '--root', root, '--json', 'scan'])
    if r['status'] != 0:
        sys.exit(f'tessary scan failed: {r["stderr"]}')
    with open(stamp, 'w') as f:
        f.write(want)
    return data


def query_mode(args, report):
    root, manifest = tree('1m')
    data = catalog(args, root)
    sel = manifest['figures'].get('selection_10k', {})
    home = os.path.join(root, 'Users', 'alice')
    base = [args.tessary, '--data', data, '--json']
    commands = [
        ('status', [], '< 50 ms'),
        ('top', [], '< 50 ms'),
        ('top --kind files', ['--kind', 'files'], '< 50 ms'),
        ('top --kind candidates', ['--kind', 'candidates'], '< 50 ms'),
        ('browse T/Users/alice', [home], '< 50 ms'),
        ('search report', ['report'], '< 1 s'),
        ('growth', [], '< 50 ms'),
        ('duplicates', [], '< 1 s'),
        ('plan T/Users/alice/projects', [os.path.join(home, 'projects')], '< 50 ms'),
        (f'measure SEL ({sel.get("files")} files)', [sel.get('path', home)], 'record'),
    ]
    files_of = {commands[-1][0]: sel.get('files'), 'measure BIG (10000 files)': 10000}
    # The first 10,000 files of a 20,000-file folder: the default file cap stops there.
    big = manifest.get('huge_dirs', [])[:1]
    if big:
        commands.append(('measure BIG (10000 files)', big, 'record'))
    tools = []
    for shown, extra, target in commands:
        sub = shown.split()[0]
        t = Tool(sub, shown, lambda sub=sub, extra=extra: base + [sub] + extra, args.tessary,
                 stdout=os.path.join(WORK, 'scratch', 'query.json'))
        t.target = target
        tools.append(t)
    load_before = loadavg()
    log(f'queries on the t1m catalog: 1 warm-up + {args.runs} runs, load {load_before}')
    series(tools, args.runs, False, 'query')
    report.append('## Query commands on the t1m catalog (whole process, warm cache)\n')
    report.append(f'`tessary --data D --json COMMAND`; SEL = `{sel.get("path")}`; '
                  f'load average {load_before} before, {loadavg()} after.\n')
    report.append('| command | median ms | min ms | max ms | peak RSS MiB | target |')
    report.append('|---|---|---|---|---|---|')
    for t in tools:
        if not t.runs:
            report.append(f'| `{t.shown}` | {t.skip} | | | | {t.target} |')
            continue
        s = summary(t)
        report.append(f'| `{t.shown}` | {s["median"] * 1000:.1f} | {s["min"] * 1000:.1f} | '
                      f'{s["max"] * 1000:.1f} | {s["rss_mib"]:.1f} | {t.target} |')
    report.append('')
    for t in tools:
        if t.runs and files_of.get(t.shown):
            per = summary(t)['median'] / files_of[t.shown] * 1e6
            report.append(f'- `{t.shown}`: {per:.1f} µs per file (whole process)')
    report.append(f'\nBIG = `{big[0]}`.\n' if big else '')
    return [{'queries': {t.shown: {'skip': t.skip, 'runs': t.runs} for t in tools},
             'load': load_before}]


# ---- profile -------------------------------------------------------------------------
def busy_by_thread(perf_data, step=0.5):
    """How busy each thread of a recorded scan was, per `step` seconds (from
    999 Hz cpu-clock samples: 100 % is one core)."""
    r = subprocess.run(['perf', 'script', '-i', perf_data, '-F', 'comm,time'],
                       capture_output=True, text=True)
    counts, start = {}, None
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        t = float(parts[-1].rstrip(':'))
        start = t if start is None else start
        key = (' '.join(parts[:-1]), int((t - start) / step))
        counts[key] = counts.get(key, 0) + 1
    threads = sorted({k[0] for k in counts})
    last = max((k[1] for k in counts), default=-1)
    rows = ['### Busy share of each thread over time (one core = 100 %)\n',
            '| from s | ' + ' | '.join(threads) + ' |', '|---|' + '---|' * len(threads)]
    for b in range(last + 1):
        rows.append(f'| {b * step:.1f} | ' + ' | '.join(
            f'{100 * counts.get((th, b), 0) / (999 * step):.0f} %' for th in threads) + ' |')
    return '\n'.join(rows) + '\n'


def profile_mode(args, report):
    """Where one scan spends its time.

    perf samples the CPU clock (user and kernel) when it can; the instruction counter
    is often missing on virtual machines, so callgrind also counts the user-space
    instructions of a t100k scan by function.
    """
    out = os.path.join(WORK, 'profile')
    os.makedirs(out, exist_ok=True)
    data = os.path.join(WORK, 'scratch', 'profile-data')

    def scan(root):
        fresh(data)
        return [args.tessary, '--data', data, '--root', root, '--json', 'scan']
    size = args.sizes.split(',')[-1]
    root, _ = tree(size)
    if shutil.which('perf'):
        target = os.path.join(out, f'perf-t{size}.data')
        r = subprocess.run(['perf', 'record', '-e', 'cpu-clock', '-F', '999', '-g', '-o',
                            target, '--'] + scan(root), capture_output=True, text=True)
        if r.returncode == 0:
            for sort in ('dso', 'dso,sym'):
                rep = subprocess.run(['perf', 'report', '-i', target, '--stdio', '--no-children',
                                      '--sort', sort, '-g', 'none', '--percent-limit', '0.7'],
                                     capture_output=True, text=True)
                lines = [ln for ln in rep.stdout.splitlines() if ln and not ln.startswith('#')]
                report.append(f'### perf, cpu-clock samples of one t{size} scan, by {sort}\n')
                report.append('```\n' + '\n'.join(lines[:30]) + '\n```\n')
            report.append(busy_by_thread(target))
        else:
            report.append(f'perf record failed: {r.stderr.strip()[-300:]}\n')
    root, _ = tree('100k')
    target = os.path.join(out, 'callgrind-t100k.out')
    subprocess.run(['valgrind', '--tool=callgrind', f'--callgrind-out-file={target}']
                   + scan(root), check=True, capture_output=True)
    ann = subprocess.run(['callgrind_annotate', '--inclusive=yes', target],
                         capture_output=True, text=True)
    report.append('### callgrind, user-space instructions of one t100k scan (inclusive)\n')
    report.append('```\n' + '\n'.join(ann.stdout.splitlines()[:60]) + '\n```\n')
    if shutil.which('strace'):
        counts = os.path.join(out, 'strace-t100k.txt')
        subprocess.run(['strace', '-c', '-f', '-o', counts] + scan(root), capture_output=True)
        with open(counts) as f:
            report.append('### system calls of one t100k scan (strace -c)\n')
            report.append('```\n' + ''.join(f.readlines()[:25]) + '```\n')
    return []


# ---- floor ----------------------------------------------------------------------------
def disk_reads(device):
    """(read requests, bytes read, milliseconds busy) of `device` so far."""
    with open('/proc/diskstats') as f:
        for line in f:
            p = line.split()
            if p[2] == device:
                return int(p[3]), int(p[5]) * 512, int(p[12])
    return 0, 0, 0


def backing_device(path):
    r = subprocess.run(['findmnt', '-no', 'SOURCE', '-T', path], capture_output=True, text=True)
    return os.path.basename(r.stdout.strip())


def floor_mode(args, report):
    """What a scan cannot go below on this machine, phase by phase.

    The walk: bench/walk_floor.cpp lists and reads metadata with 1, 2 and 4 threads and
    keeps nothing, warm and cold (with the disk's read requests and busy time).  The
    scan: its walk (the record's duration_seconds) and the rest (finishing script,
    publication).  The finishing script alone, as the scan runs it, on a copy of the
    scan's catalog with the indexes and statistics dropped, with and without
    PRAGMA threads=2 (the sorter's helper threads).
    """
    size = args.sizes.split(',')[-1]
    root, _ = tree(size)
    scratch = os.path.join(WORK, 'scratch')
    floor = os.path.join(scratch, 'walk_floor')
    subprocess.run(['g++', '-O2', '-std=c++20', '-pthread', '-o', floor,
                    os.path.join(HERE, 'walk_floor.cpp')], check=True)
    cold_ok, why = can_drop_caches()
    device = backing_device(root)
    rows = []
    for cold in ([False, True] if cold_ok and not args.no_cold else [False]):
        if not cold:
            subprocess.run([floor, root, '2'], capture_output=True)  # warm the cache
        for threads in (1, 2, 4):
            walls, reads = [], None
            for _ in range(args.runs):
                if cold:
                    drop_caches()
                before = disk_reads(device)
                out = subprocess.run([floor, root, str(threads)], capture_output=True,
                                     text=True, check=True).stdout.split()
                after = disk_reads(device)
                walls.append(float(out[1]))
                reads = [a - b for a, b in zip(after, before)]
            rows.append((('cold' if cold else 'warm'), threads, int(out[0]),
                         statistics.median(walls), min(walls), max(walls), reads))
    report.append(f'## Floors on t{size}\n')
    if not cold_ok:
        report.append(why + '\n')
    report.append(f'### The walk alone (`walk_floor T N`, {args.runs} runs; disk figures of the '
                  f'last run, device {device})\n')
    report.append('| cache | threads | entries | median s | min s | max s | '
                  'disk reads | MB read | disk busy s |')
    report.append('|---|---|---|---|---|---|---|---|---|')
    for cache, threads, n, med, lo, hi, (req, byt, busy) in rows:
        report.append(f'| {cache} | {threads} | {n:,} | {med:.2f} | {lo:.2f} | {hi:.2f} | '
                      f'{req:,} | {byt / 1e6:.0f} | {busy / 1000:.2f} |')
    report.append('')

    data = os.path.join(scratch, 'floor-data')
    phases = []
    for _ in range(args.runs):
        fresh(data)
        r = run_once([args.tessary, '--data', data, '--root', root, '--json', 'scan'])
        walk = subprocess.run(['sqlite3', os.path.join(data, 'index.sqlite'),
                               "SELECT json_extract(value, '$.duration_seconds') FROM meta"],
                              capture_output=True, text=True, check=True).stdout.strip()
        phases.append((r['wall'], float(walk), r['cpu']))
    report.append(f'### One scan, by phase (warm, {args.runs} runs, medians)\n')
    wall = statistics.median(p[0] for p in phases)
    walk = statistics.median(p[1] for p in phases)
    cpu = statistics.median(p[2] for p in phases)
    report.append(f'whole scan {wall:.2f} s (CPU {cpu:.2f} s); walk with inserts {walk:.2f} s; '
                  f'after the walk (finishing script, publication, history) {wall - walk:.2f} s\n')

    base = os.path.join(scratch, 'floor-base.sqlite')
    shutil.copyfile(os.path.join(data, 'index.sqlite'), base)
    subprocess.run(['sqlite3', base, 'DROP INDEX entries_parent; DROP INDEX entries_size; '
                    'DROP INDEX entries_cat; DROP TABLE sqlite_stat1;'], check=True)
    finish = ('CREATE INDEX entries_parent ON entries(parent); '
              'CREATE INDEX entries_size ON entries(kind,allocated DESC); '
              'CREATE INDEX entries_cat ON entries(kind,category); ANALYZE;')
    settings = 'PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; ' \
               'PRAGMA temp_store=FILE; PRAGMA cache_size=-4096; '
    report.append(f'### The finishing script alone (sqlite3, {args.runs} runs each, '
                  'alternating)\n')
    report.append('| settings before it | median s | min s | max s | peak RSS MiB |')
    report.append('|---|---|---|---|---|')
    variants = [('as the scan runs it', settings), ('plus PRAGMA threads=2', settings +
                                                     'PRAGMA threads=2; ')]
    results = {name: [] for name, _ in variants}
    copy = os.path.join(scratch, 'floor-finish.sqlite')
    for _ in range(args.runs):
        for name, pragmas in variants:
            shutil.copyfile(base, copy)
            subprocess.run(['sync', '--file-system', copy], check=False)
            results[name].append(run_once(['sqlite3', copy, pragmas + finish]))
    for name, _ in variants:
        walls = [r['wall'] for r in results[name]]
        rss = max(r['rss_kib'] for r in results[name]) / 1024
        report.append(f'| {name} | {statistics.median(walls):.2f} | {min(walls):.2f} | '
                      f'{max(walls):.2f} | {rss:.1f} |')
    report.append('')
    for path in (base, copy):
        os.unlink(path)
    return []


# ---- report ---------------------------------------------------------------------------
def machine():
    def first(cmd):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
            return (r.stdout or r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return 'unknown'
    mem = first(['awk', '/MemTotal/ {printf "%.1f GiB", $2/1048576}', '/proc/meminfo'])
    cpu = first(['awk', '-F: ', '/model name/ {print $2; exit}', '/proc/cpuinfo'])
    fs = first(['findmnt', '-no', 'FSTYPE,OPTIONS', '-T', WORK])
    return [f'- date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC',
            f'- machine: {os.cpu_count()} cores ({cpu}), {mem} memory, kernel {platform.release()}',
            f'- trees: {WORK}/trees on {fs}',
            f'- load average at start: {loadavg()}',
            f'- tools: {first(["du", "--version"])}; {first(["ncdu", "-v"])}; '
            f'{first(["duc", "--version"])}; {first(["gdu", "--version"])}']


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('mode', choices=['scan', 'queries', 'all', 'profile', 'floor'], nargs='?',
                    default='scan')
    ap.add_argument('--tessary', required=True, help='the engine executable to time')
    ap.add_argument('--sizes', default='100k,1m', help='comma list of ' + ','.join(SIZES))
    ap.add_argument('--runs', type=int, default=5, help='timed runs after one warm-up')
    ap.add_argument('--no-cold', action='store_true', help='warm cache only')
    ap.add_argument('--cold-only', action='store_true', help='cold cache only')
    args = ap.parse_args()
    for s in args.sizes.split(','):
        if s not in SIZES:
            ap.error(f'unknown size {s!r}; choose from {", ".join(SIZES)}')
    if args.runs < 1:
        ap.error('--runs must be at least 1')
    args.tessary = os.path.abspath(args.tessary)
    os.makedirs(os.path.join(WORK, 'scratch'), exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime('%Y%m%dT%H%M%SZ')
    version = subprocess.run([args.tessary, '--version'], capture_output=True, text=True)
    report = [f'# Benchmark run {stamp}\n'] + machine() + [
        f'- engine: {args.tessary} ({version.stdout.strip() or version.stderr.strip()})', '']
    raw = []
    if args.mode in ('scan', 'all'):
        raw += scan_mode(args, report)
    if args.mode in ('queries', 'all'):
        raw += query_mode(args, report)
    if args.mode == 'profile':
        raw += profile_mode(args, report)
    if args.mode == 'floor':
        raw += floor_mode(args, report)
    text = '\n'.join(report) + '\n'
    base = os.path.join(WORK, f'results-{stamp}')
    with open(base + '.md', 'w') as f:
        f.write(text)
    with open(base + '.json', 'w') as f:
        json.dump(raw, f, indent=1)
    print(text)
    log(f'report: {base}.md, raw figures: {base}.json')


if __name__ == '__main__':
    main()
