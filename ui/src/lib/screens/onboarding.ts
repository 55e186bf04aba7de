// The onboarding tour's slides and destination cards, and how its position moves.
import type { Destination } from '../stores/settings';

export type SlideVisual = 'waveform' | 'chain' | 'stages' | 'beforeAfter';

export interface Slide {
  headline: string;
  copy: string;
  visual: SlideVisual;
}

export const slides: readonly Slide[] = [
  {
    headline: 'Drop a track in.',
    copy: 'Corvane analyzes it and proposes a mastering chain for your genre.',
    visual: 'waveform',
  },
  {
    headline: 'Your chain, your call.',
    copy: 'Toggle stages, nudge the loudness target, hear before vs after gain-matched.',
    visual: 'chain',
  },
  {
    headline: 'Watch it master.',
    copy: 'EQ, saturation, compression, limiting - each stage shows as it applies.',
    visual: 'stages',
  },
  {
    headline: 'A/B it, then export.',
    copy: 'Flip between original and master at matched loudness, then export when it sounds right.',
    visual: 'beforeAfter',
  },
  {
    headline: 'Long mixes stay in sections.',
    copy: 'For DJ sets, Corvane finds level jumps, lets you review each section, then renders the full mix to disk.',
    visual: 'waveform',
  },
];

export interface DestinationCard {
  id: Destination;
  title: string;
  loudness: string;
  copy: string;
}

export const destinationCards: readonly DestinationCard[] = [
  {
    id: 'club',
    title: 'Club / DJ sets',
    loudness: '-9 LUFS',
    copy: 'Loudest. Built to hold up on club PAs next to released records.',
  },
  {
    id: 'streaming',
    title: 'Streaming',
    loudness: '-14 LUFS',
    copy: 'Spotify and Apple turn loud masters down. Master quieter and keep the dynamics.',
  },
  {
    id: 'critical',
    title: 'Critical listening',
    loudness: '-12 LUFS',
    copy: 'Dynamics first. For headphones and home listening, not the club.',
  },
  {
    id: 'gentle',
    title: 'Gentle',
    loudness: '-12 LUFS',
    copy: 'Lighter processing. A safe place to start if you are not sure what you need.',
  },
];

/** Position 0..4 are the slides, 5 the destination page. */
export const DESTINATION_PAGE = slides.length;

/** The position after a key press (Arrow Right / Arrow Left); other keys change nothing. */
export function moveByKey(position: number, key: string): number {
  if (key === 'ArrowRight') return Math.min(position + 1, DESTINATION_PAGE);
  if (key === 'ArrowLeft') return Math.max(position - 1, 0);
  return position;
}
