import { describe, expect, it, vi } from 'vitest';
import {
  addTag,
  authorizationUrl,
  base64Url,
  codeChallenge,
  embedUrl,
  genreFor,
  publisherFor,
  publishFailureKind,
  randomVerifier,
  SoundcloudPublisher,
  titleFromFileName,
  type Invoke,
  type SoundcloudTokens,
} from './soundcloudLogic';

const tokens = (expiresIn: number, refresh = 'r1'): SoundcloudTokens => ({
  access_token: 'a1',
  refresh_token: refresh,
  expires_at: 1_000_000 + expiresIn,
});

function publisher(handlers: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const calls: [string, unknown][] = [];
  const invoke: Invoke = async (cmd, args) => {
    calls.push([cmd, args]);
    const h = handlers[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return h(args);
  };
  const p = new SoundcloudPublisher({ invoke, nowSeconds: () => 1_000_000, openUrl: async () => undefined });
  return { p, calls };
}

describe('PKCE', () => {
  it('verifier and challenge are 43 base64url characters; challenge matches RFC 7636 appendix B', async () => {
    const v = randomVerifier();
    expect(v).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(await codeChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe(
      'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM',
    );
    expect(base64Url(new Uint8Array([251, 255]))).toBe('-_8');
  });

  it('authorization URL parameters in order', () => {
    const u = new URL(authorizationUrl('CID', 'CH', 'ST'));
    expect(u.pathname).toBe('/authorize');
    expect([...u.searchParams.keys()]).toEqual([
      'client_id',
      'redirect_uri',
      'response_type',
      'code_challenge',
      'code_challenge_method',
      'scope',
      'state',
    ]);
    expect(u.searchParams.get('state')).toBe('ST');
    expect(u.searchParams.get('redirect_uri')).toBe('http://127.0.0.1:14541/callback');
    expect(u.searchParams.get('scope')).toBe('non-expiring');
  });
});

describe('sign-in', () => {
  it('exchanges the code with the verifier and saves the tokens', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const t = tokens(3600);
    const { p, calls } = publisher({
      soundcloud_get_client_id: () => 'CID',
      soundcloud_start_oauth_server: () => 'CODE',
      soundcloud_exchange_code: () => t,
      soundcloud_save_tokens: () => null,
    });
    await p.connect();
    const exchange = calls.find((c) => c[0] === 'soundcloud_exchange_code')![1] as {
      code: string;
      codeVerifier: string;
    };
    expect(exchange.code).toBe('CODE');
    expect(exchange.codeVerifier).toHaveLength(43);
    expect(calls.at(-1)).toEqual(['soundcloud_save_tokens', { tokens: t }]);
    // The listener waits for the same random state that the authorize address carries.
    const listen = calls.find((c) => c[0] === 'soundcloud_start_oauth_server')![1] as { state: string };
    expect(listen.state).toHaveLength(43);
    expect(p.currentTokens).toBe(t);
    log.mockRestore();
  });

  // Every failed sign-in ends its waiting listener (also one whose task has yet to bind), so the
  // next attempt can bind the port.
  it.each([
    ['no callback arrives', async () => undefined, 'OAuth timeout - no callback received'],
    ['the browser cannot be opened', () => Promise.reject(new Error('no browser')), 'no browser'],
  ])('when %s, the listener is stopped', async (_, openUrl, message) => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const seen: [string, unknown][] = [];
    const p = new SoundcloudPublisher({
      invoke: async (cmd, args) => {
        seen.push([cmd, args]);
        return cmd === 'soundcloud_start_oauth_server' ? new Promise(() => {}) : 'CID';
      },
      openUrl,
      timeout: () => Promise.reject(new Error('OAuth timeout - no callback received')),
    });
    await expect(p.connect()).rejects.toThrow(message);
    const started = seen.find((c) => c[0] === 'soundcloud_start_oauth_server')![1];
    expect(seen.at(-1)).toEqual(['soundcloud_stop_oauth_server', started]);
    log.mockRestore();
  });
});

