#!/usr/bin/env python3
"""Builds a deterministic, home-disk-like directory tree for scan benchmarks.

    make_tree.py ROOT [-n FILES] [--seed S] [--force]
    make_tree.py --verify-only ROOT      (figures of any existing tree)

ROOT gets exactly FILES regular-file names (hard-link names included) laid out
like a well-used Mac disk: Users/<name>/{projects,Documents,Pictures,Music,
Library,.cache,...}, Applications, Library, opt, private/var.  The same
(FILES, seed) always gives the same names, sizes, modes, mtimes and link
targets; inode numbers and directory mtimes differ between builds.

What the tree holds, and why (each trait exercises a scanner path):
  * projects with .git (loose objects, packs, hooks), node_modules (scopes,
    nested packages, .bin symlinks), build/dist/target outputs and venvs;
    Caches, .cache, Hugging Face style model caches (snapshot symlinks into
    blobs), Backups, mail, photo libraries, app bundles with framework links;
  * copies: some large files repeat the length of an earlier one;
  * about 1 % extra hard-link names, mostly across directories, a few
    inodes with 3 to 6 links;
  * about 1 % symbolic links: to files, to directories, dangling, absolute
    out of the tree, and loops (self, pairs, links to an ancestor);
  * directories of exactly 20,000 files (one per 250,000 files, at least one
    from 50,000 files on);
  * names with non-UTF-8 bytes (files and directories), newlines, tabs,
    quotes, backslashes, leading dashes, 255-byte names, NFC/NFD twins, CJK
    and emoji; two FIFOs;
  * unreadable directories (mode 000, one 0311, one 0444), applied last; they
    only matter to scanners that are not root;
  * mostly sparse files: sizes follow per-type log-normal laws (terabytes in
    total) but only a fraction of the bytes are written, so a million files
    take about 2.5 GB of disk.

The figures of the finished tree (entry counts by type, unique-inode block
and byte totals equal to `du -s -B1` and `du -s -b`, depth, widest
directory, walk time) go to ROOT.manifest.json beside the tree, together
with a few paths the benchmark queries use.  The manifest is written last:
a tree without one is incomplete.
"""
import argparse
import json
import math
import os
import random
import shutil
import stat
import sys
import time
import unicodedata

VERSION = 4  # bump when the shape changes, so cached trees are rebuilt

KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30
DEEPEST = 9          # ordinary subtrees stop splitting here
NAME_MAX = 255
WIDEST = 200         # files per ordinary directory
HUGE = 20000         # files in each huge directory
SMALL = 64 * KiB     # files up to this size may be written whole
P_SMALL_REAL = 0.16  # ... with this probability, else left sparse
P_HEAD_REAL = 0.4    # larger files get a real 4 KiB head with this probability
P_EMPTY = 0.06
P_HARDLINK = 0.01
P_SYMLINK = 0.01
P_ODD = 0.0001
P_COPY = 0.15        # large files that repeat the length of an earlier one (copies)
EPOCH_LO, EPOCH_HI = 1389000000, 1733000000   # early 2014 .. late 2024
PATTERN = bytes((i * 7 + 13) & 0xFF for i in range(SMALL))

# File types: extensions, median size, spread (sigma of the log-normal).
TYPES = {
    'code':    (['.c', '.h', '.cc', '.py', '.js', '.ts', '.go', '.rs', '.swift', '.sh', '.md',
                 '.json', '.yml', '.toml', '.txt', '.html', '.css'], 3 * KiB, 1.3),
    'js':      (['.js', '.js', '.js', '.d.ts', '.json', '.map', '.md', '.cjs', '.mjs'], 2 * KiB, 1.5),
    'pyc':     (['.py', '.py', '.pyc', '.pyi', '.so', '.txt'], 5 * KiB, 1.5),
    'gitobj':  ([''], 700, 1.2),
    'doc':     (['.pdf', '.docx', '.xlsx', '.pages', '.key', '.txt', '.rtf', '.csv', '.odt'], 180 * KiB, 1.6),
    'photo':   (['.jpg', '.JPG', '.HEIC', '.png', '.jpg', '.heic', '.CR2'], 2500 * KiB, 0.9),
    'thumb':   (['.png', '.jpg', '.webp'], 18 * KiB, 0.7),
    'audio':   (['.mp3', '.m4a', '.mp3', '.flac', '.wav'], 7 * MiB, 0.6),
    'video':   (['.mp4', '.mov', '.mkv', '.m4v'], 80 * MiB, 1.2),
    'archive': (['.zip', '.dmg', '.tar.gz', '.pkg', '.iso', '.tgz', '.7z'], 30 * MiB, 1.5),
    'object':  (['.o', '.o', '.a', '.rlib', '.d', '.so', '.dylib', '.rmeta', '.bin'], 90 * KiB, 1.7),
    'cache':   (['', '', '.cache', '.data', '.db', '.tmp', '.json'], 30 * KiB, 2.0),
    'model':   (['.safetensors', '.gguf', '.bin', '.pt', '.ckpt', '.onnx'], 400 * MiB, 1.0),
    'db':      (['.sqlite', '.db', '.sqlite-wal', '.realm'], 3 * MiB, 2.0),
    'log':     (['.log', '.log', '.txt', '.gz', '.asl'], 150 * KiB, 2.0),
    'mail':    (['.emlx', '.emlx', '.partial.emlx'], 24 * KiB, 1.2),
    'config':  (['.plist', '.json', '.conf', '.ini', '.yaml', ''], 2 * KiB, 1.1),
    'backup':  (['.tar.gz', '.zip', '.bak', '.sqlite', '.sparsebundle', '.tar'], 40 * MiB, 1.5),
}

WORDS = ('alpha beta gamma delta atlas orbit ember cobalt maple river stone cedar harbor nova '
         'pixel vector signal canvas quartz falcon summit lumen tundra cinder willow onyx '
         'meadow drift beacon prism sable thistle ranger copper aurora spruce glacier').split()
STEMS = ('main util helpers index config server client model view handler types api schema '
         'report notes draft invoice summary budget plan slides photo scan letter readme '
         'changelog setup module parser store router widget render test_core fixtures data '
         'export import backup session archive manual guide resume contract receipt').split()
