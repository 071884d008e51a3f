// The dashboard script: reads the local engine's JSON API and renders it.
// Everything that comes from the disk (names, paths, error texts) is put on
// the page with textContent, never parsed as markup.
'use strict';

(() => {
  // The page's own texts, in one place.
  const TEXT = {
    refreshIndex: '↻\u00a0Refresh index',
    notMeasured: 'Not measured',
    reading: 'Reading the index…',
    scanErrors: ' paths could not be fully read or indexed. Open Index & coverage for details. Nothing has been deleted.',
    indexUnreadable: 'The local index could not be read: ',
    indexUnavailable: 'The local index is unavailable. Retry the scan or resolve the reported access problem. Live capacity remains available.',
    lastRefreshFailed: 'Last refresh failed: ',
    previousRetained: '. A previous complete index, if present, is retained.',
    serviceUnavailable: 'Local service unavailable: ',
    welcome: 'Welcome to Korvane',
    buildingFirstMap: 'Building your first map',
    firstSubtitle: 'Your private storage map is created on this Mac. No Terminal commands are needed.',
    firstRunning: 'Your first scan is running. Live capacity is available now; your map appears automatically when it finishes.',
    firstFailed: 'Your first scan did not finish. Resolve any macOS access prompts, then choose Retry first scan. No completed map is available yet.',
    firstStart: 'Start your first scan to map this Mac. Allow the macOS access prompts for folders you want included. Nothing is automatically deleted.',
    noSearchMatch: 'No paths match. Try a shorter part of the name.',
    noEntries: 'No entries in this view. A smaller footprint is a good thing.',
    noCoverage: 'The initial scan has not completed. Progress appears above.',
    noGrowth: 'Your baseline is saved. Growth appears after a second completed scan.',
    noDuplicates: 'No same-size candidate groups above 10 MB in this index.',
    sameSizeOnly: 'Same-size only. Not a verified duplicate.',
    checkingPlan: 'Checking indexed metadata…',
    measureButton: 'Measure physical data',
    measureIntro: 'No physical-size estimate is inferred from the index. Measurement is bounded; large or inaccessible selections stay unmeasured.',
    measuring: 'Measuring actual data extents, counting shared blocks once…',
    incomplete: 'Incomplete measurement. No physical total claimed. ',
    notMeasuredPrefix: 'Not measured: ',
    copied: 'Copied',
    copyJson: 'Copy JSON',
    refreshQueued: 'Refresh queued. Your current index stays available while the next one builds.',
    firstQueued: 'First scan queued. Your map will appear automatically when it finishes.',
    clipboardInvitation: 'Clipboard unavailable. The instructions are selected for manual copy.',
    grantsNeedApp: 'Open the standalone Korvane app to grant or revoke access. Browser pages cannot grant agent file permissions.',
  };

  const VIEWS = {
    overview: ['A little room to breathe.', 'See what takes space. Understand what matters. Reclaim with confidence.'],
    explore: ['Follow the footprint.', 'Move from the big picture to the exact directory or file.'],
    recovery: ['Make room, thoughtfully.', 'Review leads, not delete buttons. Protect the things you cannot replace.'],
    growth: ['Catch the quiet growers.', 'Compare indexed snapshots and see which folders changed.'],
    duplicates: ['Same size. Second look.', 'Potential duplicates, clearly separated from verified content matches.'],
    coverage: ['Trust starts with coverage.', 'Know exactly what was scanned, what was skipped, and when.'],
  };
  const LISTING_VIEWS = ['overview', 'explore', 'recovery'];

  const COLOURS = ['#9ab977', '#354e43', '#c6b38a', '#7fa6a6', '#adc58e', '#8b9c88', '#d5b98d', '#b4b5a7', '#889d78'];
  const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
  const DATA_PREFIX = '/System/Volumes/Data';

  const state = {
    view: 'overview',
    root: '',
    path: '',
    mode: 'browse',
    query: '',
    offset: 0,
    limit: 40,
    lastCompleted: 0,
    loaded: false,
    plan: null,
    request: 0,
    progress: undefined,
    scan: undefined,
    summary: undefined,
  };

  // Counters that let replies older than the newest request be dropped.
  let specialRequest = 0;
  let planRequest = 0;
  let ticking = false;
  let refreshing = null;
  let noticeKind = '';
  let searchTimer = 0;

  const $ = (id) => document.getElementById(id);

  // ---- formatting -------------------------------------------------------

  // Byte counts in decimal units; "—" for anything that is not a number.
  function fmt(n) {
    if (typeof n !== 'number' || !Number.isFinite(n)) return '—';
    if (n === 0) return '0 B';
    // Compared against powers of 1000 rather than log10, which rounds
    // 1000 down to 2.999… on some engines.
    const magnitude = Math.abs(n);
    let i = 0;
    while (i < 5 && magnitude >= 1000 ** (i + 1)) i += 1;
    const value = n / 1000 ** i;
    return value.toLocaleString(undefined, { maximumFractionDigits: i >= 3 ? 1 : 0 }) + ' ' + UNITS[i];
  }

  function count(n) {
    return typeof n === 'number' && Number.isFinite(n) ? n.toLocaleString() : '—';
  }

  // Missing numbers count as 0 in the progress lines.
  function countOrZero(n) {
    return typeof n === 'number' && Number.isFinite(n) ? n.toLocaleString() : '0';
  }

  function shortPath(path) {
    const text = String(path ?? '');
    return text.startsWith(DATA_PREFIX + '/') ? text.slice(DATA_PREFIX.length) : text;
  }

  function localTime(seconds) {
    return typeof seconds === 'number' ? new Date(seconds * 1000).toLocaleString() : '—';
  }

  // ---- DOM helpers ------------------------------------------------------

  // Builds an element; `text` always lands as text, never as markup.
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setText(id, text) {
    $(id).textContent = text;
  }

  function message(text, className = 'message') {
    return el('p', className, text);
  }

  function notice(text, isError = false, kind = '') {
    const node = $('notice');
    node.textContent = text;
    node.classList.toggle('error', Boolean(text) && isError);
    node.hidden = !text;
    noticeKind = text ? kind : '';
  }

  function clearNotice(kind) {
    if (noticeKind === kind) notice('');
  }

  function errorText(error) {
    return error && error.message ? error.message : String(error);
  }

  // ---- requests ---------------------------------------------------------

  // Same-origin JSON request. A non-2xx reply fails with its "error" member;
  // a body that is not JSON fails with the parser's own message.
  async function api(url, options = {}) {
    const response = await fetch(url, { cache: 'no-store', credentials: 'same-origin', ...options });
    const body = await response.json();
    if (!response.ok) {
      const detail = body !== null && typeof body === 'object' && body.error != null;
      throw new Error(detail ? String(body.error) : 'Request failed (' + response.status + ')');
    }
    return body;
  }

  // ---- capacity, freshness, progress --------------------------------------

  function showCapacity(capacity) {
    if (!capacity || typeof capacity !== 'object') return;
    const free = capacity.free_bytes;
    const total = capacity.total_bytes;
    setText('free', fmt(free));
    setText('disk-caption', fmt(total - free) + ' unavailable of ' + fmt(total) + ' total · live, not an index estimate');
    const used = total > 0 ? Math.max(0, Math.min(100, 100 * (1 - free / total))) : 0;
    $('disk-used').style.width = used + '%';
    setText('used-label', used.toFixed(1) + '% unavailable');
    setText('total-label', fmt(total) + ' total');
  }

  function showFreshness() {
    const scan = state.scan;
    if (!scan) return;
    const age = Math.max(0, Math.floor(Date.now() / 1000) - (Number(scan.completed) || 0));
    let text = 'Just now';
    if (age >= 3600) text = Math.floor(age / 3600) + ' hr ago';
    else if (age >= 60) text = Math.floor(age / 60) + ' min ago';
    setText('freshness', text);
    const when = localTime(scan.completed);
    setText('fresh-detail', when);
    setText('footer-status', 'Index: ' + when + ' · ' + countOrZero(scan.errors) + ' coverage gaps');
  }

  function showScanProgress(text) {
    const node = $('scan-progress');
    node.textContent = text || '';
    node.hidden = !text;
  }

  // Shown until a status reply carries a completed scan.
  function firstLaunch(progress) {
    const current = progress && typeof progress === 'object' ? progress : { state: 'not_started' };
    const scanning = current.state === 'scanning';
    const failed = current.state === 'error' || current.state === 'interrupted';
    const rescan = $('rescan');
    rescan.disabled = scanning;
    rescan.textContent = scanning ? 'Scanning…' : failed ? 'Retry first scan' : 'Start first scan';
    if (state.view === 'overview') {
      setText('heading', scanning ? TEXT.buildingFirstMap : TEXT.welcome);
      setText('subtitle', TEXT.firstSubtitle);
    }
    setText('file-count', scanning ? countOrZero(current.files) : '—');
    setText('directory-count', scanning
      ? 'Files discovered so far; the map appears after scanning finishes'
      : 'No scan has completed on this Mac yet');
    setText('freshness', scanning ? 'Scanning' : 'Not scanned');
    setText('footer-status', scanning
      ? 'First scan in progress · local metadata only'
      : 'No completed index yet · your files have not been changed');
    const text = scanning ? TEXT.firstRunning : failed ? TEXT.firstFailed : TEXT.firstStart;
    notice(text, failed, 'first-launch');
    $('rows').replaceChildren(message(text));
    $('special').replaceChildren(message(text));
    showScanProgress(scanning
      ? 'Mapping storage · ' + countOrZero(current.files) + ' files · ' + countOrZero(current.elapsed_seconds) + 's elapsed'
      : '');
  }

  // ---- status -------------------------------------------------------------

  function showCategories(categories, files) {
    const bar = $('category-bar');
    const legend = $('categories');
    bar.replaceChildren();
    legend.replaceChildren();
    const list = Array.isArray(categories) ? categories : [];
    const divisor = Math.max(1, Number(files) || 0);
    list.forEach((category, i) => {
      const colour = COLOURS[i % COLOURS.length];
      const name = String(category.name ?? '');
      const segment = el('span', 'segment');
      segment.style.width = (100 * (Number(category.files) || 0) / divisor) + '%';
      segment.style.backgroundColor = colour;
      segment.title = name + ': ' + count(category.files) + ' files';
      bar.append(segment);

      const item = el('li');
      const swatch = el('span', 'swatch');
      swatch.style.backgroundColor = colour;
      item.append(swatch, el('span', 'legend-name', name),
        el('span', 'legend-count', count(category.files) + (category.files === 1 ? ' file' : ' files')));
      legend.append(item);
    });
  }

  // Reads the status once. Resolves to true when it rendered the view.
  function refresh() {
    if (!refreshing) refreshing = doRefresh().finally(() => { refreshing = null; });
    return refreshing;
  }

  async function doRefresh() {
    let rendered = false;
    try {
      const reply = await api('/api/status');
      if (reply.index_ready === false && reply.scan === null) {
        showCapacity(reply.capacity);
        firstLaunch(reply.progress);
        return rendered;
      }
      const scan = reply.scan && typeof reply.scan === 'object' ? reply.scan : {};
      if (!state.loaded) {
        setViewText();
        $('rescan').textContent = TEXT.refreshIndex;
      }
      state.scan = scan;
      state.summary = reply;
      state.root = typeof scan.root === 'string' ? scan.root : '';
      if (!state.path) state.path = state.root;
      state.loaded = true;

      showCapacity(reply.capacity);
      showFreshness();
      setText('indexed', TEXT.notMeasured);
      setText('file-count', count(scan.files));
      setText('directory-count', countOrZero(scan.directories) + ' directories · ' + countOrZero(scan.symlinks)
        + (scan.symlinks === 1 ? ' symlink' : ' symlinks') + ' not followed');
      showCategories(reply.categories, scan.files);
      if (state.progress === undefined && reply.progress) state.progress = reply.progress;

      if (state.lastCompleted === 0) {
        await render();
        rendered = true;
      }
      state.lastCompleted = scan.completed;

      if (Number(scan.errors) > 0) notice(count(scan.errors) + TEXT.scanErrors, false, 'scan-errors');
      else notice('');
    } catch (error) {
      notice(TEXT.indexUnreadable + errorText(error), true, 'status');
      $('rows').replaceChildren(message(TEXT.indexUnavailable));
    }
    return rendered;
  }

  // ---- the 5-second tick --------------------------------------------------

  async function tick() {
    if (ticking) return;
    ticking = true;
    try {
      const [capacity, progress] = await Promise.all([api('/api/capacity'), api('/api/progress')]);
      clearNotice('service');
      state.progress = progress;
      showCapacity(capacity);
      const scanning = progress.state === 'scanning';
      showScanProgress(scanning
        ? 'Mapping storage · ' + countOrZero(progress.files) + ' files · ' + countOrZero(progress.elapsed_seconds)
          + 's elapsed · ' + countOrZero(progress.errors) + ' coverage gaps'
        : '');
      $('rescan').disabled = scanning;
      if (!state.loaded) firstLaunch(progress);
      if (state.loaded && progress.state === 'error') {
        notice(TEXT.lastRefreshFailed + String(progress.error ?? '') + TEXT.previousRetained, true, 'refresh-failed');
      } else {
        clearNotice('refresh-failed');
      }
      if (progress.state === 'idle' && progress.completed !== state.lastCompleted) {
        // A refresh already under way (the one at start-up) may cover it.
        if (refreshing) await refreshing;
        if (progress.completed !== state.lastCompleted) {
          const rendered = await refresh();
          if (state.loaded && !rendered) await render();
        }
      }
      if (state.scan) showFreshness();
    } catch (error) {
      notice(TEXT.serviceUnavailable + errorText(error), true, 'service');
    } finally {
      ticking = false;
    }
  }

  // ---- views ----------------------------------------------------------------

  function setViewText() {
    const [heading, subtitle] = VIEWS[state.view];
    setText('heading', heading);
    setText('subtitle', subtitle);
  }

  function selectView(view) {
    if (!VIEWS[view]) return;
    state.view = view;
    state.offset = 0;
    state.query = '';
    clearTimeout(searchTimer);
    $('search').value = '';
    document.querySelectorAll('.nav button[data-view]').forEach((button) => {
      const active = button.dataset.view === view;
      button.classList.toggle('active', active);
      button.setAttribute('aria-current', active ? 'page' : 'false');
    });
    setViewText();
    $('overview').hidden = view !== 'overview';
    $('workspace').hidden = !LISTING_VIEWS.includes(view);
    $('special').hidden = LISTING_VIEWS.includes(view);
    renderSafely();
  }

  function render() {
    return LISTING_VIEWS.includes(state.view) ? renderList() : renderSpecial();
  }

  function renderSafely() {
    render().catch((error) => notice(errorText(error), true, 'render'));
  }

  // ---- listing --------------------------------------------------------------

  async function renderList() {
    if (!state.loaded) {
      firstLaunch(state.progress);
      return;
    }
    const searching = state.query !== '';
    const recovery = state.view === 'recovery';
    $('toolbar').hidden = recovery || searching;
    setText('list-title', searching ? 'Search results' : recovery ? 'Worth a closer look' : 'Where the space lives');
    setText('list-note', recovery
      ? 'Build outputs, dependencies, caches and backups. Measure physical data before making a recovery plan.'
      : 'Browse file counts and content lengths. Use Inspect → Measure for shared-aware physical data.');
    setText('breadcrumb', shortPath(state.path));
    $('up').disabled = !state.path || state.path === state.root;
    const rows = $('rows');
    rows.replaceChildren(message(TEXT.reading));

    const mode = searching ? 'search' : recovery ? 'candidates' : state.mode;
    const q = searching ? state.query : mode === 'browse' ? state.path : '';
    const params = new URLSearchParams([
      ['mode', mode], ['q', q], ['limit', String(state.limit)], ['offset', String(state.offset)],
    ]);
    const id = ++state.request;
    try {
      const reply = await api('/api/list?' + params.toString());
      if (id !== state.request) return;
      const entries = Array.isArray(reply.entries) ? reply.entries : [];
      if (entries.length === 0) {
        rows.replaceChildren(message(searching ? TEXT.noSearchMatch : TEXT.noEntries));
      } else {
        rows.replaceChildren(...entries.map(row));
      }
      $('prev').disabled = state.offset === 0;
      $('next').disabled = reply.has_more !== true;
      setText('page-label', entries.length
        ? 'Showing ' + count(state.offset + 1) + '–' + count(state.offset + entries.length)
        : 'No entries');
    } catch (error) {
      if (id === state.request) rows.replaceChildren(message(errorText(error), 'message error'));
    }
  }

  function row(entry) {
    const path = String(entry.path ?? '');
    const name = String(entry.name ?? '') || path;
    const directory = entry.kind === 'directory';
    const node = el('div', 'entry');
    node.append(el('span', 'entry-icon', directory ? '▱' : '▤'));
    node.lastChild.setAttribute('aria-hidden', 'true');

    const main = el('div', 'entry-main');
    const open = el('button', 'entry-name', name);
    open.type = 'button';
    open.addEventListener('click', () => (directory ? browse(path) : openPlan(path)));
    main.append(open, el('span', 'entry-path mono', shortPath(path)));

    const size = el('div', 'entry-size');
    size.append(
      el('strong', '', directory ? count(entry.files) + ' files' : fmt(entry.logical) + ' file bytes'),
      el('small', '', String(entry.category ?? '') + ' · physical data not measured'));

    const inspect = el('button', 'inspect secondary', 'Inspect');
    inspect.type = 'button';
    inspect.setAttribute('aria-label', 'Inspect ' + name);
    inspect.addEventListener('click', () => openPlan(path));

    node.append(main, size, inspect);
    return node;
  }

  function browse(path) {
    state.path = path;
    state.mode = 'browse';
    state.offset = 0;
    state.query = '';
    clearTimeout(searchTimer);
    $('search').value = '';
    $('sort-mode').value = 'browse';
    // The recovery desk lists candidates only, so a folder opened there is
    // shown in Explore, as from the overview.
    if (state.view === 'overview' || state.view === 'recovery') selectView('explore');
    else renderSafely();
  }

  // ---- growth, duplicates, coverage ---------------------------------------

  async function renderSpecial() {
    const view = state.view;
    const id = ++specialRequest;
    const panel = $('special');
    panel.replaceChildren(message(TEXT.reading));
    try {
      let content;
      if (view === 'coverage') {
        content = coverage();
      } else {
        const reply = await api(view === 'growth' ? '/api/growth' : '/api/duplicates');
        if (id !== specialRequest || view !== state.view) return;
        content = view === 'growth' ? growth(reply) : duplicates(reply);
      }
      panel.replaceChildren(...content);
    } catch (error) {
      if (id === specialRequest && view === state.view) panel.replaceChildren(message(errorText(error), 'message error'));
    }
  }

  function coverage() {
    const scan = state.scan;
    if (!scan) throw new Error(TEXT.noCoverage);
    const storage = (state.summary && state.summary.index_storage) || {};
    const symlinks = scan.symlinks;
    const duration = typeof scan.duration_seconds === 'number' ? scan.duration_seconds.toFixed(1) : '—';
    const excluded = Array.isArray(scan.excluded) ? scan.excluded.map(String).join('\n') : '';
    const items = [
      ['Scope', String(scan.root ?? '')],
      ['Scanner privileges', scan.privileged === true
        ? 'Elevated metadata scanner. The dashboard remains unprivileged.'
        : 'Standard user. Elevated scan-only mode can cover ordinary UNIX permission gaps; Full Disk Access is separate.'],
      ['Latest scan', localTime(scan.started) + ' → ' + localTime(scan.completed) + ' · ' + duration + ' seconds'],
      ['Coverage', countOrZero(scan.files) + ' files · ' + countOrZero(scan.directories) + ' directories · '
        + countOrZero(scan.errors) + ' reported gaps'],
      ['Hardlinks & symlinks', countOrZero(scan.hardlink_aliases) + ' hardlink aliases not charged twice. '
        + countOrZero(symlinks) + (symlinks === 1 ? ' symlink' : ' symlinks') + ' not followed.'],
      ['Privacy', 'The index reads metadata, not contents. Only a separately authorized native agent grant can read or modify selected files. No telemetry. Filenames and grant tokens are private.'],
      ['Freshness', 'Live capacity every 5 seconds. Full index refresh on the configured schedule (default: every 6 hours after a scan). This is not a realtime file-event index.'],
      ['Not a filesystem snapshot', 'Files can change during a scan. Allocated blocks can overlap on APFS. OS snapshots, directory metadata, protected paths and other volumes are not fully represented.'],
      ['Excluded', excluded],
      ['Korvane’s own footprint', fmt(storage.referenced_file_blocks_bytes ?? 0)
        + ' file-block references in the private state folder, NOT unique physical usage; excluded from this map. Refreshes temporarily keep both the old and building catalog.'],
    ];
    const list = el('dl', 'facts');
    for (const [title, body] of items) {
      const item = el('div', 'fact');
      item.append(el('dt', '', title), el('dd', title === 'Excluded' || title === 'Scope' ? 'mono' : '', body));
      list.append(item);
    }
    const content = [el('h2', '', 'What this map knows'), list];
    if (Number(scan.errors) > 0) {
      const examples = Array.isArray(scan.error_examples) ? scan.error_examples.map(String) : [];
      const gaps = el('pre', 'gaps', examples.join('\n'));
      gaps.tabIndex = 0; // scrolls, so it must take keyboard focus
      content.push(el('h3', '', 'Coverage gaps (first 40)'), gaps);
    }
    return content;
  }

  function growth(reply) {
    const content = [el('h2', '', 'Directory growth'), el('p', 'muted', String(reply.notice ?? ''))];
    const entries = Array.isArray(reply.entries) ? reply.entries : [];
    if (entries.length === 0) {
      content.push(message(TEXT.noGrowth));
      return content;
    }
    const list = el('ul', 'report');
    for (const entry of entries) {
      const item = el('li');
      const sign = typeof entry.delta === 'number' && entry.delta >= 0 ? '+' : '';
      item.append(
        el('strong', '', sign + fmt(entry.delta) + ' file-block change (not physical growth)'),
        el('span', 'mono', shortPath(entry.path)),
        el('span', 'muted', localTime(entry.from) + ' → ' + localTime(entry.to)));
      list.append(item);
    }
    content.push(list);
    return content;
  }

  function duplicates(reply) {
    const content = [el('h2', '', 'Leads, not verdicts'), el('p', 'muted', String(reply.notice ?? ''))];
    const groups = Array.isArray(reply.groups) ? reply.groups : [];
    if (groups.length === 0) {
      content.push(message(TEXT.noDuplicates));
      return content;
    }
    const list = el('ul', 'report');
    for (const group of groups) {
      const item = el('li');
      const examples = el('ul', 'examples');
      for (const path of Array.isArray(group.examples) ? group.examples : []) {
        examples.append(el('li', 'mono', shortPath(path)));
      }
      item.append(el('strong', '', countOrZero(group.count) + ' files · ' + fmt(group.logical_each) + ' each'),
        examples, el('span', 'muted', TEXT.sameSizeOnly));
      list.append(item);
    }
    content.push(list);
    return content;
  }

  // ---- dossier ----------------------------------------------------------------

  async function openPlan(path) {
    const dialog = $('dossier');
    const content = $('plan-content');
    setText('plan-path', shortPath(path));
    content.replaceChildren(message(TEXT.checkingPlan));
    $('copy-plan').disabled = true;
    $('download-plan').disabled = true;
    state.plan = null;
    if (!dialog.open) dialog.showModal();
    const id = ++planRequest;
    try {
      const plan = await api('/api/plan?q=' + encodeURIComponent(path));
      if (id !== planRequest) return;
      state.plan = plan;
      content.replaceChildren(...dossierContent(plan, path));
      $('copy-plan').disabled = false;
      $('download-plan').disabled = false;
    } catch (error) {
      if (id === planRequest) content.replaceChildren(message(errorText(error), 'warning'));
    }
  }

  function dossierContent(plan, path) {
    const warning = el('div', 'warning');
    warning.append(String(plan.category ?? '') + ' · ' + String(plan.risk ?? '').toUpperCase(),
      document.createElement('br'), String(plan.reason ?? ''));

    const identity = 'Physical data: not measured. Guaranteed recovery: unknown. '
      + (plan.indexed_metadata_matches === true
        ? 'Top-level identity matches the index.'
        : 'Top-level metadata has changed; refresh before review.')
      + ' Descendants have not been revalidated.';

    const measure = el('button', 'primary measure', TEXT.measureButton);
    measure.type = 'button';
    const result = el('p', 'measure-line', TEXT.measureIntro);
    result.setAttribute('role', 'status');
    measure.addEventListener('click', () => runMeasure(path, measure, result));

    const root = plan.ownership_clues && plan.ownership_clues.nearest_git_root;
    const ownership = typeof root === 'string'
      ? 'Project clue: ' + shortPath(root) + '. Git cleanliness and live usage have not been verified.'
      : 'Project ownership is not established. Live usage has not been verified.';

    const checks = el('ol', 'checks');
    for (const check of Array.isArray(plan.checks) ? plan.checks : []) checks.append(el('li', '', String(check)));

    return [warning, el('p', '', identity), measure, result, el('p', '', ownership), checks,
      el('p', 'muted', String(plan.notice ?? ''))];
  }

  async function runMeasure(path, button, line) {
    button.disabled = true;
    line.textContent = TEXT.measuring;
    try {
      const result = await api('/api/measure?q=' + encodeURIComponent(path));
      if (result.complete === true) {
        line.textContent = fmt(result.unique_data_bytes) + ' measured data blocks · '
          + fmt(result.shared_bytes_not_double_counted) + ' of repeated references excluded. ' + String(result.scope ?? '');
      } else {
        const errors = Array.isArray(result.errors) ? result.errors.map(String) : [];
        line.textContent = TEXT.incomplete + errors.join('; ');
      }
    } catch (error) {
      line.textContent = TEXT.notMeasuredPrefix + errorText(error);
    } finally {
      button.disabled = false;
    }
  }

  function planJson() {
    return JSON.stringify(state.plan, null, 2);
  }

  async function copyPlan() {
    const button = $('copy-plan');
    try {
      await navigator.clipboard.writeText(planJson());
      button.textContent = TEXT.copied;
      setTimeout(() => { button.textContent = TEXT.copyJson; }, 1500);
    } catch (error) {
      notice('Clipboard unavailable: ' + errorText(error) + '. Use Save dossier.', true, 'clipboard');
    }
  }

  function downloadPlan() {
    const url = URL.createObjectURL(new Blob([planJson()], { type: 'application/json' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = 'korvane-review.json';
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
  }

  // ---- rescan -------------------------------------------------------------------

  async function rescan() {
    try {
      await api('/api/rescan', { method: 'POST', headers: { 'X-Tessary-Action': 'rescan' } });
      notice(state.loaded ? TEXT.refreshQueued : TEXT.firstQueued, false, 'rescan');
    } catch (error) {
      notice(errorText(error), true, 'rescan');
    }
  }

  // ---- agent actions ------------------------------------------------------------

  // Posts a DesktopAction to the hosting app; false in a plain browser.
  function postDesktop(action) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.korvane;
    if (!handler || typeof handler.postMessage !== 'function') return false;
    try {
      handler.postMessage({ action });
      return true;
    } catch (error) {
      return false;
    }
  }

  async function invite() {
    if (postDesktop('invite')) return;
    try {
      const reply = await api('/api/invite');
      $('invitation-text').value = String(reply.text ?? '');
      $('copy-invitation').textContent = 'Copy invitation';
      $('invitation-status').hidden = true;
      const dialog = $('agent-invitation');
      if (!dialog.open) dialog.showModal();
    } catch (error) {
      notice(errorText(error), true, 'invite');
    }
  }

  async function copyInvitation() {
    const text = $('invitation-text');
    try {
      await navigator.clipboard.writeText(text.value);
      $('copy-invitation').textContent = TEXT.copied;
    } catch (error) {
      text.focus();
      text.select();
      const status = $('invitation-status');
      status.textContent = TEXT.clipboardInvitation;
      status.hidden = false;
    }
  }

  function grant(action) {
    if (!postDesktop(action)) notice(TEXT.grantsNeedApp, true, 'grant');
  }

  // ---- wiring -------------------------------------------------------------------

  function closeOnBackdrop(dialog) {
    dialog.addEventListener('click', (event) => {
      if (event.target !== dialog) return;
      const box = dialog.getBoundingClientRect();
      const inside = event.clientX >= box.left && event.clientX <= box.right
        && event.clientY >= box.top && event.clientY <= box.bottom;
      if (!inside) dialog.close();
    });
  }

  function start() {
    document.querySelectorAll('.nav button[data-view]').forEach((button) => {
      button.addEventListener('click', () => selectView(button.dataset.view));
    });
    $('find-recovery').addEventListener('click', () => selectView('recovery'));
    $('rescan').addEventListener('click', rescan);
    $('up').addEventListener('click', () => {
      const cut = state.path.lastIndexOf('/');
      browse(cut > 0 ? state.path.slice(0, cut) : '/');
    });
    $('root').addEventListener('click', () => browse(state.root));
    $('sort-mode').addEventListener('change', (event) => {
      state.mode = event.target.value;
      state.offset = 0;
      renderSafely();
    });
    $('next').addEventListener('click', () => {
      state.offset += state.limit;
      renderSafely();
    });
    $('prev').addEventListener('click', () => {
      state.offset = Math.max(0, state.offset - state.limit);
      renderSafely();
    });
    $('search').addEventListener('input', (event) => {
      clearTimeout(searchTimer);
      const text = event.target.value;
      searchTimer = setTimeout(() => {
        state.query = text;
        state.offset = 0;
        renderSafely();
      }, 250);
    });

    $('invite-agent').addEventListener('click', invite);
    $('grant-ordinary').addEventListener('click', () => grant('grantOrdinary'));
    $('grant-elevated').addEventListener('click', () => grant('grantElevated'));
    $('manage-grants').addEventListener('click', () => grant('manageGrants'));
    $('copy-invitation').addEventListener('click', copyInvitation);
    $('close-invitation').addEventListener('click', () => $('agent-invitation').close());
    $('close-dialog').addEventListener('click', () => $('dossier').close());
    $('copy-plan').addEventListener('click', copyPlan);
    $('download-plan').addEventListener('click', downloadPlan);
    closeOnBackdrop($('dossier'));

    refresh();
    tick();
    setInterval(tick, 5000);
  }

  start();
})();
