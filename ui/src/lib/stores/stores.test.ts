import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  DEFAULT_SETTINGS,
  SETTINGS_KEY,
  analysisStyleFor,
  loadSettings,
  saveSettings,
  withDestination,
} from './settings';
import {
  HISTORY_KEY,
  addRecord,
  clearHistory,
  formatDuration,
  formatRelativeDate,
  groupHistoryByFile,
  loadHistory,
  masterStyle,
  nextTipIndex,
  parseDuration,
  publishFileName,
  setRecordArtifactPath,
  setRecordOutPath,
  showableRecord,
  storedArtifactPaths,
  weeklyStats,
  type HistoryRecord,
} from './history';

function rec(id: string, over: Partial<HistoryRecord> = {}): HistoryRecord {
  return {
    id,
    file: 'a.wav',
    date: '2026-01-01T00:00:00.000Z',
    originalLufs: -14,
    masteredLufs: -9,
    style: 'neutral',
    mode: 'digital',
    destination: null,
    duration: '03:00',
    outPath: '',
    inPath: '/x/a.wav',
    report: {},
    result: {},
    ...over,
  };
}

/** A store that accepts history texts of at most `limit` characters. */
function limitStore(limit: number) {
  const real = Storage.prototype.setItem;
  return vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, k: string, v: string) {
    if (k === HISTORY_KEY && v.length > limit) throw new DOMException('full', 'QuotaExceededError');
    real.call(this, k, v);
  });
}

afterEach(() => vi.restoreAllMocks());

describe('settings', () => {
  it.each([
    ['nothing stored', null, { ...DEFAULT_SETTINGS }],
    ['a destination only', '{"destination":"club"}', { ...DEFAULT_SETTINGS, destination: 'club', hasOnboarded: true }],
    ['text that is not JSON', '{oops', { ...DEFAULT_SETTINGS }],
    ['a stored null', 'null', { ...DEFAULT_SETTINGS }],
    ['an explicit false', '{"hasOnboarded":false,"bitDepth":16}', { ...DEFAULT_SETTINGS, bitDepth: 16 }],
    ['an unknown key is kept', '{"later":1}', { ...DEFAULT_SETTINGS, hasOnboarded: true, later: 1 }],
  ])('load: %s', async (_n, stored, want) => {
    if (stored !== null) localStorage.setItem(SETTINGS_KEY, stored);
    expect(await loadSettings()).toEqual(want);
  });

  it('saves the whole object and destinations carry their targets', async () => {
    const s = withDestination({ ...DEFAULT_SETTINGS, extra: 'x' }, 'streaming');
    await saveSettings(s);
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toEqual(s);
    expect(s.defaultTargetLufs).toBe(-14);
    expect(analysisStyleFor('gentle')).toBe('gentle');
    expect(analysisStyleFor(null)).toBe('neutral');
  });

  it('a failing store rejects the save', async () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    await expect(saveSettings({ ...DEFAULT_SETTINGS })).rejects.toThrow('denied');
  });
});