FOLDERS = ('notes archive old misc drafts 2019 2020 2021 2022 2023 2024 work personal taxes '
           'scans invoices receipts assets images exports reports shared projects tmp src lib '
           'docs resources vendor utils components pages styles scripts tools fixtures data').split()
PACKAGES = ('lodash react react-dom express chalk debug semver commander yargs uuid axios '
            'webpack babel-core typescript eslint prettier jest rxjs tslib moment dayjs zod '
            'glob minimatch rimraf mkdirp ws ms qs colors inherits readable-stream postcss '
            'esbuild vite rollup acorn ajv fsevents graceful-fs micromatch picomatch').split()
PYPKGS = ('numpy requests urllib3 certifi idna charset_normalizer pip setuptools wheel six '
          'packaging attrs click jinja2 markupsafe pyyaml torch tqdm regex filelock').split()
APPS = ('Slack Figma Xcode Safari Notes Zoom Spotify Docker Firefox Postman Obsidian '
        'Blender Steam Discord Teams VLC Keynote Numbers Pages Photos').split()
HOOKS = ('applypatch-msg commit-msg fsmonitor-watchman post-update pre-applypatch pre-commit '
         'pre-merge-commit pre-push pre-rebase pre-receive prepare-commit-msg push-to-checkout '
         'update').split()
OUTSIDE = ['/usr/share/dict/words', '/etc/hosts', '/Volumes/External/Archive', '/opt/nowhere/bin',
           '/usr/bin/python3', '/tmp/.X11-unix', '/Applications/Missing.app']


def odd_names():
    """Awkward but legal names, as bytes; both Unicode normal forms of one name."""
    nfc = unicodedata.normalize('NFC', 'Résumé café.txt')
    nfd = unicodedata.normalize('NFD', 'Résumé café.txt')
    return [nfc.encode(), nfd.encode(),
            b'caf\xe9 latin1.txt', b'\x80lone continuation.md', b'\xff\xfe not utf8.bin',
            b'line\nbreak.txt', b'tab\there.txt', b'it\'s "quoted".txt', b'back\\slash.txt',
            b'-rf', b'--help', b' leading space', b'trailing space ', b'*?[glob].txt',
            ('x' * 251 + '.txt').encode(), 'Bericht_Übersicht.pdf'.encode(),
            '报告 2023.docx'.encode(), '🎉 party 🎂.jpg'.encode(), '$(echo hi).sh'.encode(),
            b'semi;colon&amp.txt', b'%s%n%x.txt']


class Tree:
    def __init__(self, root, files, seed):
        self.root = os.fsencode(os.path.abspath(root))
        self.n = files
        self.rng = random.Random(f'korvane-tree/{VERSION}/{seed}/{files}')
        self.placed = 0                 # file names created so far
        self.counts = dict(dirs=0, files=0, hardlinks=0, symlinks=0, fifos=0, empty=0,
                           odd_names=0, huge_dirs=0, written_bytes=0, apparent_bytes=0)
        self.symlink_kinds = {}
        self.files_seen = []            # reservoir of created regular files
        self.dirs_seen = []             # reservoir of created directories
        self.popular = []               # hard-link targets that get several links
        self.large = []                 # lengths of earlier large files, for copies
        self.unreadable_pool = []
        self.p_unreadable = max(0.01, 300 / files)   # small trees still get a few
        self.odd = odd_names()
        self.odd_next = 0
        self.last_report = time.monotonic()

    # ---- random helpers --------------------------------------------------
    def pick(self, seq):
        return seq[self.rng.randrange(len(seq))]

    def hexid(self, n):
        return '%0*x' % (n, self.rng.getrandbits(4 * n))

    def uuid(self):
        h = self.hexid(32).upper()
        return f'{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}'

    def split(self, total, k):
        """Divides `total` into `k` skewed parts that add up exactly."""
        w = [self.rng.lognormvariate(0, 1.1) for _ in range(k)]
        s = sum(w)
        parts = [int(total * x / s) for x in w]
        for i in range(total - sum(parts)):
            parts[i % k] += 1
        return parts

    def size_of(self, kind):
        if self.rng.random() < P_EMPTY:
            return 0
        _, median, sigma = TYPES[kind]
        size = min(int(self.rng.lognormvariate(math.log(median), sigma)) + 1, 16 * GiB)
        if size >= 10 * MiB:
            # Copies of large files (downloads twice, backups of media) share a length.
            if self.large and self.rng.random() < P_COPY:
                return self.pick(self.large)
            if len(self.large) < 500:
                self.large.append(size)
            else:
                self.large[self.rng.randrange(500)] = size
        return size

    def file_name(self, kind, stems=STEMS):
        exts = TYPES[kind][0]
        stem = self.pick(stems)
        if self.rng.random() < 0.6:
            stem += '-%d' % self.rng.randrange(1000)
        return stem + self.pick(exts)

    # ---- creation ----------------------------------------------------------
    def mkdir(self, path, mode=0o755):
        os.mkdir(path, mode)
        self.counts['dirs'] += 1
        if len(self.dirs_seen) < 5000:
            self.dirs_seen.append(path)
        elif self.rng.random() < 0.05:
            self.dirs_seen[self.rng.randrange(5000)] = path

    def write_file(self, path, kind, mode=0o644, size=None):
        size = self.size_of(kind) if size is None else size
        mtime = self.rng.randrange(EPOCH_LO, EPOCH_HI)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
        try:
            if size == 0:
                self.counts['empty'] += 1
            elif size <= SMALL:
                if self.rng.random() < P_SMALL_REAL:
                    os.write(fd, PATTERN[:size])
                    self.counts['written_bytes'] += size
                else:
                    os.ftruncate(fd, size)
            else:
                if self.rng.random() < P_HEAD_REAL:
                    os.write(fd, PATTERN[:4096])
                    self.counts['written_bytes'] += 4096
                os.ftruncate(fd, size)
            os.utime(fd, (mtime, mtime))
        finally:
            os.close(fd)
        self.counts['apparent_bytes'] += size
        if len(self.files_seen) < 20000:
            self.files_seen.append(path)
        elif self.rng.random() < 0.1:
            self.files_seen[self.rng.randrange(20000)] = path

    def symlink(self, target, path, kind):
        os.symlink(target, path)
        self.counts['symlinks'] += 1
        self.symlink_kinds[kind] = self.symlink_kinds.get(kind, 0) + 1

    def progress(self):
        now = time.monotonic()
        if now - self.last_report >= 5:
            self.last_report = now
            print(f'  ... {self.placed}/{self.n} files, {self.counts["dirs"]} dirs',
                  file=sys.stderr, flush=True)


