import { describe, expect, it } from 'vitest';
import {
  actionFindings,
  buildFindings,
  defaultPublishTitle,
  moodTagsFromRhythm,
  problemFindings,
  truePeakDb,
} from './findings';

const applied = (step: string) => ({ step, applied: true });

describe('what we found', () => {
  it('names each problem by type, with the fallback headline', () => {
    expect(
      problemFindings({
        problems: [
          { type: 'clipped_source', severity: 'high', detail: 'peaks at 0 dBFS' },
          { type: 'wobble', detail: 'odd' },
        ],
      }),
    ).toEqual([
      { polarity: 'problem', headline: 'Source mix is clipped', detail: 'peaks at 0 dBFS' },
      { polarity: 'problem', headline: 'Issue detected', detail: 'odd' },
    ]);
  });

  it('adds "Quiet master" from a gap of 2 LU, not 1.9', () => {
    expect(problemFindings({ problems: [], lufs: -14, analyzed_target_lufs: -12 })).toEqual([
      { polarity: 'problem', headline: 'Quiet master', detail: '-14.0 LUFS - 2 LU below your -12 LUFS target' },
    ]);
    const near = problemFindings({ problems: [], lufs: -13.9, analyzed_target_lufs: -12 });
    expect(near.map((f) => f.polarity)).toEqual(['positive', 'positive']);
    expect(near[1]).toEqual({ polarity: 'positive', headline: 'Loudness near target', detail: '-13.9 LUFS measured' });
  });

  it('says a silent source has no loudness instead of printing a number', () => {
    const found = problemFindings({ problems: [], lufs: null, analyzed_target_lufs: -12 });
    expect(found[1].detail).toBe('No loudness measured (silent source)');
  });
});

describe('what we did', () => {
  it.each([
    [
      'Parametric cut -3.0dB @ 350.0Hz',
      'Cut 3 dB at 350 Hz',
      'Low-mid cleanup - this is where vocal mud usually lives',
    ],
    ['Parametric cut -2.0dB @ 3000.0Hz', 'Cut 2 dB at 3000 Hz', 'Taming harshness in the presence zone'],
    ['Parametric cut -1.5dB @ 7000.0Hz', 'Cut 1.5 dB at 7000 Hz', 'Reducing fizz up top'],
    ['Parametric cut 0.0dB @ 9000.0Hz', 'Lift 0 dB at 9000 Hz', 'Air and brightness up top'],
    ['Parametric cut 1.5dB @ 500.0Hz', 'Lift 1.5 dB at 500 Hz', 'Bringing this region forward'],
    ['DC offset removal', 'DC offset removed', 'Protects the limiter from lopsided waveforms'],
    ['High-pass 30Hz', 'High-pass at 30 Hz', 'Rumble below the music removed'],
    ['Mono bass (120Hz)', 'Bass centered below 120 Hz', 'Keeps low end solid on club systems and in mono'],
    ['Kick transient shape (+2.0dB <120Hz)', 'Kick transients shaped', 'More punch without more volume'],
    ['Sub shelf +1.5dB @ 80.0Hz', 'Sub shelf 1.5 dB at 80 Hz', 'Weight in the low end'],
    ['High shelf +1.0dB @ 10000Hz', 'High shelf 1.0 dB at 10000 Hz', 'Air and brightness'],
    ['Hat shelf -1.5dB @ 8000.0Hz', 'Hat shelf -1.5 dB at 8000 Hz', 'Reins in harsh top end'],
    ['Tape saturation 18%', 'Tape saturation', 'Harmonics that help the mix translate on small speakers'],
    ['FET compression 1.5:1 @ -14dB', 'Compression 1.5:1', 'Glues the mix, evens out level jumps'],
    ['Stereo width 1.10', 'Stereo width 1.10', 'Adjusts how wide the master feels'],
    ['Peak limiter (ceiling -1.0 dBTP)', 'Peak limiting', 'Peaks held at -1.0 dBTP - safe for streaming'],
    ['Haas comb 8.0ms', 'Stereo widening', 'Short side-chain comb for narrower mixes'],
    ['Streaming normalization (+2.1dB)', 'Streaming normalization (+2.1dB)', ''],
  ])('%s reads as %s', (step, headline, detail) => {
    expect(actionFindings([applied(step)])).toEqual([{ polarity: 'action', headline, detail }]);
  });

  it('gathers applied Finish steps into one action after the others and skips unapplied ones', () => {
    const done = actionFindings([
      applied('Finish Body +1.0dB'),
      applied('High-pass 30Hz'),
      applied('Finish Air +0.5dB'),
      { step: 'Finish Width 30%', applied: false },
      { step: 'Pultec LF', applied: false },
    ]);
    expect(done.map((f) => f.headline)).toEqual(['High-pass at 30 Hz', 'Finish tone shaping']);
    expect(done[1].detail).toBe('body, air');
  });

  it('puts a missed loudness target first, in place of "Loudness near target"', () => {
    const missed = { target_lufs: -8, mastered_lufs: -9.8, short_by_lu: 1.8 };
    const { found } = buildFindings(
      { problems: [], lufs: -9, analyzed_target_lufs: -9 },
      { processing_log: [], target_not_reached: missed },
    );
    expect(found).toEqual([
      {
        polarity: 'problem',
        headline: 'Loudness target not reached',
        detail: '-9.8 LUFS - 1.8 LU short of your -8 LUFS target; more would flatten the peaks',
      },
      { polarity: 'positive', headline: 'Tonal balance healthy', detail: 'No mud, harshness, or clipping detected' },
    ]);
    expect(buildFindings({ problems: [] }, { processing_log: [] }).found.map((f) => f.polarity)).toEqual([
      'positive',
      'positive',
    ]);
  });

  it('gives two positive findings and no actions for a clean report with an empty log', () => {
    const { found, done } = buildFindings({ problems: [], lufs: -9, analyzed_target_lufs: -9 }, { processing_log: [] });
    expect(found.map((f) => f.headline)).toEqual(['Tonal balance healthy', 'Loudness near target']);
    expect(done).toEqual([]);
  });
});

describe('publish helpers', () => {
  it('derives at most five mood tags in table order', () => {
    expect(moodTagsFromRhythm({ beat_strength: 0.8, onset_density: 0.2, rhythm_regularity: 0.1, bpm: 140 })).toEqual([
      'driving',
      'sparse',
      'experimental',
      'fast',
    ]);
    expect(moodTagsFromRhythm({ beat_strength: 0.1, onset_density: 0.1, rhythm_regularity: 0.1, bpm: 100 })).toEqual([
      'minimal',
      'sparse',
      'experimental',
      'downtempo',
    ]);
    expect(moodTagsFromRhythm(undefined)).toEqual([]);
  });

  it.each([
    ['track.WAV', 'track'],
    ['mix.final.aiff', 'mix.final'],
    ['song.ogg', 'song.ogg'],
  ])('title of %s is %s', (file, want) => expect(defaultPublishTitle(file)).toBe(want));

  it('gives the true peak in dB only for a positive linear peak', () => {
    expect(truePeakDb(1)).toBe(0);
    expect(truePeakDb(0)).toBeNull();
    expect(truePeakDb(null)).toBeNull();
  });
});
