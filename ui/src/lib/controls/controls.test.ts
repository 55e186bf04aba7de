import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRawSnippet } from 'svelte';
import Modal from './Modal.svelte';
import SegmentedControl from './SegmentedControl.svelte';
import Switch from './Switch.svelte';
import StagePipeline from './StagePipeline.svelte';
import PrimaryButton from './PrimaryButton.svelte';
import {
  analysisStages,
  fileBaseName,
  labelFor,
  masterHeadlines,
  stageLabels,
  stageStates,
  titleCaseStage,
} from './stages';
import { placeTooltip } from './tooltipPlacement';
import { tooltip } from './tooltip';

const text = (t: string) => createRawSnippet(() => ({ render: () => `<span>${t}</span>` }));

describe('stage states', () => {
  it.each([
    ['nothing started', null, ['pending', 'pending', 'pending']],
    ['the middle stage', 'b', ['done', 'active', 'pending']],
    ['a stage outside the list', 'zzz', ['done', 'done', 'done']],
  ])('%s', (_n, current, want) => expect(stageStates(['a', 'b', 'c'], current)).toEqual(want));

  it('a skipped stage shows as done once a later one runs', () => {
    expect(stageStates(analysisStages, 'proposing')[3]).toBe('done');
  });

  it('labels fall back from the tables to the title-cased stage', () => {
    expect(titleCaseStage('density_push')).toBe('Density Push');
    expect(labelFor('eq', masterHeadlines, stageLabels)).toBe('EQ');
    expect(labelFor('cleanup', masterHeadlines, stageLabels)).toBe('Clean up');
    expect(labelFor('new_stage_x', masterHeadlines, stageLabels)).toBe('New Stage X');
    expect(labelFor('constructor', stageLabels)).toBe('Constructor');
    expect(fileBaseName('C:\\mixes\\a.wav')).toBe('a.wav');
    expect(fileBaseName('/x/y/b.flac')).toBe('b.flac');
  });
});

describe('StagePipeline', () => {
  it('marks dots and connectors', () => {
    const { container } = render(StagePipeline, { stages: ['reading', 'eq', 'limiting'], current: 'eq' });
    const states = [...container.querySelectorAll('.stage')].map((e) => e.getAttribute('data-state'));
    expect(states).toEqual(['done', 'active', 'pending']);
    expect([...container.querySelectorAll('.connector')].map((e) => e.classList.contains('done'))).toEqual([
      true,
      false,
    ]);
    expect(screen.getByText('Read')).toBeTruthy();
  });
});

describe('SegmentedControl', () => {
  it('reports every click, also on the active option, and disables all', async () => {
    const onchange = vi.fn();
    const { rerender } = render(SegmentedControl, { options: ['Auto', 'Digital', 'Vinyl'], value: 'Auto', onchange });
    const radios = screen.getAllByRole('radio');
    expect(radios.map((r) => r.getAttribute('aria-checked'))).toEqual(['true', 'false', 'false']);
    await fireEvent.click(radios[0]);
    await fireEvent.click(radios[2]);
    expect(onchange.mock.calls).toEqual([['Auto'], ['Vinyl']]);
    await rerender({ disabled: true });
    expect(screen.getAllByRole('radio').every((r) => (r as HTMLButtonElement).disabled)).toBe(true);
  });

  it('shows no active option for a value outside the options', () => {
    render(SegmentedControl, { options: ['Club', 'Streaming'], value: null });
    expect(screen.getAllByRole('radio').some((r) => r.getAttribute('aria-checked') === 'true')).toBe(false);
  });
});