class Dir:
    """One directory being laid out: its file names, links and subdirectories."""

    def __init__(self, tree, path, depth):
        self.t, self.path, self.depth = tree, path, depth
        self.names = set()
        self.subs = []       # (name, kind, budget, extra)
        self.made_files = []

    def unique(self, name):
        b = name if isinstance(name, bytes) else name.encode()
        if b not in self.names:
            self.names.add(b)
            return b
        stem, dot, ext = b.partition(b'.')
        stem = stem[:200]  # room for the suffix within the 255-byte name limit
        i = 2
        while True:
            c = stem + b' %d' % i + (dot + ext if dot else b'')[:40]
            if c not in self.names:
                self.names.add(c)
                return c
            i += 1

    def file(self, name, kind, mode=0o644, size=None, plain=False):
        """One file name: usually a new file, sometimes a hard link or an odd name."""
        t = self.t
        if not plain and t.rng.random() < P_ODD:
            name = t.odd[t.odd_next % len(t.odd)]
            t.odd_next += 1
            t.counts['odd_names'] += 1
        b = self.unique(name)
        path = self.path + b'/' + b
        t.placed += 1
        t.counts['files'] += 1
        if not plain and t.files_seen and t.rng.random() < P_HARDLINK:
            if t.popular and t.rng.random() < 0.3:
                target = t.pick(t.popular)
            else:
                target = t.pick(t.files_seen)
                if t.rng.random() < 0.1 and len(t.popular) < 200:
                    t.popular.append(target)
            os.link(target, path)
            t.counts['hardlinks'] += 1
        else:
            t.write_file(path, kind, mode, size)
            self.made_files.append(b)
        if not plain and t.rng.random() < P_SYMLINK:
            self.random_symlink()
        t.progress()

    def link(self, name, target, kind):
        b = self.unique(name)
        self.t.symlink(target if isinstance(target, bytes) else target.encode(),
                       self.path + b'/' + b, kind)

    def random_symlink(self):
        t = self.t
        r = t.rng.random()
        if r < 0.40 and t.files_seen:
            target = t.pick(t.files_seen)
            self.link((b'link-' + os.path.basename(target))[:NAME_MAX],
                      os.path.relpath(target, self.path), 'file')
        elif r < 0.60 and t.dirs_seen:
            target = t.pick(t.dirs_seen)
            self.link((b'shortcut-' + (os.path.basename(target) or b'root'))[:NAME_MAX],
                      os.path.relpath(target, self.path), 'directory')
        elif r < 0.70:
            self.link('stale-%d' % t.rng.randrange(10000),
                      '../gone-%d/file.txt' % t.rng.randrange(10000), 'dangling')
        elif r < 0.80:
            self.link('external-%d' % t.rng.randrange(10000), t.pick(OUTSIDE), 'absolute')
        elif r < 0.88:
            up = t.rng.randrange(1, max(2, self.depth + 1))
            self.link('up-%d' % up, '/'.join(['..'] * up), 'loop')
        elif r < 0.94:
            name = self.unique('self-%d' % t.rng.randrange(10000))
            t.symlink(name, self.path + b'/' + name, 'loop')
        else:
            a = self.unique('ping-%d' % t.rng.randrange(10000))
            b = self.unique('pong-%d' % t.rng.randrange(10000))
            t.symlink(b, self.path + b'/' + a, 'loop')
            t.symlink(a, self.path + b'/' + b, 'loop')

    def sub(self, name, kind, budget, extra=None):
        self.subs.append((self.unique(name), kind, budget, extra))


