import { describe, expect, it } from 'vitest';
import { addMixPoint } from './automation';
import {
  acceptAllSuggestions,
  autoSectionInfo,
  beginPreview,
  buildSections,
  canRender,
  createReviewDraftState,
  deletePoint,
  deleteSuggestion,
  finishPreview,
  loadSuggestions,
  manualSectionInfo,
  movePoint,
  promoteSuggestion,
  selectSuggestion,
  setAuditionStart,
  setManualAutomation,
  setSuggestionGain,
  splitBeforePoint,
  toggleSuggestionLock,
  togglePointLock,
  type LevelChangeSuggestion,
  type ReviewDraftState,
} from './reviewModel';
import { levelChange } from './levelChangeFixture';

function opened(list: LevelChangeSuggestion[], d = 600): ReviewDraftState {
  return acceptAllSuggestions(loadSuggestions(createReviewDraftState(d, 48000), list));
}

function withManual(s: ReviewDraftState, t: number, g: number): ReviewDraftState {
  return setManualAutomation(s, addMixPoint(s.manualAutomation, { timeSeconds: t, gainDb: g }));
}

function fresh(s: ReviewDraftState): ReviewDraftState {
  const b = beginPreview(s);
  return finishPreview(b, '/tmp/p.wav', b.revision, '/tmp/o.wav');
}

describe('opening the review', () => {
  it('accepts every suggestion with a recommendation; render needs no preview yet', () => {
    const s = opened([levelChange(100, -1.5), levelChange(200, 1), levelChange(300, 2.6), levelChange(400, null)]);
    expect(s.automation.points.map((p) => [p.timeSeconds, p.gainDb])).toEqual([
      [100, -1.5],
      [200, 1],
      [300, 2],
    ]);
    expect(s.suggestions.suggestions.map((x) => x.accepted)).toEqual([true, true, true, false]);
    expect(s.previewState).toBe('stale');
    expect(canRender(s)).toBe(true);
  });
});

describe('preview lifecycle', () => {
  const s = opened([levelChange(100, -1.5), levelChange(200, 1)]);

  it('an unchanged revision makes the preview fresh', () => {
    const f = fresh(s);
    expect(f.previewState).toBe('fresh');
    expect(f.previewPath).toBe('/tmp/p.wav');
    expect(f.originalPreviewPath).toBe('/tmp/o.wav');
    expect(canRender(f)).toBe(true);
  });

  it('an edit during generation leaves the answer stale', () => {
    const b = beginPreview(s);
    expect(canRender(b)).toBe(false);
    const edited = movePoint(b, 0, 110, -1);
    const done = finishPreview(edited, '/tmp/p.wav', b.revision, '/tmp/o.wav');
    expect(done.previewState).toBe('stale');
    expect(done.previewPath).toBeNull();
    expect(done.previewEverGenerated).toBe(false);
    expect(canRender(done)).toBe(true); // no preview was ever made
    const again = beginPreview(fresh(s));
    const late = finishPreview(movePoint(again, 0, 110, -1), '/tmp/p.wav', again.revision, null);
    expect(canRender(late)).toBe(false);
  });

  it('moving a point outdates a fresh preview; locking or selecting does not', () => {
    const f = fresh(s);
    expect(movePoint(f, 0, 120, -1).previewState).toBe('stale');
    expect(togglePointLock(f, 0).previewState).toBe('fresh');
    expect(toggleSuggestionLock(f, 1).previewState).toBe('fresh');
    expect(selectSuggestion(f, 1).previewState).toBe('fresh');
  });

  it('a new audition start outdates; the window cannot start past duration - 30', () => {
    const f = fresh(s);
    const moved = setAuditionStart(f, 10_000);
    expect(moved.auditionStart).toBe(570);
    expect(moved.previewState).toBe('stale');
    expect(setAuditionStart(moved, 570)).toBe(moved);
    const short = createReviewDraftState(25, 44100);
    expect(setAuditionStart(short, 12)).toBe(short);
  });
});

describe('suggestion operations', () => {
  const s = loadSuggestions(createReviewDraftState(600, 48000), [levelChange(100, -1.5), levelChange(200, null)]);

  it('refusals return the same record', () => {
    expect(promoteSuggestion(s, 1)).toBe(s); // no recommendation
    expect(promoteSuggestion(s, 9)).toBe(s);
    expect(selectSuggestion(s, 5)).toBe(s);
    expect(selectSuggestion(s, null)).toBe(s);
    const gone = deleteSuggestion(s, 0);
    expect(deleteSuggestion(gone, 0)).toBe(gone);
    expect(setSuggestionGain(gone, 0, 1)).toBe(gone);
    const locked = toggleSuggestionLock(s, 0);
    expect(setSuggestionGain(locked, 0, 1)).toBe(locked);
  });

  it('promote turns the suggestion into a manual point and forces stale', () => {
    const f = fresh(s);
    const p = promoteSuggestion(f, 0);
    expect(p.suggestions.suggestions[0]).toMatchObject({ accepted: false, promoted: true, active_gain_db: -1.5 });
    expect(p.manualAutomation.points).toEqual([{ timeSeconds: 100, gainDb: -1.5, locked: false }]);
    expect(p.previewState).toBe('stale');
    expect(p.revision).toBeGreaterThan(f.revision);
  });

  it('setSuggestionGain clamps and sets both gains', () => {
    const g = setSuggestionGain(s, 0, 5);
    expect(g.suggestions.suggestions[0]).toMatchObject({ active_gain_db: 2, recommended_adjustment_db: 2 });
  });

  it('deleting the selected suggestion clears the selection', () => {
    const sel = selectSuggestion(s, 0);
    expect(deleteSuggestion(sel, 0).selectedSuggestion).toBeNull();
    expect(deleteSuggestion(sel, 1).selectedSuggestion).toBe(0);
  });
});