describe('PrimaryButton', () => {
  it('takes its tooltip as accessible label and reports clicks; it can be disabled', async () => {
    const onclick = vi.fn();
    const { rerender } = render(PrimaryButton, {
      tooltip: 'Master a new track',
      onclick,
      children: text('+ New Master'),
    });
    const b = screen.getByRole('button', { name: 'Master a new track' });
    await fireEvent.click(b);
    expect(onclick).toHaveBeenCalledTimes(1);
    await rerender({ disabled: true });
    expect((b as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('tooltip placement', () => {
  const win = { width: 900, height: 720 };
  const tip = { width: 100, height: 20 };
  it.each([
    [
      'below, centred',
      { left: 400, top: 100, width: 100, height: 30 },
      'below',
      { left: 400, top: 136, side: 'below' },
    ],
    [
      'clamped to the left edge',
      { left: 0, top: 100, width: 20, height: 30 },
      'below',
      { left: 8, top: 136, side: 'below' },
    ],
    [
      'clamped to the right edge',
      { left: 880, top: 100, width: 20, height: 30 },
      'below',
      { left: 792, top: 136, side: 'below' },
    ],
    [
      'near the bottom goes above',
      { left: 400, top: 680, width: 100, height: 30 },
      'below',
      { left: 400, top: 654, side: 'above' },
    ],
    [
      'above near the top goes below',
      { left: 400, top: 10, width: 100, height: 20 },
      'above',
      { left: 400, top: 36, side: 'below' },
    ],
    ['above', { left: 400, top: 300, width: 100, height: 20 }, 'above', { left: 400, top: 274, side: 'above' }],
  ] as const)('%s', (_n, target, placement, want) => {
    expect(placeTooltip(target, tip, win, placement)).toEqual(want);
  });
});

describe('tooltip action', () => {
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = '';
  });

  it('shows after the delay, takes new text, and goes on leave; an empty text shows nothing', () => {
    vi.useFakeTimers();
    const node = document.createElement('button');
    document.body.appendChild(node);
    const action = tooltip(node, { text: 'Hello', delay: 300 });
    node.dispatchEvent(new MouseEvent('mouseenter'));
    vi.advanceTimersByTime(299);
    expect(document.querySelector('.app-tooltip')).toBeNull();
    vi.advanceTimersByTime(1);
    expect(document.querySelector('.app-tooltip')?.textContent).toBe('Hello');
    action.update('Changed');
    expect(document.querySelector('.app-tooltip')?.textContent).toBe('Changed');
    node.dispatchEvent(new MouseEvent('mouseleave'));
    expect(document.querySelector('.app-tooltip')).toBeNull();
    action.update('');
    node.dispatchEvent(new MouseEvent('mouseenter'));
    vi.advanceTimersByTime(1000);
    expect(document.querySelector('.app-tooltip')).toBeNull();
    action.destroy();
  });

  it('a press anywhere removes a shown tooltip; the focus a click gives shows none', () => {
    vi.useFakeTimers();
    const node = document.createElement('button');
    const elsewhere = document.createElement('button');
    document.body.append(node, elsewhere);
    tooltip(node, 'Tip');
    node.dispatchEvent(new MouseEvent('mouseenter'));
    vi.advanceTimersByTime(300);
    expect(document.querySelector('.app-tooltip')).not.toBeNull();
    elsewhere.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    expect(document.querySelector('.app-tooltip')).toBeNull();
    node.dispatchEvent(new MouseEvent('mouseenter'));
    vi.advanceTimersByTime(300);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    expect(document.querySelector('.app-tooltip')).toBeNull();
    node.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    node.focus(); // as a click focuses it: not focus-visible
    vi.advanceTimersByTime(1000);
    expect(document.querySelector('.app-tooltip')).toBeNull();
  });

  it('a mouse press cancels a pending show', () => {
    vi.useFakeTimers();
    const node = document.createElement('button');
    document.body.appendChild(node);
    tooltip(node, 'Tip');
    node.dispatchEvent(new FocusEvent('focus'));
    node.dispatchEvent(new MouseEvent('mousedown'));
    vi.advanceTimersByTime(1000);
    expect(document.querySelector('.app-tooltip')).toBeNull();
  });
});

describe('Modal', () => {
  const open = (props: Record<string, unknown>) => {
    const onClose = vi.fn();
    render(Modal, { label: 'Thing', width: 400, onClose, children: text('body'), ...props });
    return { onClose, dialog: screen.getByRole('dialog', { name: 'Thing' }) };
  };

  it.each([
    // escape, closeOnBackdrop, closes on: [Escape on the window, Escape inside, backdrop click, panel click]
    ['window', true, [true, true, true, false]],
    ['inside', false, [false, true, false, false]],
    ['none', true, [false, false, true, false]],
  ] as const)('escape %s, backdrop %s', async (escape, closeOnBackdrop, want) => {
    const got: boolean[] = [];
    for (const act of [
      () => fireEvent.keyDown(window, { key: 'Escape' }),
      (d: HTMLElement) => fireEvent.keyDown(d.querySelector('span')!, { key: 'Escape' }),
      (d: HTMLElement) => fireEvent.click(d.parentElement!),
      (d: HTMLElement) => fireEvent.click(d),
    ]) {
      const { onClose, dialog } = open({ escape, closeOnBackdrop });
      await act(dialog);
      got.push(onClose.mock.calls.length === 1);
      cleanup();
    }
    expect(got).toEqual(want);
  });

  it('carries its name, an optional close button and the panel measures', async () => {
    const { onClose, dialog } = open({ closeButton: true, width: 520, padding: 22, gap: 10, zIndex: 40 });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.style.getPropertyValue('--modal-width')).toBe('520px');
    expect([dialog.style.padding, dialog.style.gap, dialog.parentElement!.style.zIndex]).toEqual([
      '22px',
      '10px',
      '40',
    ]);
    await fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('takes its name from a visible title', () => {
    render(Modal, {
      labelledby: 't',
      width: 400,
      children: createRawSnippet(() => ({ render: () => '<h2 id="t">Title</h2>' })),
    });
    expect(screen.getByRole('dialog', { name: 'Title' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
  });
});

describe('Switch', () => {
  it.each([
    // label given, contained: the name it gets, and whether a click, a press and a key reach the page
    [undefined, false, 'Toggle', true],
    ['Pultec on/off', true, 'Pultec on/off', false],
  ] as const)('label %s, contained %s', async (label, contained, name, reaches) => {
    const onchange = vi.fn();
    const heard = vi.fn();
    for (const type of ['click', 'mousedown', 'keydown']) document.body.addEventListener(type, heard);
    try {
      render(Switch, { checked: true, onchange, contained, ...(label ? { label } : {}) });
      const sw = screen.getByRole('switch', { name });
      expect(sw.getAttribute('aria-checked')).toBe('true');
      await fireEvent.mouseDown(sw);
      await fireEvent.keyDown(sw, { key: ' ' });
      await fireEvent.click(sw);
      expect(onchange).toHaveBeenCalledWith(false);
      expect(heard).toHaveBeenCalledTimes(reaches ? 3 : 0);
    } finally {
      for (const type of ['click', 'mousedown', 'keydown']) document.body.removeEventListener(type, heard);
    }
  });
});