class Builder:
    """Lays out each kind of subtree.  Every layout places exactly its budget."""

    def __init__(self, tree):
        self.t = tree

    def build(self, path, kind, budget, depth, extra=None):
        t = self.t
        before = t.placed
        d = Dir(t, path, depth)
        getattr(self, 'k_' + kind)(d, budget, extra)
        for name, sub_kind, sub_budget, sub_extra in d.subs:
            child = path + b'/' + name
            t.mkdir(child)
            if depth + 1 >= 4 and sub_budget >= 5 and t.rng.random() < t.p_unreadable:
                t.unreadable_pool.append(child)
            self.build(child, sub_kind, sub_budget, depth + 1, sub_extra)
        if t.placed - before != budget:
            raise RuntimeError(f'layout {kind} placed {t.placed - before} of {budget} files '
                               f'at {path!r}')

    # ---- generic filling ----------------------------------------------------
    def fill(self, d, budget, file_kind, sub_kind, names=FOLDERS, stems=STEMS, fan=16):
        """Spreads `budget` over files here and subdirectories of `sub_kind`."""
        t = self.t
        if budget <= 0:
            return
        if d.depth >= DEEPEST or budget <= t.rng.randint(8, 60):
            here = min(budget, WIDEST)
        else:
            here = min(budget, int(t.rng.expovariate(1 / 12)), WIDEST)
        for _ in range(here):
            d.file(t.file_name(file_kind, stems), file_kind)
        rest = budget - here
        if rest:
            k = min(fan, max(2, round(rest ** 0.42)))
            k = max(k, -(-rest // (WIDEST * 40)))
            for part in t.split(rest, k):
                d.sub(self.folder(names), sub_kind, part)

    def folder(self, names):
        t = self.t
        name = t.pick(names)
        return name if t.rng.random() < 0.5 else '%s-%d' % (name, t.rng.randrange(100))

    def fixed(self, d, budget, files):
        """Places as many of the given (name, kind) files as the budget allows."""
        used = 0
        for name, kind in files:
            if used >= budget:
                break
            d.file(name, kind, plain=True)
            used += 1
        return budget - used

    # ---- kinds --------------------------------------------------------------
    def k_root(self, d, budget, extra):
        t = self.t
        huge = max(1, round(t.n / 250000)) if t.n >= 50000 else 0
        budget -= huge * HUGE
        users, library, apps, opt, var = self.shares(budget, [0.86, 0.04, 0.04, 0.03, 0.03])
        homes = []
        for i, (name, share) in enumerate(zip(['alice', 'bob', 'shared'],
                                              self.shares(users, [0.62, 0.30, 0.08]))):
            # Huge directories go round the homes: alice's mail, bob's thumbnails, ...
            mine = [['mail', 'thumbnails', 'photos'][i]] * len(range(i, huge, 3))
            homes.append((name, share + len(mine) * HUGE, mine))
        d.sub('Users', 'users', users + huge * HUGE, homes)
        d.sub('Library', 'syslibrary', library)
        d.sub('Applications', 'apps', apps)
        d.sub('opt', 'opt', opt)
        d.sub('private', 'private', var)

    def shares(self, total, weights):
        parts = [int(total * w) for w in weights]
        parts[0] += total - sum(parts)
        return parts

    def k_users(self, d, budget, extra):
        for name, share, huge in extra:
            d.sub(name, 'home', share, huge)
        d.sub('Guest', 'empty', 0)

    def k_empty(self, d, budget, extra):
        pass

    def k_home(self, d, budget, huge):
        t = self.t
        huge = huge or []
        budget -= len(huge) * HUGE
        areas = [('projects', 'projects', 0.36), ('Library', 'userlibrary', 0.16),
                 ('Documents', 'documents', 0.10), ('Pictures', 'pictures', 0.07),
                 ('Music', 'music', 0.03), ('Movies', 'movies', 0.005),
                 ('Downloads', 'downloads', 0.05), ('Desktop', 'documents', 0.02),
                 ('.cache', 'dotcache', 0.06), ('models', 'models', 0.005),
                 ('Backups', 'backups', 0.03), ('.config', 'config', 0.03),
                 ('.local', 'local', 0.04), ('.npm', 'npmcache', 0.03),
                 ('.ssh', 'ssh', 0.0005), ('.gnupg', 'gnupg', 0.0005)]
        parts = self.shares(budget - 3, [a[2] for a in areas]) if budget >= 3 else \
            [0] * len(areas)
        rest = budget - sum(parts)
        for (name, kind, _), part in zip(areas, parts):
            extra = None
            if kind == 'userlibrary':
                extra = [h for h in huge if h == 'mail']
            elif kind == 'dotcache':
                extra = [h for h in huge if h == 'thumbnails']
            elif kind == 'pictures':
                extra = [h for h in huge if h == 'photos']
            d.sub(name, kind, part + len(extra or []) * HUGE, extra)
        self.fixed(d, rest, [('.zshrc', 'config'), ('.gitconfig', 'config'), ('.env', 'config')])

    def k_projects(self, d, budget, extra):
        t = self.t
        if budget <= 0:
            return
        k = max(1, min(60, budget // 900 + 1))
        for i, part in enumerate(t.split(budget, k)):
            # Small trees have few projects: make sure the first one has node_modules.
            if i == 0 and t.n < 30000:
                lang = 'js'
            else:
                lang = t.pick(['js', 'js', 'py', 'rust', 'c', 'swift', 'java'])
            d.sub('%s-%d' % (t.pick(WORDS), t.rng.randrange(1000)), 'project', part, lang)

    def k_project(self, d, budget, lang):
        t = self.t
        budget = self.fixed(d, budget, [('README.md', 'code'), ('.gitignore', 'code'),
                                        ('LICENSE', 'code')])
        if budget > 0 and t.rng.random() < 0.15:
            d.file('.env', 'config', plain=True)
            budget -= 1
        if budget <= 0:
            return
        w = {'src': 0.30, '.git': 0.22, 'tests': 0.06}
        if lang == 'js':
            w.update({'node_modules': 0.34, 'dist': 0.05})
        elif lang == 'py':
            w.update({'.venv': 0.30, 'build': 0.04})
        elif lang == 'rust':
            w.update({'target': 0.40})
        elif lang == 'swift':
            w.update({'.build': 0.25, 'DerivedData': 0.10})
        else:
            w.update({'build': 0.35})
        names = list(w)
        parts = self.shares(budget, [w[n] for n in names])
        for name, part in zip(names, parts):
            kind = {'src': 'code', 'tests': 'code', '.git': 'git', 'node_modules': 'node_modules',
                    '.venv': 'venv'}.get(name, 'build')
            if lang == 'java' and name == 'src':
                kind = 'javasrc'
            d.sub(name, kind, part)

    def k_javasrc(self, d, budget, extra):
        """src/main/java/com/<org>/<app>/...: the deep package paths of JVM projects."""
        t = self.t
        chain = ['main', 'java', 'com', t.pick(WORDS), t.pick(WORDS) + 'app', 'internal',
                 t.pick(WORDS)]
        d.sub(chain[0], 'chain', budget, chain[1:])

    def k_chain(self, d, budget, rest):
        """A fixed chain of directory names, filled at the bottom."""
        if rest:
            d.sub(rest[0], 'chain', budget, rest[1:])
        else:
            self.fill(d, budget, 'code', 'code')

    def k_code(self, d, budget, extra):
        self.fill(d, budget, 'code', 'code')

    def k_git(self, d, budget, extra):
        t = self.t
        budget = self.fixed(d, budget, [('HEAD', 'config'), ('config', 'config'),
                                        ('description', 'config'), ('index', 'db'),
                                        ('packed-refs', 'config')])
        hooks = min(budget, len(HOOKS)) if budget > 40 else 0
        loose = budget - hooks
        if hooks:
            d.sub('hooks', 'githooks', hooks)
        refs = min(loose, 3)
        d.sub('refs', 'gitrefs', refs)
        d.sub('objects', 'gitobjects', loose - refs)

    def k_githooks(self, d, budget, extra):
        for name in HOOKS[:budget]:
            d.file(name + '.sample', 'code', mode=0o755, plain=True)

    def k_gitrefs(self, d, budget, extra):
        d.sub('heads', 'githeads', budget)
        d.sub('tags', 'empty', 0)

    def k_githeads(self, d, budget, extra):
        for name in ['main', 'develop', 'feature-x'][:budget]:
            d.file(name, 'config', plain=True, size=41)

    def k_gitobjects(self, d, budget, extra):
        t = self.t
        packs = min(budget, 2 if budget > 50 else 0)
        if packs:
            d.sub('pack', 'gitpack', packs)
        d.sub('info', 'empty', 0)
        rest = budget - packs
        buckets = min(256, max(1, rest // 8))
        prefixes = sorted(t.rng.sample(range(256), buckets))
        for p, part in zip(prefixes, t.split(rest, buckets)):
            d.sub('%02x' % p, 'gitloose', part)

    def k_gitloose(self, d, budget, extra):
        for _ in range(budget):
            d.file(self.t.hexid(38), 'gitobj', mode=0o444, plain=True)

    def k_gitpack(self, d, budget, extra):
        h = self.t.hexid(40)
        for ext, kind in [('.pack', 'archive'), ('.idx', 'object')][:budget]:
            d.file('pack-' + h + ext, kind, mode=0o444, plain=True)

    def k_node_modules(self, d, budget, extra):
        t = self.t
        if budget <= 0:
            return
        k = max(1, min(120, budget // 25 + 1))
        parts = t.split(budget, k)
        bins = []
        for part in parts:
            name = t.pick(PACKAGES)
            if t.rng.random() < 0.15:
                d.sub('@' + t.pick(WORDS), 'npmscope', part, name)
            else:
                d.sub(name, 'npmpackage', part)
                if t.rng.random() < 0.3:
                    bins.append(d.subs[-1][0])
        if bins or k > 3:
            d.sub('.bin', 'npmbin', 0, bins)

    def k_npmbin(self, d, budget, bins):
        for pkg in bins:
            d.link(pkg, b'../' + pkg + b'/bin/cli.js', 'npm-bin')

    def k_npmscope(self, d, budget, name):
        t = self.t
        for part in t.split(budget, max(1, min(6, budget // 20 + 1))):
            d.sub(name if t.rng.random() < 0.3 else t.pick(PACKAGES), 'npmpackage', part)

    def k_npmpackage(self, d, budget, extra):
        t = self.t
        budget = self.fixed(d, budget, [('package.json', 'js'), ('index.js', 'js'),
                                        ('README.md', 'js'), ('LICENSE', 'js')])
        if budget <= 0:
            return
        if budget > 12:
            d.sub('bin', 'npmcli', min(budget, 1))
            budget -= min(budget, 1)
        if budget > 60 and t.rng.random() < 0.35 and d.depth < 12:
            nested = budget // 3
            d.sub('node_modules', 'node_modules', nested)
            budget -= nested
        for part, name in zip(t.split(budget, 2), ['lib', 'dist']):
            d.sub(name, 'jsfill', part)

    def k_npmcli(self, d, budget, extra):
        for _ in range(budget):
            d.file('cli.js', 'js', mode=0o755, plain=True)

    def k_jsfill(self, d, budget, extra):
        self.fill(d, budget, 'js', 'jsfill', names=FOLDERS, fan=10)

    def k_venv(self, d, budget, extra):
        t = self.t
        budget = self.fixed(d, budget, [('pyvenv.cfg', 'config')])
        d.sub('bin', 'venvbin', min(budget, 4))
        budget -= min(budget, 4)
        d.sub('lib', 'venvlib', budget)

    def k_venvbin(self, d, budget, extra):
        d.link('python', '/usr/bin/python3', 'absolute')
        d.link('python3', 'python', 'file')
        for name in ['activate', 'pip', 'pip3', 'wheel'][:budget]:
            d.file(name, 'code', mode=0o755, plain=True)

    def k_venvlib(self, d, budget, extra):
        d.sub('python3.11', 'sitepackages', budget)

    def k_sitepackages(self, d, budget, extra):
        d.sub('site-packages', 'pypkgs', budget)

    def k_pypkgs(self, d, budget, extra):
        t = self.t
        if budget <= 0:
            return
        for part in t.split(budget, max(1, min(40, budget // 40 + 1))):
            name = t.pick(PYPKGS)
            d.sub(name, 'pyfill', part)
            if t.rng.random() < 0.5:
                d.sub(name + '-1.%d.dist-info' % t.rng.randrange(30), 'empty', 0)

    def k_pyfill(self, d, budget, extra):
        t = self.t
        if budget > 0:
            d.file('__init__.py', 'pyc', plain=True, size=0 if t.rng.random() < 0.5 else None)
            budget -= 1
        self.fill(d, budget, 'pyc', 'pyfill', names=['__pycache__', 'core', 'utils', 'tests',
                                                     'lib', 'compat', 'ext', 'backends'], fan=8)

    def k_build(self, d, budget, extra):
        self.fill(d, budget, 'object', 'build',
                  names=['Debug', 'Release', 'obj', 'intermediates', 'deps', 'incremental',
                         'CMakeFiles', 'gen', 'out', 'x86_64', 'arm64'], fan=10)

    def k_documents(self, d, budget, extra):
        t = self.t
        if budget > 40 and d.path.endswith(b'/alice/Documents'):
            odd = min(len(t.odd) + 5, budget // 4)
            d.sub('Odd names', 'oddnames', odd)
            budget -= odd
        self.fill(d, budget, 'doc', 'documents')

    def k_oddnames(self, d, budget, extra):
        t = self.t
        for name in t.odd[:budget]:
            d.file(name, 'doc', plain=True)
            t.counts['odd_names'] += 1
        rest = max(0, budget - len(t.odd))
        # A directory whose own name is not UTF-8, with files below it.
        d.sub(b'Fotos M\xfcnchen', 'photofill', rest - min(rest, 1))
        # Ten levels of long names: a path of about 2.5 KB.
        d.sub('Long names', 'chain', min(rest, 1),
              ['%02d %s' % (i, 'folder with a very long name ' * 8) for i in range(9)])
        d.sub(b'\xc3\x28 broken \xa0', 'empty', 0)

    def k_pictures(self, d, budget, huge):
        t = self.t
        for h in huge or []:
            d.sub('Photos Library.photoslibrary', 'huge', HUGE, 'photos')
            budget -= HUGE
        years = list(range(2014, 2025))
        for y, part in zip(years, t.split(budget, len(years))):
            d.sub(str(y), 'photofill', part)

    def k_photofill(self, d, budget, extra):
        t = self.t
        kind = 'thumb' if t.rng.random() < 0.2 else 'photo'
        self.fill(d, budget, kind, 'photofill',
                  names=['Vacation', 'Birthday', 'Hiking', 'Wedding', 'Screenshots', 'Edited',
                         'Export', 'Raw', 'Family', 'City'], stems=['IMG', 'DSC', 'PXL', 'Screenshot'])

    def k_music(self, d, budget, extra):
        self.fill(d, budget, 'audio', 'music',
                  names=['The %s' % w.title() for w in WORDS[:12]] + ['Live', 'Remastered'],
                  stems=['01 Intro', '02 Song', '03 Interlude', 'Track', 'Demo'])

    def k_movies(self, d, budget, extra):
        self.fill(d, budget, 'video', 'movies', names=['Clips', 'Exports', 'Screen Recordings'])

    def k_downloads(self, d, budget, extra):
        t = self.t
        here = min(budget // 2, WIDEST)
        for _ in range(here):
            kind = t.pick(['archive', 'doc', 'photo', 'video'])
            d.file(t.file_name(kind), kind)
        self.fill(d, budget - here, 'doc', 'downloads')

    def k_backups(self, d, budget, extra):
        self.fill(d, budget, 'backup', 'backups', names=['2022-01-01', '2023-06-30', 'iPhone',
                                                         'Photos', 'dotfiles', 'weekly'])

    def k_dotcache(self, d, budget, huge):
        t = self.t
        if huge:
            d.sub('thumbnails', 'thumbs', len(huge) * HUGE, huge)
            budget -= len(huge) * HUGE
        parts = self.shares(budget, [0.45, 0.05, 0.35, 0.15])
        d.sub('pip', 'hashcache', parts[0])
        d.sub('huggingface', 'hf', parts[1])
        d.sub('go-build', 'hashcache', parts[2])
        d.sub('fontconfig', 'cachefill', parts[3])

    def k_thumbs(self, d, budget, huge):
        for _ in huge:
            d.sub('normal', 'huge', HUGE, 'thumbnails')

    def k_huge(self, d, budget, variant):
        t = self.t
        t.counts['huge_dirs'] += 1
        t.huge_paths.append(d.path)
        for _ in range(budget):
            if variant == 'mail':
                d.file('%d.emlx' % t.rng.randrange(10 ** 9), 'mail')
            elif variant == 'thumbnails':
                d.file(t.hexid(32) + '.png', 'thumb')
            else:
                d.file(t.uuid() + '.heic', 'photo')

    def k_hashcache(self, d, budget, extra):
        t = self.t
        if budget <= 30 or d.depth >= DEEPEST:
            for _ in range(budget):
                d.file(t.hexid(40), 'cache', plain=True)
            return
        k = min(256, max(2, budget // 20))
        for p, part in zip(sorted(t.rng.sample(range(256), k)), t.split(budget, k)):
            d.sub('%02x' % p, 'hashcache', part)

    def k_cachefill(self, d, budget, extra):
        self.fill(d, budget, 'cache', 'cachefill',
                  names=['fsCachedData', 'Cache_Data', 'blob_storage', 'GPUCache', 'Code Cache',
                         'index.db', 'http', 'wheels', 'v2'])

    def k_hf(self, d, budget, extra):
        d.sub('hub', 'hfhub', budget)

    def k_hfhub(self, d, budget, extra):
        t = self.t
        if budget <= 0:
            return
        for part in t.split(budget, max(1, min(12, budget // 30 + 1))):
            org, name = t.pick(WORDS), t.pick(WORDS)
            d.sub('models--%s--%s-%dB' % (org, name, t.pick([1, 3, 7, 13])), 'hfmodel', part)

    def k_hfmodel(self, d, budget, extra):
        """Blobs named by hash, and a snapshot whose files link to them."""
        t = self.t
        blobs = [(t.hexid(64), t.pick(['model.safetensors', 'config.json', 'tokenizer.json',
                                       'generation_config.json', 'README.md']))
                 for _ in range(budget)]
        d.sub('blobs', 'hfblobs', budget, blobs)
        d.sub('refs', 'empty', 0)
        d.sub('snapshots', 'hfsnapshots', 0, blobs)

    def k_hfblobs(self, d, budget, blobs):
        for h, name in blobs:
            kind = 'model' if name.endswith('.safetensors') else 'config'
            d.file(h, kind, plain=True)

    def k_hfsnapshots(self, d, budget, blobs):
        d.sub(self.t.hexid(40), 'hfsnapshot', 0, blobs)

    def k_hfsnapshot(self, d, budget, blobs):
        for h, name in blobs:
            d.link(name, '../../blobs/' + h, 'blob')

    def k_models(self, d, budget, extra):
        self.fill(d, budget, 'model', 'models', names=['llama', 'whisper', 'sdxl', 'ollama',
                                                       'weights', 'checkpoints', 'lora'])

    def k_config(self, d, budget, extra):
        self.fill(d, budget, 'config', 'config', names=['nvim', 'git', 'fish', 'gh', 'Code',
                                                        'karabiner', 'htop', 'kitty', 'zed'])

    def k_local(self, d, budget, extra):
        parts = self.shares(budget, [0.6, 0.4])
        d.sub('share', 'cachefill', parts[0])
        d.sub('lib', 'pypkgs', parts[1])

    def k_npmcache(self, d, budget, extra):
        d.sub('_cacache', 'hashcache', budget)

    def k_ssh(self, d, budget, extra):
        rest = self.fixed(d, budget, [('id_ed25519', 'config'), ('id_ed25519.pub', 'config'),
                                      ('known_hosts', 'config'), ('config', 'config')])
        for i in range(rest):
            d.file('id_rsa_host%d' % i, 'config', mode=0o600, plain=True)

    def k_gnupg(self, d, budget, extra):
        rest = self.fixed(d, budget, [('pubring.kbx', 'db'), ('trustdb.gpg', 'db')])
        d.sub('private-keys-v1.d', 'gpgkeys', rest)

    def k_gpgkeys(self, d, budget, extra):
        for _ in range(budget):
            d.file(self.t.hexid(40).upper() + '.key', 'config', mode=0o600, plain=True)

    def k_userlibrary(self, d, budget, huge):
        t = self.t
        if huge:
            d.sub('Mail', 'mail', len(huge) * HUGE, huge)
            budget -= len(huge) * HUGE
        parts = self.shares(budget, [0.40, 0.25, 0.15, 0.10, 0.10])
        d.sub('Caches', 'appcaches', parts[0])
        d.sub('Application Support', 'appsupport', parts[1])
        d.sub('Containers', 'appsupport', parts[2])
        d.sub('Logs', 'logs', parts[3])
        d.sub('Preferences', 'prefs', parts[4])
        d.sub('Keychains', 'empty', 0)

    def k_mail(self, d, budget, huge):
        t = self.t
        d.sub('V10', 'mailbox', budget, huge)

    def k_mailbox(self, d, budget, huge):
        t = self.t
        for h in huge:
            d.sub(t.uuid(), 'huge', HUGE, 'mail')

    def k_appcaches(self, d, budget, extra):
        t = self.t
        if budget <= 0:
            return
        for part in t.split(budget, max(1, min(30, budget // 60 + 1))):
            d.sub('com.%s.%s' % (t.pick(WORDS), t.pick(APPS).lower()), 'cachefill', part)

    def k_appsupport(self, d, budget, extra):
        t = self.t
        if budget <= 0:
            return
        for part in t.split(budget, max(1, min(25, budget // 80 + 1))):
            d.sub(t.pick(APPS), 'appdata', part)

    def k_appdata(self, d, budget, extra):
        t = self.t
        kind = t.pick(['db', 'config', 'cache', 'doc'])
        self.fill(d, budget, kind, 'appdata', names=['Data', 'Storage', 'IndexedDB', 'Local Storage',
                                                     'Sessions', 'Backups', 'models', 'Profiles'])

    def k_logs(self, d, budget, extra):
        self.fill(d, budget, 'log', 'logs', names=['DiagnosticReports', 'CoreSimulator', 'Homebrew'])

    def k_prefs(self, d, budget, extra):
        t = self.t
        for _ in range(min(budget, WIDEST)):
            d.file('com.%s.%s.plist' % (t.pick(WORDS), t.pick(APPS).lower()), 'config')
        if budget > WIDEST:
            d.sub('ByHost', 'config', budget - WIDEST)

    def k_syslibrary(self, d, budget, extra):
        parts = self.shares(budget, [0.4, 0.3, 0.3])
        d.sub('Caches', 'appcaches', parts[0])
        d.sub('Application Support', 'appsupport', parts[1])
        d.sub('Frameworks', 'apps', parts[2])

    def k_apps(self, d, budget, extra):
        t = self.t
        if budget <= 0:
            return
        for part in t.split(budget, max(1, min(20, budget // 150 + 1))):
            d.sub(t.pick(APPS) + ('.app' if d.depth < 2 else '.framework'), 'bundle', part)

    def k_bundle(self, d, budget, extra):
        t = self.t
        name = d.path.rsplit(b'/', 1)[1].split(b'.')[0]
        if d.path.endswith(b'.framework'):
            d.sub('Versions', 'fwversions', budget, name)
            d.link(name, b'Versions/Current/' + name, 'file')
            d.link('Resources', 'Versions/Current/Resources', 'directory')
            return
        d.sub('Contents', 'contents', budget, name)

    def k_fwversions(self, d, budget, name):
        d.sub('A', 'contents', budget, name)
        d.link('Current', 'A', 'directory')

    def k_contents(self, d, budget, name):
        t = self.t
        budget = self.fixed(d, budget, [('Info.plist', 'config'), ('PkgInfo', 'config')])
        if budget > 0:
            d.sub('MacOS', 'appbin', 1, name)
            budget -= 1
        d.sub('Resources', 'resources', budget)

    def k_appbin(self, d, budget, name):
        d.file(name, 'object', mode=0o755, plain=True)

    def k_resources(self, d, budget, extra):
        kind = self.t.pick(['photo', 'thumb', 'config', 'doc', 'object'])
        self.fill(d, budget, kind, 'resources',
                  names=['en.lproj', 'de.lproj', 'fr.lproj', 'ja.lproj', 'Assets', 'Icons',
                         'Plugins', 'Helpers'])

    def k_opt(self, d, budget, extra):
        d.sub('homebrew', 'brew', budget)

    def k_brew(self, d, budget, extra):
        t = self.t
        if budget <= 0:
            return
        cellar = []
        for part in t.split(budget, max(1, min(40, budget // 50 + 1))):
            cellar.append((t.pick(WORDS) + '-' + t.pick(['lib', 'tools', 'utils', 'd']), part))
        d.sub('Cellar', 'cellar', budget, cellar)
        d.sub('bin', 'brewbin', 0, [c[0] for c in cellar])

    def k_cellar(self, d, budget, cellar):
        for name, part in cellar:
            d.sub(name, 'keg', part)

    def k_keg(self, d, budget, extra):
        d.sub('1.%d.%d' % (self.t.rng.randrange(20), self.t.rng.randrange(10)), 'build', budget)

    def k_brewbin(self, d, budget, names):
        for name in names:
            d.link(name, '../Cellar/' + name, 'directory')

    def k_private(self, d, budget, extra):
        d.sub('var', 'var', budget)

    def k_var(self, d, budget, extra):
        parts = self.shares(budget, [0.5, 0.3, 0.2])
        d.sub('log', 'logs', parts[0])
        d.sub('db', 'appdata', parts[1])
        d.sub('folders', 'hashcache', parts[2])
        d.sub('run', 'fifos', 0)

    def k_fifos(self, d, budget, extra):
        for name in [b'syslog.pipe', b'launchd.fifo']:
            os.mkfifo(d.path + b'/' + d.unique(name), 0o600)
            self.t.counts['fifos'] += 1


def verify(root):
    """Walks the tree with lstat and returns its du-equivalent figures."""
    started = time.monotonic()
    seen = set()
    fig = dict(entries=0, dirs=0, files=0, symlinks=0, other=0, unique_inodes=0,
               hardlinked_inodes=0, du_bytes=0, du_apparent_bytes=0, file_alloc_bytes=0,
               nonutf8_paths=0, max_depth=0, max_dir_entries=0, max_path_bytes=0,
               unreadable_dirs=0)
    depth_hist = {}
    subtree_files = {}

    def account(path, st, depth):
        fig['entries'] += 1
        fig['max_depth'] = max(fig['max_depth'], depth)
        fig['max_path_bytes'] = max(fig['max_path_bytes'], len(path))
        try:
            path.decode('utf-8')
        except UnicodeDecodeError:
            fig['nonutf8_paths'] += 1
        key = (st.st_dev, st.st_ino)
        if key in seen:
            return
        if st.st_nlink > 1 and not stat.S_ISDIR(st.st_mode):
            seen.add(key)
            fig['hardlinked_inodes'] += 1
        fig['unique_inodes'] += 1
        fig['du_bytes'] += st.st_blocks * 512
        fig['du_apparent_bytes'] += st.st_size
        if stat.S_ISREG(st.st_mode):
            fig['file_alloc_bytes'] += st.st_blocks * 512

    def walk(path, depth, mode):
        """Returns the number of regular-file names below `path`."""
        depth_hist[depth] = depth_hist.get(depth, 0) + 1
        if mode & 0o555 != 0o555:
            fig['unreadable_dirs'] += 1
        files = 0
        with os.scandir(path) as it:
            entries = list(it)
        fig['max_dir_entries'] = max(fig['max_dir_entries'], len(entries))
        for e in entries:
            st = e.stat(follow_symlinks=False)
            account(e.path, st, depth + 1)
            if stat.S_ISDIR(st.st_mode):
                fig['dirs'] += 1
                files += walk(e.path, depth + 1, st.st_mode)
            elif stat.S_ISREG(st.st_mode):
                fig['files'] += 1
                files += 1
            elif stat.S_ISLNK(st.st_mode):
                fig['symlinks'] += 1
            else:
                fig['other'] += 1
        subtree_files[path] = files
        return files

    root = os.fsencode(root)
    st = os.lstat(root)
    account(root, st, 0)
    fig['dirs'] += 1
    walk(root, 0, st.st_mode)
    fig['walk_seconds'] = round(time.monotonic() - started, 2)
    fig['dir_depths'] = {str(k): v for k, v in sorted(depth_hist.items())}
    # A readable, UTF-8 subtree of close to 10,000 files for `measure`.
    best = None
    for path, n in subtree_files.items():
        if n <= 10000 and (best is None or n > best[1]):
            try:
                path.decode('utf-8')
            except UnicodeDecodeError:
                continue
            best = (path, n)
    if best:
        fig['selection_10k'] = {'path': best[0].decode(), 'files': best[1]}
    return fig


def build(args):
    root = os.path.abspath(args.root)
    manifest = args.manifest or root.rstrip('/') + '.manifest.json'
    if os.path.lexists(root):
        if not args.force:
            sys.exit(f'{root} exists; pass --force to rebuild it')
        make_writable(root)
        shutil.rmtree(root)
    if os.path.exists(manifest):
        os.unlink(manifest)
    started = time.monotonic()
    os.umask(0o022)
    t = Tree(root, args.files, args.seed)
    t.huge_paths = []
    os.makedirs(os.path.dirname(root) or '.', exist_ok=True)
    t.mkdir(t.root)
    Builder(t).build(t.root, 'root', args.files, 0)
    if t.placed != args.files:
        sys.exit(f'internal error: placed {t.placed} file names, wanted {args.files}')
    # Unreadable directories last, so building could still write into them.
    pool = t.unreadable_pool
    want = max(3, round(args.files / 35000)) if args.files >= 1000 else 0
    chosen = [pool[i] for i in sorted(t.rng.sample(range(len(pool)), min(want, len(pool))))]
    # Never lock away the huge directories or a parent of them.
    chosen = [p for p in chosen if not any(h.startswith(p + b'/') for h in t.huge_paths)]
    modes = [0o311, 0o444] + [0o000] * len(chosen)
    unreadable = []
    for p, mode in zip(chosen, modes):
        os.chmod(p, mode)
        unreadable.append([os.fsdecode(p), oct(mode)])
    build_seconds = round(time.monotonic() - started, 1)
    print(f'built {root}: {t.placed} file names in {build_seconds}s; verifying', file=sys.stderr)
    fig = verify(root)
    out = {
        'generator': 'korvane bench/make_tree.py',
        'version': VERSION,
        'root': root,
        'files': args.files,
        'seed': args.seed,
        'build_seconds': build_seconds,
        'built': dict(t.counts, symlink_kinds=t.symlink_kinds),
        'huge_dirs': [os.fsdecode(p) for p in t.huge_paths],
        'unreadable_dirs': unreadable,
        'figures': fig,
    }
    tmp = manifest + '.tmp'
    with open(tmp, 'w') as f:
        json.dump(out, f, indent=1, sort_keys=True)
    os.replace(tmp, manifest)
    report(root, fig)
    print(f'manifest: {manifest}')


def make_writable(root):
    """Makes every directory of an old tree writable again so it can be removed."""
    for dirpath, dirnames, _ in os.walk(root):
        for name in dirnames:
            p = os.path.join(dirpath, name)
            if not os.path.islink(p):
                os.chmod(p, 0o755)


def report(root, fig):
    print(f'{root}: {fig["entries"]} entries = {fig["dirs"]} dirs + {fig["files"]} files + '
          f'{fig["symlinks"]} symlinks + {fig["other"]} other')
    print(f'  du -s -B1 = {fig["du_bytes"]}  du -s -b = {fig["du_apparent_bytes"]}  '
          f'hard-linked inodes {fig["hardlinked_inodes"]}')
    print(f'  max depth {fig["max_depth"]}, widest dir {fig["max_dir_entries"]}, '
          f'non-UTF-8 paths {fig["nonutf8_paths"]}, lstat walk {fig["walk_seconds"]} s')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('root')
    ap.add_argument('-n', '--files', type=int, default=1000000,
                    help='regular-file names to create, hard links included')
    ap.add_argument('--seed', default='1')
    ap.add_argument('--force', action='store_true', help='delete ROOT first if it exists')
    ap.add_argument('--manifest', help='default: ROOT.manifest.json')
    ap.add_argument('--verify-only', action='store_true',
                    help='print the figures of an existing tree as JSON; build nothing')
    args = ap.parse_args()
    if args.files < 1:
        ap.error('-n must be at least 1')
    if args.verify_only:
        fig = verify(args.root)
        report(args.root, fig)
        print(json.dumps(fig, sort_keys=True))
        return
    build(args)


if __name__ == '__main__':
    main()
