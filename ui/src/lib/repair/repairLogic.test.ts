import { describe, expect, it } from 'vitest';
import { clickWord, fileName, firstSupportedPath, RepairFlow, statusStyle, type RepairState } from './repairLogic';

describe('repair texts', () => {
  it.each([
    ['needed', 'cleanup recommended', 'var(--bass)'],
    ['borderline', 'cleanup may help', 'var(--himid)'],
    ['not_needed', 'looks clean', 'var(--accent)'],
    ['weird', 'weird', null],
  ])('status %s', (s, label, color) => expect(statusStyle(s)).toEqual({ label, color }));

  it.each([
    [0, ' clicks'],
    [1, ' click'],
    [2, ' clicks'],
  ])('count %s', (n, w) => expect(clickWord(n)).toBe(w));

  it('file names lose their folder', () => {
    expect(fileName('C:\\rips\\side a.wav')).toBe('side a.wav');
    expect(fileName('/x/y.flac')).toBe('y.flac');
    expect(fileName('plain.mp3')).toBe('plain.mp3');
  });

  it('drops take the first supported file, .ogg included', () => {
    expect(firstSupportedPath(['/a.txt', '/b.OGG', '/c.wav'])).toBe('/b.OGG');
    expect(firstSupportedPath(['/a.txt', '/b.m4a'])).toBeNull();
  });
});

describe('RepairFlow', () => {
  function flow(report: object | Error, cleanup: object | Error = { output_path: '/x__cleaned.wav', click_count: 3 }) {
    const states: RepairState[] = [];
    const errors: unknown[] = [];
    const calls: unknown[] = [];
    const f = new RepairFlow(
      {
        analyze: async (path, mode) => {
          calls.push(['analyze', path, mode]);
          if (report instanceof Error) throw report;
          return report as Record<string, unknown>;
        },
        cleanup: async (path, opts) => {
          calls.push(['cleanup', path, opts]);
          if (cleanup instanceof Error) throw cleanup;
          return cleanup as Record<string, unknown>;
        },
      },
      (s) => states.push(s),
      (e) => errors.push(e),
    );
    return { f, states, errors, calls };
  }

  it('analysis then repair', async () => {
    const rec = { status: 'needed', reason: 'Noise floor at -50.0 dB — likely uncleaned vinyl rip.' };
    const { f, states, calls } = flow({ vinyl_cleanup_recommendation: rec });
    await f.start('/r.wav');
    await f.repair('/r.wav');
    expect(states.map((s) => s.kind)).toEqual(['analyzing', 'recommendation', 'processing', 'done']);
    expect(states[1]).toEqual({ kind: 'recommendation', path: '/r.wav', rec });
    expect(calls).toEqual([
      ['analyze', '/r.wav', 'vinyl'],
      ['cleanup', '/r.wav', { bit_depth: 24 }],
    ]);
  });

  it('a report without a recommendation shows the fallback', async () => {
    const { f, states } = flow({});
    await f.start('/r.wav');
    expect(states[1]).toMatchObject({ rec: { status: 'borderline', reason: 'Recommendation unavailable.' } });
  });

  it('a rejection goes to onError and the state stays', async () => {
    const err = new Error('UNREADABLE');
    const { f, states, errors } = flow(err);
    await f.start('/r.wav');
    expect(states.map((s) => s.kind)).toEqual(['analyzing']);
    expect(errors).toEqual([err]);
  });
});
