// The publish dialog's behaviour: preparing the file in the chosen format, the metadata that
// fills itself from the hints, publishing with its failure classes, and cleaning up the
// temporary file. Its fields are runes: the dialog's markup reads them directly.

import { errorMessage } from '../engine/errors';
import { exportFailureText } from '../export/exportLogic';
import {
  genreFor,
  isPublishTemp,
  publishFailureKind,
  publishTarget,
  titleFromFileName,
  type PublishProgress,
  type PublishResult,
  type TrackMeta,
} from './soundcloudLogic';

export interface PublishClient {
  getTempDir(): Promise<string>;
  deleteFile(path: string): Promise<unknown>;
  encodeDisk(src: string, dst: string, format: string, options: Record<string, unknown>): Promise<unknown>;
  /** Writes the master held in memory; a client without it has no such master to offer. */
  exportMastered?(path: string, bitDepth: number, format: string, options: Record<string, unknown>): Promise<unknown>;
}

export interface Publisher {
  isAuthenticated(): Promise<boolean>;
  connect(): Promise<void>;
  disconnect(): Promise<void>;
  upload(meta: TrackMeta, filePath: string, onProgress?: (p: PublishProgress) => void): Promise<PublishResult>;
}

export interface PublishProps {
  filePath: string | null;
  formatHint?: { format?: string; bitrate?: number; bitDepth?: number } | null;
  defaultTitle?: string;
  genreClassification?: string | null;
  moodTags?: string[];
  sharing?: 'public' | 'private';
  renderId?: string | number | null;
  onClose?: () => void;
  onPublished?: (url: string, sharing: 'public' | 'private') => void;
  /** A failure as the sentence the page shows (it names what failed: connecting, exporting, publishing). */
  onError?: (text: string) => void;
}

export class PublishController {
  step: 'format' | 'metadata' = $state('format');
  format: string = $state('wav');
  mp3BitRate: number = $state(320);
  flacCompressionLevel = $state(5);
  bitDepth: number = $state(24);
  dither = $state(false);
  exporting = $state(false);
  exportStatus = $state('');
  activeFilePath: string | null = $state(null);
  title = $state('');
  genre = $state('');
  description = $state('');
  /** Follows the `sharing` prop (read through the props object) until the user picks, and again whenever the prop changes. */
  sharing: 'public' | 'private';
  tags: string[] = $state.raw([]);
  tagInput = $state('');
  signedIn = $state(false);
  publishing = $state(false);
  progress: PublishProgress | null = $state.raw(null);
  private tempDir: string | null = null;

  constructor(
    private props: PublishProps,
    private client: PublishClient,
    private publisher: Publisher,
    private publishFileName: (key: string, ext: string) => string,
  ) {
    this.format = props.formatHint?.format ?? 'wav';
    this.mp3BitRate = props.formatHint?.bitrate ?? 320;
    this.bitDepth = props.formatHint?.bitDepth ?? 24;
    this.activeFilePath = props.filePath;
    this.sharing = $derived(this.props.sharing ?? 'public');
    this.refill();
  }

  /** Empty title, genre and tags fill themselves again from the hints. */
  refill(): void {
    if (this.title === '' && this.props.defaultTitle) this.title = titleFromFileName(this.props.defaultTitle);
    if (this.genre === '' && this.props.genreClassification) this.genre = genreFor(this.props.genreClassification);
    if (this.tags.length === 0 && this.props.moodTags?.length) this.tags = this.props.moodTags.slice(0, 5);
  }

  async open(): Promise<void> {
    this.signedIn = await this.publisher.isAuthenticated().catch(() => false);
    this.client
      .getTempDir()
      .then((d) => (this.tempDir = d))
      .catch(() => undefined);
  }

  get canPublish(): boolean {
    return this.signedIn && !this.publishing && this.title.trim() !== '' && !!this.activeFilePath;
  }

  async handleConnect(): Promise<void> {
    try {
      await this.publisher.connect();
      this.signedIn = await this.publisher.isAuthenticated().catch(() => false);
    } catch (e) {
      this.props.onError?.('Connecting to SoundCloud failed: ' + errorMessage(e));
    }
  }

