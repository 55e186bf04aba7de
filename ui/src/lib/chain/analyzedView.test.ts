import { describe, expect, it } from 'vitest';
import { clipWarningDetail, genrePill, lufsReadout, metricText, truePeakText } from './analyzedView';

describe('analysis review texts', () => {
  it.each([
    [-9, '\u22129.0'],
    [0, '\u20090.0'],
    [-15.2, '\u221215.2'],
  ])('LufsSlider readout of %s', (v, want) => expect(lufsReadout(v)).toBe(want));

  it('shows the true peak as 0.0 when absent or null, and a null measurement as a dash pair', () => {
    expect(truePeakText({})).toBe('0.0');
    expect(truePeakText({ true_peak_db: null })).toBe('0.0');
    expect(truePeakText({ true_peak_db: -0.34 })).toBe('-0.3');
    expect(metricText(null)).toBe('--');
  });

  it('shows the first clipped-source detail only', () => {
    expect(clipWarningDetail({ problems: [{ type: 'rumble', detail: 'x' }] })).toBeNull();
    expect(
      clipWarningDetail({
        problems: [
          { type: 'rumble', detail: 'x' },
          { type: 'clipped_source', detail: 'first' },
          { type: 'clipped_source', detail: 'second' },
        ],
      }),
    ).toBe('first');
  });

  it('hides the genre pill for an unknown or absent bucket', () => {
    expect(genrePill({})).toBeNull();
    expect(genrePill({ genre_detection: { bucket: 'unknown', score_margin: 0.1 } })).toBeNull();
  });

  it('builds the genre pill text and tooltip lines', () => {
    const pill = genrePill({
      genre_detection: { bucket: 'melodic_techno', score_margin: 0.125, second_choice: 'house' },
      final_mix_signal: { is_final_mix: true, reason: 'limited' },
      applied_gates: ['a', 'b'],
    });
    expect(pill).toEqual({
      text: 'melodic techno',
      finalMix: true,
      tooltip:
        'Detected: melodic_techno (margin 0.13)\nSecond choice: house\nFinal mix: limited\nApplied gates:\n  a\n  b',
    });
    expect(genrePill({ genre_detection: { bucket: 'house', score_margin: 0.5 } })!.tooltip).toBe(
      'Detected: house (margin 0.50)',
    );
  });
});