describe('tokens', () => {
  it('an empty refresh token counts as signed out', async () => {
    expect(await publisher({ soundcloud_load_tokens: () => tokens(3600, '') }).p.isAuthenticated()).toBe(false);
    expect(await publisher({ soundcloud_load_tokens: () => null }).p.isAuthenticated()).toBe(false);
    expect(await publisher({ soundcloud_load_tokens: () => tokens(3600) }).p.isAuthenticated()).toBe(true);
  });

  it.each([
    [299, true],
    [300, false],
  ])('expiring in %s s refreshes: %s', async (secs, refreshed) => {
    const { p, calls } = publisher({
      soundcloud_load_tokens: () => tokens(secs),
      soundcloud_refresh_token: () => ({ ...tokens(3600), access_token: 'a2' }),
      soundcloud_save_tokens: () => null,
    });
    expect(await p.getValidAccessToken()).toBe(refreshed ? 'a2' : 'a1');
    expect(calls.some((c) => c[0] === 'soundcloud_refresh_token')).toBe(refreshed);
  });

  it('a failed refresh clears the tokens and the upload is refused', async () => {
    const { p, calls } = publisher({
      soundcloud_load_tokens: () => tokens(10),
      soundcloud_refresh_token: () => Promise.reject('REFRESH_FAILED'),
      soundcloud_clear_tokens: () => null,
    });
    await expect(p.upload({ title: 't', sharing: 'public', tags: [] }, '/f.wav')).rejects.toThrow(
      'Not authenticated - please connect to SoundCloud first',
    );
    expect(calls.map((c) => c[0])).toContain('soundcloud_clear_tokens');
    expect(p.currentTokens).toBeNull();
  });
});

describe('upload', () => {
  it('sends the fields, tags joined by commas; the id becomes text', async () => {
    const { p, calls } = publisher({
      soundcloud_load_tokens: () => tokens(3600),
      soundcloud_upload_track: () => ({ id: 12345, permalink_url: 'https://sc/x' }),
    });
    const progress: unknown[] = [];
    const r = await p.upload({ title: 'T', genre: null, sharing: 'private', tags: ['a', 'b', 'c d'] }, '/f.wav', (x) =>
      progress.push(x),
    );
    expect(r).toEqual({ id: '12345', url: 'https://sc/x', platform: 'soundcloud' });
    expect(calls.at(-1)).toEqual([
      'soundcloud_upload_track',
      {
        accessToken: 'a1',
        filePath: '/f.wav',
        title: 'T',
        genre: '',
        description: '',
        sharing: 'private',
        tags: 'a,b,c d',
      },
    ]);
    expect(progress).toEqual([
      { percent: 0, status: 'preparing' },
      { percent: 100, status: 'done' },
    ]);
  });

  it('the registry has only soundcloud', () => {
    expect(publisherFor('soundcloud').name).toBe('SoundCloud');
    expect(() => publisherFor('bandcamp')).toThrow('Publisher not implemented: bandcamp');
  });
});

describe('dialog rules', () => {
  it.each([
    ['deep_house--mix', 'Deep House Mix'],
    ['my_new-mix.final', 'My New Mix'],
    ['a.b.wav', 'A.b'],
    ['2nd take', '2nd Take'],
  ])('title from %s', (n, want) => expect(titleFromFileName(n)).toBe(want));

  it('genre, tags, failure kinds and the embed URL', () => {
    expect(genreFor('techno')).toBe('Techno');
    expect(genreFor('polka')).toBe('');
    expect(addTag(['a'], ' a ')).toEqual(['a']);
    expect(addTag(['a'], ' b ')).toEqual(['a', 'b']);
    expect(addTag(['a'], '  ')).toEqual(['a']);
    expect(publishFailureKind('HTTP 401')).toBe('session');
    expect(publishFailureKind('Request aborted')).toBe('cancelled');
    expect(publishFailureKind('disk full')).toBe('other');
    expect(embedUrl('https://sc/a b')).toMatch(/\?url=https%3A%2F%2Fsc%2Fa%20b&color=%2300b478&auto_play=false/);
  });
});
