// SoundCloud in the page: PKCE sign-in through the user's browser and the loopback listener,
// token freshness before each upload, the upload itself, and the publish dialog's text rules.
// The client secret never reaches the page: the backend exchanges and refreshes tokens.

import { invoke as backendInvoke, openUrl } from '../engine/backend';

const env = ((import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {}) as Record<
  string,
  string | undefined
>;

export const soundcloudConfig = {
  authUrl: env.VITE_SOUNDCLOUD_AUTHORIZE_ENDPOINT ?? 'https://secure.soundcloud.com/authorize',
  playerEmbedUrl: env.VITE_SOUNDCLOUD_PLAYER_EMBED_ENDPOINT ?? 'https://w.soundcloud.com/player/',
  callbackPort: 14541,
  redirectUri: 'http://127.0.0.1:14541/callback',
};

export const OAUTH_TIMEOUT_MS = 120_000;
export const REFRESH_MARGIN_S = 300;

export interface SoundcloudTokens {
  access_token: string;
  refresh_token: string;
  expires_at: number; // Unix seconds
  [k: string]: unknown;
}

export interface TrackMeta {
  title: string;
  genre?: string | null;
  description?: string | null;
  sharing: 'public' | 'private';
  tags: string[];
}

export interface PublishProgress {
  percent: number;
  status: 'preparing' | 'done' | 'error';
  error?: string;
}

export interface PublishResult {
  id: string;
  url: string;
  platform: 'soundcloud';
}

/** Standard base64 with "+" -> "-", "/" -> "_" and no padding. */
export function base64Url(bytes: Uint8Array): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** 32 random bytes as base64url: 43 characters. */
export function randomVerifier(): string {
  return base64Url(crypto.getRandomValues(new Uint8Array(32)));
}

/** SHA-256 of the verifier's UTF-8 bytes, base64url (43 characters). */
export async function codeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

/**
 * `state` comes back on the redirect; the callback listener accepts only a request that carries
 * it, so another local program cannot hand the sign-in a code of its own.
 */
export function authorizationUrl(clientId: string, challenge: string, state: string): string {
  const q = new URLSearchParams([
    ['client_id', clientId],
    ['redirect_uri', soundcloudConfig.redirectUri],
    ['response_type', 'code'],
    ['code_challenge', challenge],
    ['code_challenge_method', 'S256'],
    ['scope', 'non-expiring'],
    ['state', state],
  ]);
  return soundcloudConfig.authUrl + '?' + q.toString();
}

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface PublisherDeps {
  invoke: Invoke;
  openUrl(url: string): Promise<unknown>;
  nowSeconds(): number;
  /** Rejects after `ms`; tests replace it. */
  timeout(ms: number): Promise<never>;
}

function defaultDeps(): PublisherDeps {
  return {
    invoke: backendInvoke,
    openUrl,
    nowSeconds: () => Math.floor(Date.now() / 1000),
    timeout: (ms) =>
      new Promise<never>((_, reject) =>
        setTimeout(() => reject(new Error('OAuth timeout - no callback received')), ms),
      ),
  };
}

export class SoundcloudPublisher {
  readonly name = 'SoundCloud';
  currentTokens: SoundcloudTokens | null = null;
  private deps: PublisherDeps;

  constructor(deps: Partial<PublisherDeps> = {}) {
    this.deps = { ...defaultDeps(), ...deps };
  }

  /** Sign-in: resolves when the tokens are saved; rejects with the failing step's text. */
  async connect(): Promise<void> {
    const { invoke } = this.deps;
    const verifier = randomVerifier();
    const challenge = await codeChallenge(verifier);
    const clientId = String(await invoke('soundcloud_get_client_id'));
    const state = randomVerifier();
    const url = authorizationUrl(clientId, challenge, state);
    console.log('[SoundCloud] starting callback listener');
    const listener = invoke('soundcloud_start_oauth_server', { state });
    listener.catch(() => undefined); // its failure is read below
    let code: unknown;
    try {
      console.log('[SoundCloud] opening browser', url);
      await this.deps.openUrl(url);
      console.log('[SoundCloud] waiting for the callback');
      code = await Promise.race([listener, this.deps.timeout(OAUTH_TIMEOUT_MS)]);
    } catch (e) {
      // A listener left waiting would hold the port for the next attempt.
      await invoke('soundcloud_stop_oauth_server', { state }).catch(() => undefined);
      throw e;
    }
    console.log('[SoundCloud] code received; exchanging');
    const tokens = (await invoke('soundcloud_exchange_code', { code, codeVerifier: verifier })) as SoundcloudTokens;
    console.log('[SoundCloud] tokens received; saving');
    await invoke('soundcloud_save_tokens', { tokens });
    this.currentTokens = tokens;
    console.log('[SoundCloud] connected');
  }

  async disconnect(): Promise<void> {
    await this.deps.invoke('soundcloud_clear_tokens');
    this.currentTokens = null;
  }

  private async loadTokens(): Promise<SoundcloudTokens | null> {
    if (this.currentTokens) return this.currentTokens;
    try {
      return ((await this.deps.invoke('soundcloud_load_tokens')) as SoundcloudTokens | null) ?? null;
    } catch {
      return null;
    }
  }

  /** Signed in when a record with a non-empty refresh token exists. */
  async isAuthenticated(): Promise<boolean> {
    const t = await this.loadTokens();
    return !!t && typeof t.refresh_token === 'string' && t.refresh_token !== '';
  }

  /** The access token, refreshed when it expires within 300 s; null when signed out or the refresh failed. */
  async getValidAccessToken(): Promise<string | null> {
    let t = await this.loadTokens();
    if (!t) return null;
    if (t.expires_at - this.deps.nowSeconds() < REFRESH_MARGIN_S) {
      try {
        const fresh = (await this.deps.invoke('soundcloud_refresh_token', {
          refreshToken: t.refresh_token,
        })) as SoundcloudTokens;
        await this.deps.invoke('soundcloud_save_tokens', { tokens: fresh });
        this.currentTokens = t = fresh;
      } catch {
        await this.deps.invoke('soundcloud_clear_tokens'); // its own failure ends the upload
        this.currentTokens = null;
        return null;
      }
    }
    return t.access_token;
  }

  async upload(meta: TrackMeta, filePath: string, onProgress?: (p: PublishProgress) => void): Promise<PublishResult> {
    onProgress?.({ percent: 0, status: 'preparing' });
    const token = await this.getValidAccessToken();
    if (!token) throw new Error('Not authenticated - please connect to SoundCloud first');
    console.log('[SoundCloud] uploading', filePath);
    const answer = (await this.deps.invoke('soundcloud_upload_track', {
      accessToken: token,
      filePath,
      title: meta.title,
      genre: meta.genre ?? '',
      description: meta.description ?? '',
      sharing: meta.sharing,
      tags: (meta.tags ?? []).join(','),
    })) as { id: unknown; permalink_url: string };
    onProgress?.({ percent: 100, status: 'done' });
    return { id: String(answer.id), url: answer.permalink_url, platform: 'soundcloud' };
  }
}

let shared: SoundcloudPublisher | null = null;

/** The publisher registry: one entry, "soundcloud". */
export function publisherFor(name: string): SoundcloudPublisher {
  if (name !== 'soundcloud') throw new Error('Publisher not implemented: ' + name);
  return (shared ??= new SoundcloudPublisher());
}

// ---- publish dialog rules ------------------------------------------------------------------------

export const genreOptions = [
  '',
  'Custom',
  'Alternative & Punk',
  'Ambient',
  'Drum & Bass',
  'Dubstep',
  'Electro',
  'Electronica',
  'Folk & Singer-Songwriter',
  'Funk / Soul / R&B',
  'Hardcore / Hard Techno',
  'House',
  'Indie',
  'Jazz & Blues',
  'Latin',
  'Metal',
  'Minimal',
  'Mixed',
  'Pop',
  'Progressive House',
  'Punk',
  'Rap / Hip Hop',
  'Reggae / Dub',
  'Rock',
  'Soundtrack / OST',
  'Techno',
  'Trance',
  'Trap',
  'Trip Hop / Downtempo',
  'UK Garage / 2-Step',
];

/** "my_new-mix.final" -> "My New Mix": no last extension, "_"/"-" runs to spaces, words capitalised. */
export function titleFromFileName(name: string): string {
  return name
    .replace(/\.[^.]*$/, '')
    .replace(/[_-]+/g, ' ')
    .replace(
      /(^|\s)([^\s\p{L}\p{N}]*)([\p{L}\p{N}])/gu,
      (_m, sp: string, pre: string, ch: string) => sp + pre + ch.toUpperCase(),
    );
}

export function genreFor(classification: string | null | undefined): string {
  if (!classification) return '';
  return genreOptions.find((g) => g !== '' && g.toLowerCase() === classification.toLowerCase()) ?? '';
}

/** The temporary file that Continue prepares. */
export function publishTarget(tempDir: string, fileName: string): string {
  return tempDir + '/corvane-publish/' + fileName;
}

export function isPublishTemp(path: string | null, tempDir: string | null): boolean {
  return !!path && tempDir !== null && path.startsWith(tempDir + '/corvane-publish');
}

/** Adds a trimmed, non-empty, new tag. */
export function addTag(tags: readonly string[], input: string): string[] {
  const t = input.trim();
  return t && !tags.includes(t) ? [...tags, t] : [...tags];
}

export function embedUrl(url: string): string {
  return (
    soundcloudConfig.playerEmbedUrl +
    '?url=' +
    encodeURIComponent(url) +
    '&color=%2300b478&auto_play=false&hide_related=true&show_comments=false&show_user=true&show_reposts=false&show_teaser=false&visual=true'
  );
}

/** The failure classes of an upload. */
export function publishFailureKind(text: string): 'session' | 'cancelled' | 'other' {
  const t = text.toLowerCase();
  if (t.includes('401') || t.includes('token') || t.includes('unauthorized')) return 'session';
  if (t.includes('abort') || t.includes('cancel')) return 'cancelled';
  return 'other';
}

export function progressLine(p: PublishProgress): string {
  if (p.status === 'error') return 'Error: ' + (p.error ?? '');
  if (p.status === 'preparing') return 'Preparing...';
  return 'Done!';
}
