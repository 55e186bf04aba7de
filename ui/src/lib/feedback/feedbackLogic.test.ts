import { describe, expect, it } from 'vitest';
import {
  collectCrashReport,
  feedbackBody,
  feedbackValid,
  postFeedback,
  redactLog,
  submitCrashReport,
  type CrashShell,
} from './feedbackLogic';

describe('redactLog', () => {
  it.each([
    ['open C:\\Users\\Ann Lee\\Music\\Sets\\My Mix v2.wav ok', 'open ~\\Music\\Sets\\<redacted>.wav ok'],
    ['read /home/ann/music/live set.FLAC done', 'read ~/music/<redacted>.FLAC done'],
    ['/Users/bob/Desktop/a.b.mp3', '~/Desktop/<redacted>.mp3'],
    ['D:\\Audio\\Rips\\side a.aif', 'D:\\Audio\\Rips\\<redacted>.aif'],
    ['/data/x.aiffx and /data/y.aiff', '/data/x.aiffx and /data/<redacted>.aiff'],
    ['/srv/keep/folder/notes.txt', '/srv/keep/folder/notes.txt'],
  ])('%s', (input, want) => expect(redactLog(input)).toBe(want));
});

function shell(over: Partial<CrashShell> = {}): CrashShell {
  return {
    version: async () => '1.3.10',
    platform: async () => 'linux',
    osVersion: async () => '6.1.0',
    invoke: async () => 'line /home/ann/a.wav\n',
    ...over,
  };
}

describe('crash report', () => {
  it('gathers version, os and the redacted log tail', async () => {
    const seen: unknown[] = [];
    const r = await collectCrashReport(
      'crashed',
      shell({ invoke: async (c, a) => (seen.push([c, a]), 'x /home/ann/a.wav') }),
    );
    expect(r).toEqual({ event_type: 'crashed', version: '1.3.10', os: 'linux 6.1.0', log: 'x ~/<redacted>.wav' });
    expect(seen).toEqual([['read_log_tail', { maxBytes: 16384 }]]);
  });

  it('each failing step keeps its default', async () => {
    const fail = async () => Promise.reject('no');
    const r = await collectCrashReport('stalled', shell({ version: fail, osVersion: fail, invoke: fail }));
    expect(r).toEqual({ event_type: 'stalled', version: 'unknown', os: 'unknown', log: '(log unavailable)' });
  });

  it('submits the fields under their backend names; only true counts', async () => {
    const calls: unknown[] = [];
    const report = { event_type: 'crashed', version: 'v', os: 'o', log: 'l' };
    expect(await submitCrashReport(report, 'n', 'e@x', async (c, a) => (calls.push([c, a]), true))).toBe(true);
    expect(calls).toEqual([
      ['send_crash_report', { eventType: 'crashed', version: 'v', os: 'o', log: 'l', note: 'n', email: 'e@x' }],
    ]);
    expect(await submitCrashReport(report, '', '', async () => false)).toBe(false);
    expect(await submitCrashReport(report, '', '', async () => Promise.reject('x'))).toBe(false);
  });
});

describe('feedback', () => {
  it('needs an @ in the e-mail and a genre', () => {
    expect(feedbackValid({ email: 'a', genre: 'techno' })).toBe(false);
    expect(feedbackValid({ email: 'a@b', genre: '' })).toBe(false);
    expect(feedbackValid({ email: 'a@b', genre: 'techno' })).toBe(true);
  });

  it('posts the fields in order with build and an empty bot field', async () => {
    const sent: [string, RequestInit][] = [];
    const fetcher = (async (url: string, init: RequestInit) => (
      sent.push([url, init]),
      new Response('')
    )) as unknown as typeof fetch;
    await postFeedback(
      feedbackBody({ email: 'a@b', genre: 'techno', daw: '', source: '', feedback: 'hi there' }, 'v1.3.10'),
      fetcher,
    );
    expect(sent[0][0]).toMatch(/\/api\/feedback$/);
    expect(sent[0][1].headers).toEqual({ 'Content-Type': 'application/x-www-form-urlencoded' });
    expect(sent[0][1].body).toBe('email=a%40b&genre=techno&daw=&source=&feedback=hi+there&build=v1.3.10&bot-field=');
  });
});