describe('point operations', () => {
  it('deleting a manual point at an accepted suggestion deletes the suggestion too', () => {
    const s = withManual(opened([levelChange(100, -1.5)]), 100, 0.5);
    expect(s.automation.points).toEqual([{ timeSeconds: 100, gainDb: 0.5, locked: false }]);
    const d = deletePoint(s, 0);
    expect(d.automation.points).toEqual([]);
    expect(d.suggestions.suggestions[0].deleted).toBe(true);
  });

  it('deleting an automatic point deletes its suggestion', () => {
    const d = deletePoint(opened([levelChange(100, -1.5), levelChange(200, 1)]), 1);
    expect(d.suggestions.suggestions.map((x) => x.deleted)).toEqual([false, true]);
    expect(d.automation.points.map((p) => p.timeSeconds)).toEqual([100]);
  });

  it('split before the first point at 25.4 s adds a manual point at 12 s with its gain', () => {
    const s = withManual(createReviewDraftState(600, 48000), 25.4, -1);
    const sp = splitBeforePoint(s, 0);
    expect(sp.manualAutomation.points[0]).toEqual({ timeSeconds: 12, gainDb: -1, locked: false });
    const tiny = withManual(createReviewDraftState(600, 48000), 1.5, -1);
    expect(splitBeforePoint(tiny, 0)).toBe(tiny);
  });

  it('moving an accepted suggestion past the end stops at the duration minus the margin', () => {
    const m = movePoint(opened([levelChange(100, -1.5)]), 0, 10_000, 3);
    expect(m.automation.points[0].timeSeconds).toBeCloseTo(599.999, 9);
    expect(m.automation.points[0].gainDb).toBe(2);
    expect(m.suggestions.suggestions[0].recommended_adjustment_db).toBe(-1.5);
  });

  it('moving a manual point keeps it manual at the clamped time with the new gain', () => {
    const m = movePoint(withManual(createReviewDraftState(600, 48000), 50, 0), 0, 70, -0.7);
    expect(m.manualAutomation.points).toEqual([{ timeSeconds: 70, gainDb: -0.7, locked: false }]);
  });

  it('a locked point refuses move, split and delete but its lock can flip back', () => {
    const s = togglePointLock(opened([levelChange(100, -1.5)]), 0);
    expect(s.automation.points[0].locked).toBe(true);
    expect(movePoint(s, 0, 50, 0)).toBe(s);
    expect(splitBeforePoint(s, 0)).toBe(s);
    expect(deletePoint(s, 0)).toBe(s);
    expect(togglePointLock(s, 0).automation.points[0].locked).toBe(false);
  });

  it('locking a manual point changes neither the revision nor the preview', () => {
    const f = fresh(withManual(createReviewDraftState(600, 48000), 50, 1));
    const l = togglePointLock(f, 0);
    expect(l.revision).toBe(f.revision);
    expect(l.previewState).toBe('fresh');
    expect(l.automation.points[0].locked).toBe(true);
  });
});

describe('buildSections', () => {
  it('starts with the start section and resolves collisions', () => {
    const s = withManual(opened([levelChange(100, -1.5), levelChange(200, 1)]), 200, 0.5);
    const pending = loadSuggestions(s, [...s.suggestions.suggestions, levelChange(300, -0.5)]).suggestions.suggestions;
    const sections = buildSections(600, s.automation.points, pending, s.manualAutomation.points);
    expect(sections).toEqual([
      { startSeconds: 0, endSeconds: 100, source: 'start' },
      { startSeconds: 100, endSeconds: 200, source: 'auto', gainDb: -1.5 },
      { startSeconds: 200, endSeconds: 300, source: 'manual', gainDb: 0.5 },
      { startSeconds: 300, endSeconds: 600, source: 'auto', gainDb: -0.5 },
    ]);
  });

  it('between two auto entries the larger magnitude wins, then the lower gain', () => {
    const pts = [{ timeSeconds: 100, gainDb: 1, locked: false }];
    const sug = [{ ...levelChange(100, -1), accepted: false, deleted: false, promoted: false, locked: false }];
    expect(buildSections(200, pts, sug, [])[1].gainDb).toBe(-1);
  });
});

describe('section descriptions', () => {
  it.each([
    [0, 'Your manual point keeps this section at its current level.', '+0.0 dB'],
    [-1.25, 'Your manual point makes this section quieter.', '-1.3 dB'],
    [1, 'Your manual point makes this section louder.', '+1.0 dB'],
  ])('manual %s', (g, subline, applied) => {
    const info = manualSectionInfo(g);
    expect(info.subline).toBe(subline);
    expect(info.evidence[1]).toEqual({ label: 'Applied gain', value: applied });
  });

  it('auto describes the detected change and the suggested move', () => {
    const info = autoSectionInfo({
      ...levelChange(100, -1.5, 3.04),
      accepted: false,
      deleted: false,
      promoted: false,
      locked: false,
    });
    expect(info.headline).toBe('This section plays louder than the surrounding mix.');
    expect(info.subline).toBe('Suggested move: turn this section down 1.5 dB.');
    expect(info.evidence).toEqual([
      { label: 'What changed', value: '+3.0 dB' },
      { label: 'Source', value: 'Auto' },
      { label: 'Measured window', value: '12 sec' },
    ]);
    const keep = autoSectionInfo({
      ...levelChange(1, null, -2),
      accepted: false,
      deleted: false,
      promoted: false,
      locked: false,
    });
    expect(keep.headline).toBe('This section plays quieter than the surrounding mix.');
    expect(keep.subline).toBe('Suggested move: keep this level.');
  });
});
