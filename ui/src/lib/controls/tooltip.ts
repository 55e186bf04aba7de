// The tooltip behaviour, as a Svelte action: `use:tooltip={'text'}` or
// `use:tooltip={{ text, placement, delay }}`. Shows after the delay on mouse enter or keyboard
// focus (not the focus a click gives); leave, focus loss, and a press anywhere (a click on the
// element itself, or one that opens a dialog) cancel it at once. An empty text shows nothing.
import { placeTooltip, type TooltipSide } from './tooltipPlacement';

export interface TooltipOptions {
  text: string;
  placement?: TooltipSide;
  /** Milliseconds before the tooltip shows. */
  delay?: number;
}

export type TooltipParam = string | TooltipOptions | null | undefined;

function normalise(p: TooltipParam): Required<TooltipOptions> {
  if (p === null || p === undefined) return { text: '', placement: 'below', delay: 300 };
  if (typeof p === 'string') return { text: p, placement: 'below', delay: 300 };
  return { text: p.text ?? '', placement: p.placement ?? 'below', delay: p.delay ?? 300 };
}

export function tooltip(node: HTMLElement, param: TooltipParam) {
  let opts = normalise(param);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let frame: number | null = null;
  let el: HTMLDivElement | null = null;

  function hide(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    el?.remove();
    el = null;
  }

  function show(): void {
    timer = null;
    if (!opts.text || !node.isConnected) return;
    el = document.createElement('div');
    el.className = 'app-tooltip';
    el.setAttribute('role', 'tooltip');
    el.textContent = opts.text;
    document.body.appendChild(el);
    position();
    const shown = el;
    frame = requestAnimationFrame(() => {
      frame = null;
      shown.classList.add('visible');
    });
  }

  function position(): void {
    if (!el) return;
    const r = node.getBoundingClientRect();
    const t = el.getBoundingClientRect();
    const { left, top } = placeTooltip(
      { left: r.left, top: r.top, width: r.width, height: r.height },
      { width: t.width, height: t.height },
      { width: window.innerWidth, height: window.innerHeight },
      opts.placement,
    );
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
  }

  function schedule(): void {
    hide();
    if (!opts.text) return;
    timer = setTimeout(show, opts.delay);
  }

  // A click focuses the element too; only keyboard focus (focus-visible) asks for the tooltip.
  function focused(): void {
    if (node.matches(':focus-visible')) schedule();
  }
  // Capture, so a press that a control stops from bubbling still removes the tooltip.
  const pressed = () => hide();
  const presses = ['mousedown', 'keydown'] as const;

  node.addEventListener('mouseenter', schedule);
  node.addEventListener('focus', focused);
  node.addEventListener('mouseleave', hide);
  node.addEventListener('blur', hide);
  for (const p of presses) window.addEventListener(p, pressed, true);

  return {
    update(next: TooltipParam) {
      opts = normalise(next);
      if (!el) return;
      if (!opts.text) hide();
      else {
        el.textContent = opts.text;
        position();
      }
    },
    destroy() {
      hide();
      node.removeEventListener('mouseenter', schedule);
      node.removeEventListener('focus', focused);
      node.removeEventListener('mouseleave', hide);
      node.removeEventListener('blur', hide);
      for (const p of presses) window.removeEventListener(p, pressed, true);
    },
  };
}