describe('history records', () => {
  it.each([
    [6.5, 0.1, 'modern'],
    [10, 0.22, 'modern'],
    [4, 0.25, 'aggressive'],
    [6, 0.12, 'neutral'],
    [10.1, 0, 'aggressive'],
  ] as const)('style of gain %s and drive %s is %s', (gain, drive, want) => {
    expect(masterStyle(-20, -20 + gain, { proposed: { saturation_drive: drive } })).toBe(want);
  });

  it.each([
    [3725.5, '01:02:06'],
    [59.5, '01:00'],
    [0.4, '00:00'],
    [-3, '00:00'],
  ])('duration of %s s is %s', (s, want) => expect(formatDuration(s)).toBe(want));

  it('parses durations', () => {
    expect([parseDuration('03:30'), parseDuration('01:00:00'), parseDuration('12'), parseDuration('1:2:3:4')]).toEqual([
      210, 3600, 0, 0,
    ]);
  });

  it('keeps the newest 50, the new record first', () => {
    localStorage.setItem(HISTORY_KEY, JSON.stringify(Array.from({ length: 50 }, (_, i) => rec(`r${i}`))));
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const list = addRecord(rec('new'));
    expect(list).toHaveLength(50);
    expect(list[0].id).toBe('new');
    expect(list.at(-1)!.id).toBe('r48');
    expect(loadHistory().map((r) => r.id)).toEqual(list.map((r) => r.id));
  });

  it('recovers from a full store by stripping the long-mix measurements', () => {
    const big = { streaming_measurements: { envelope: 'x'.repeat(5000) }, lufs: -9 };
    localStorage.setItem(HISTORY_KEY, JSON.stringify([rec('old', { report: big })]));
    limitStore(3000);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const list = addRecord(rec('new', { report: big }));
    expect(list.map((r) => r.id)).toEqual(['new', 'old']);
    expect(list.every((r) => !('streaming_measurements' in r.report))).toBe(true);
    expect(loadHistory()[0].report).toEqual({ lufs: -9 });
    expect(warn).toHaveBeenCalledWith('[history] quota exceeded, attempting recovery…');
    expect(info).toHaveBeenCalledWith('[history] recovered by stripping streaming_measurements');
  });

  it('evicts the oldest until the list fits', () => {
    const pad = { note: 'y'.repeat(900) };
    localStorage.setItem(HISTORY_KEY, JSON.stringify([rec('b', { result: pad }), rec('a', { result: pad })]));
    const one = JSON.stringify([rec('c', { result: pad })]).length;
    limitStore(one * 2 + 10);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const list = addRecord(rec('c', { result: pad }));
    expect(list.map((r) => r.id)).toEqual(['c', 'b']);
    expect(loadHistory().map((r) => r.id)).toEqual(['c', 'b']);
    expect(info).toHaveBeenCalledWith('[history] recovered by evicting to 2 records');
  });

  it('a store that accepts nothing keeps what was stored', () => {
    const before = JSON.stringify([rec('a')]);
    localStorage.setItem(HISTORY_KEY, before);
    limitStore(5);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    addRecord(rec('b'));
    expect(localStorage.getItem(HISTORY_KEY)).toBe(before);
    expect(err).toHaveBeenCalledWith('[history] could not persist history (quota exhausted)');
  });

  it('patches one record; an unknown id stores nothing', () => {
    localStorage.setItem(HISTORY_KEY, JSON.stringify([rec('a', { artifactPath: '/art/a.wav' })]));
    expect(setRecordArtifactPath('a', null)[0]).not.toHaveProperty('artifactPath');
    expect(setRecordOutPath('a', '/out.wav')[0].outPath).toBe('/out.wav');
    const stored = localStorage.getItem(HISTORY_KEY);
    setRecordOutPath('zzz', '/no');
    expect(localStorage.getItem(HISTORY_KEY)).toBe(stored);
    clearHistory();
    expect(localStorage.getItem(HISTORY_KEY)).toBeNull();
    expect(loadHistory()).toEqual([]);
  });

  it('unreadable history loads as empty', () => {
    localStorage.setItem(HISTORY_KEY, '{"not":"a list"}');
    expect(loadHistory()).toEqual([]);
  });

  it('a stored record that lacks a number loads with null there; one of the wrong shape is skipped with a warning', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { originalLufs: _o, masteredLufs: _m, duration: _d, ...bare } = rec('bare');
    const stored = [
      { ...rec('nulls'), originalLufs: null, masteredLufs: null },
      { ...rec('texts'), originalLufs: '-14', masteredLufs: 'x', duration: 7, report: null, result: [] },
      bare,
      'a string',
      null,
      [1, 2],
      { ...rec('no-id'), id: 5 },
      { ...rec('no-file'), file: undefined },
    ];
    localStorage.setItem(HISTORY_KEY, JSON.stringify(stored));
    const list = loadHistory();
    expect(list.map((r) => r.id)).toEqual(['nulls', 'texts', 'bare']);
    for (const r of list) {
      expect([r.originalLufs, r.masteredLufs]).toEqual([null, null]);
      expect(typeof r.duration).toBe('string');
      expect([typeof r.report, Array.isArray(r.result)]).toEqual(['object', false]);
    }
    expect(warn.mock.calls.map((c) => c[0])).toEqual(
      [3, 4, 5, 6, 7].map((i) => `[history] record ${i} skipped: not a record the page can show`),
    );
    // Views over such records neither throw nor count the missing figures.
    expect(
      weeklyStats([...list, rec('ok', { originalLufs: -12, masteredLufs: -8 })], Date.parse(rec('x').date)),
    ).toMatchObject({ count: 4, avgGain: 4 });
    expect(masterStyle(null, null, { proposed: { saturation_drive: 0.3 } })).toBe('aggressive');
    // Writers keep what they cannot show as it was stored.
    addRecord(rec('new'));
    const after = JSON.parse(localStorage.getItem(HISTORY_KEY)!);
    expect(after.slice(1)).toEqual(stored);
    expect(setRecordOutPath('nulls', '/o.wav').map((r) => r.id)).toEqual(['new', 'nulls', 'texts', 'bare']);
    expect(JSON.parse(localStorage.getItem(HISTORY_KEY)!)[4]).toBe('a string');
    // Their artifacts stay protected from the start-up prune.
    localStorage.setItem(
      HISTORY_KEY,
      JSON.stringify([{ artifactPath: '/art/kept.wav' }, rec('x', { artifactPath: '/art/x.wav' })]),
    );
    expect(storedArtifactPaths()).toEqual(['/art/kept.wav', '/art/x.wav']);
  });

  it.each([
    [{ id: 'a', file: 'a.wav', date: '' }, true],
    [{ id: 'a', file: 'a.wav' }, false],
    [{ id: 'a', date: '' }, false],
    [{ file: 'a.wav', date: '' }, false],
    [42, false],
  ])('showableRecord(%j) shows: %s', (value, shows) => {
    expect(showableRecord(value) !== null).toBe(shows);
  });
});