  async handleDisconnect(): Promise<void> {
    try {
      await this.publisher.disconnect();
      this.signedIn = false;
    } catch (e) {
      this.props.onError?.('Disconnecting from SoundCloud failed: ' + errorMessage(e));
    }
  }

  async handleContinue(): Promise<void> {
    if (this.exporting) return;
    this.exporting = true;
    this.exportStatus = 'Exporting ' + this.format.toUpperCase() + '...';
    try {
      const temp = await this.client.getTempDir();
      this.tempDir = temp;
      const key = this.props.renderId;
      const name =
        key !== null && key !== undefined
          ? this.publishFileName(String(key), this.format)
          : 'corvane-publish-unknown.' + this.format;
      const target = publishTarget(temp, name);
      if (this.activeFilePath) {
        const fp = this.props.filePath;
        const source = fp && fp !== this.activeFilePath ? fp : this.activeFilePath;
        if (source !== target) {
          await this.client.encodeDisk(source, target, this.format, {
            dither: this.dither,
            mp3BitRate: this.mp3BitRate,
            flacCompressionLevel: this.flacCompressionLevel,
            bitDepth: this.bitDepth,
          });
        }
      } else {
        if (!this.client.exportMastered) throw new Error('no mastered audio in memory');
        await this.client.exportMastered(target, this.bitDepth, this.format, {
          dither: this.dither,
          mp3BitRate: this.mp3BitRate,
          flacCompressionLevel: this.flacCompressionLevel,
        });
      }
      this.activeFilePath = target;
      this.step = 'metadata';
      this.exportStatus = '';
    } catch (e) {
      const text = exportFailureText(e);
      if (text.includes('no mastered audio')) {
        this.props.onError?.('Audio buffer was released. Please export the file first, then try publishing again.');
        this.props.onClose?.();
      } else {
        this.props.onError?.('Export failed: ' + text);
      }
    } finally {
      this.exporting = false;
    }
  }

  async handlePublish(): Promise<void> {
    if (!this.signedIn || this.publishing || !this.activeFilePath) return;
    this.publishing = true;
    this.progress = { percent: 0, status: 'preparing' };
    const file = this.activeFilePath;
    try {
      const result = await this.publisher.upload(
        {
          title: this.title.trim(),
          genre: this.genre || null,
          description: this.description.trim() || null,
          sharing: this.sharing,
          tags: this.tags,
        },
        file,
        (p) => (this.progress = p),
      );
      if (this.tempDir !== null && isPublishTemp(file, this.tempDir) && file !== this.props.filePath) {
        await this.client.deleteFile(file).catch(() => undefined);
      }
      this.props.onPublished?.(result.url, this.sharing);
    } catch (e) {
      const text = errorMessage(e);
      const kind = publishFailureKind(text);
      if (kind === 'session') {
        this.signedIn = false;
        this.props.onError?.('Session expired. Please reconnect your SoundCloud account.');
      } else if (kind === 'cancelled') {
        this.progress = null;
      } else {
        this.progress = { percent: 0, status: 'error', error: text };
        this.props.onError?.('Publish failed: ' + text);
      }
    } finally {
      this.publishing = false;
    }
  }

  handleCancel(): void {
    this.publishing = false;
    this.progress = null;
  }

  /** Enter, "," or leaving the field: add the trimmed input when new; the input empties. */
  commitTag(): void {
    const t = this.tagInput.trim();
    if (t && !this.tags.includes(t)) this.tags = [...this.tags, t];
    this.tagInput = '';
  }

  removeTag(tag: string): void {
    this.tags = this.tags.filter((t) => t !== tag);
    this.refill();
  }

  /** The dialog goes away: a prepared temporary file that is not the given file is deleted. */
  dispose(): void {
    const f = this.activeFilePath;
    if (f && f !== this.props.filePath && this.tempDir !== null && isPublishTemp(f, this.tempDir)) {
      this.client.deleteFile(f).catch(() => undefined);
    }
  }
}
