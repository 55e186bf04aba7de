import { describe, expect, it } from 'vitest';
import {
  formatMultiSliderValue,
  formatParameterValue,
  parameterSpec,
  warningFor,
  zoneOf,
  zoneSegments,
} from './parameterTable';

const row = (key: string) => {
  const spec = parameterSpec(key);
  if (!spec) throw new Error(`no row ${key}`);
  return spec;
};

describe('zones and warnings', () => {
  it.each([
    ['hp', 15, 'caution', 'Above 60 Hz the high-pass starts eating into kick fundamentals.'],
    ['hp', 81, 'danger', 'High-pass is into the kick body. Track will sound thin or hollow.'],
    ['hp', 40, 'safe', null],
    ['sub', -1, 'caution', 'Cutting the sub may thin out the low end and reduce club weight.'],
    ['sub', -1.1, 'danger', 'Sub is gone - track lacks bottom for club playback.'],
    ['limiter', -2.5, 'danger', 'Inter-sample clipping likely on streaming codecs.'],
    ['gain', -10, 'safe', null],
    ['gain', -10.1, 'caution', 'Below -10 LUFS the master may sound quiet next to other tracks.'],
    ['gain', -5, 'danger', 'Brick-walled. Streaming services will normalize and you lose impact.'],
    ['hat-shelf-cut', -4.5, 'danger', 'Cymbals and hats are dull - reduce the cut.'],
  ])('%s at %s is %s', (key, value, zone, warning) => {
    expect(zoneOf(value as number, row(key as string))).toBe(zone);
    expect(warningFor(value as number, row(key as string))).toBe(warning);
  });

  it('gives the limiter no danger-high segment, and the segments fill the bar', () => {
    const seg = zoneSegments(row('limiter'));
    expect(seg.dangerHigh).toBeCloseTo(0, 9);
    const total = seg.dangerLow + seg.cautionLow + seg.safe + seg.cautionHigh + seg.dangerHigh;
    expect(total).toBeCloseTo(100, 9);
    // -3..0: danger below -2 is one third of the range.
    expect(seg.dangerLow).toBeCloseTo(100 / 3, 9);
  });
});

describe('reads and writes', () => {
  it('stores a sat write of 25 as a drive of 0.25 and reads it back as 25', () => {
    const chain = row('sat').write({ saturation_drive: 0.1 }, 25);
    expect(chain.saturation_drive).toBe(0.25);
    expect(row('sat').read(chain)).toBe(25);
  });

  it('writes density on a chain without density_push with the default fields', () => {
    expect(row('density').write({}, 40).density_push).toEqual({
      enabled: true,
      density: 0.4,
      drive_db: 1.5,
      ceiling_db: -0.3,
    });
  });

  it('keeps the object fields a write names and drops the others', () => {
    const chain = { mid_body_bell: { freq: 300, q: null, gain_db: 1, extra: 5 } };
    expect(row('mid-body').write(chain, 2).mid_body_bell).toEqual({ freq: 300, q: 0.7, gain_db: 2 });
  });

  it.each([
    ['hp', {}, 30],
    ['hp', { highpass_freq: null }, 30],
    ['hat-shelf-cut', {}, -1],
    ['density', {}, 15],
    ['sub', { sub_shelf: { gain_db: 1.5 } }, 1.5],
  ])('%s reads %j as %s', (key, chain, want) => expect(row(key).read(chain)).toBe(want));

  it('rounds a high-pass write to a whole frequency and reads the type as tape by default', () => {
    expect(row('hp').write({}, 41.6).highpass_freq).toBe(42);
    expect(row('sat').readType!({})).toBe('tape');
    expect(row('sat').writeType!({}, 'tube').saturation_type).toBe('tube');
  });
});

describe('value texts', () => {
  it.each([
    [2, 'dB', '+2 dB'],
    [1.5, 'dB', '+1.5 dB'],
    [0, 'dB', '0 dB'],
    [25, '%', '25 %'],
    [-0.3, 'dBTP', '-0.3 dBTP'],
    [1, '', '1'],
  ])('parameter value %s %s reads %s', (v, unit, want) => expect(formatParameterValue(v, unit)).toBe(want));

  it('puts a plus sign on any positive multi-slider value', () => {
    expect(formatMultiSliderValue(25, '%')).toBe('+25 %');
    expect(formatMultiSliderValue(0, 'dB')).toBe('0 dB');
  });
});
