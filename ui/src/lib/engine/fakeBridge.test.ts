import { describe, expect, it } from 'vitest';
import { bridge } from './bridge';
import { FakeBridge } from './fakeBridge';

describe('FakeBridge', () => {
  it('answers, records and rejects like the shell', async () => {
    const fake = new FakeBridge().install();
    expect(bridge()).toBe(fake);
    fake.on('get_version', '1.3.10').fail('boom', 'it broke');
    await expect(fake.invoke('get_version')).resolves.toBe('1.3.10');
    await expect(fake.invoke('boom', { a: 1 })).rejects.toBe('it broke');
    await expect(fake.invoke('missing')).rejects.toMatch('not found');
    expect(fake.callsOf('boom')).toEqual([{ a: 1 }]);
  });

  it('delivers events and channel messages until unlistened', async () => {
    const fake = new FakeBridge();
    const seen: unknown[] = [];
    const un = await fake.listen('x', (e) => seen.push(e.payload));
    const got: unknown[] = [];
    const ch = new fake.Channel((m) => got.push(m));
    fake.on('start', () => 'ok');
    await fake.invoke('start', { onEvent: ch });
    expect(fake.callsOf('start')[0].onEvent).toBe(`__CHANNEL__:${ch.id}`);
    fake.send(fake.callsOf('start')[0].onEvent as string, 42);
    fake.emit('x', 1);
    un();
    fake.emit('x', 2);
    expect(seen).toEqual([1]);
    expect(got).toEqual([42]);
  });
});