describe('dashboard views', () => {
  it('groups by file, newest group first', () => {
    const list = [
      rec('b1', { file: 'b.wav', date: '2026-01-05T00:00:00.000Z' }),
      rec('a2', { date: '2026-01-03T00:00:00.000Z' }),
      rec('a3', { date: '2026-01-04T00:00:00.000Z' }),
      rec('a1', { date: '2026-01-01T00:00:00.000Z' }),
    ];
    const g = groupHistoryByFile(list);
    expect(g.map((x) => x.file)).toEqual(['b.wav', 'a.wav']);
    expect(g[1].runCount).toBe(3);
    expect(g[1].latest.id).toBe('a3');
    expect(g[1].runs.map((r) => r.id)).toEqual(['a3', 'a2', 'a1']);
  });

  it('weekly statistics', () => {
    const now = Date.parse('2026-01-10T00:00:00.000Z');
    const list = [
      rec('a', { date: '2026-01-09T00:00:00.000Z', duration: '03:30', originalLufs: -10, masteredLufs: -8 }),
      rec('b', { date: '2026-01-12T00:00:00.000Z', duration: '01:00:00', originalLufs: -12, masteredLufs: -8 }),
      rec('old', { date: '2026-01-02T23:59:59.000Z' }),
      rec('bad', { date: 'not a date' }),
    ];
    expect(weeklyStats(list, now)).toEqual({ count: 2, avgGain: 3, audioMinutes: 63.5 });
    expect(weeklyStats([], now)).toEqual({ count: 0, avgGain: 0, audioMinutes: 0 });
  });

  it('relative dates count whole 24-hour periods', () => {
    const now = Date.parse('2026-01-10T12:00:00.000Z');
    expect(formatRelativeDate('2026-01-09T13:00:00.000Z', now)).toMatch(/^Today, /);
    expect(formatRelativeDate('2026-01-09T11:00:00.000Z', now)).toMatch(/^Yesterday, /);
    expect(formatRelativeDate('2026-01-01T11:00:00.000Z', now)).not.toMatch(/^(Today|Yesterday)/);
  });

  it('tips wrap and publish names', () => {
    expect(nextTipIndex(4, 5)).toBe(0);
    expect(publishFileName('abc', 'mp3')).toBe('corvane-publish-abc.mp3');
  });
});
