// What a user sees go wrong in a layout, measured in the browser: visible text boxes that
// overlap, and elements that spill out of their popover, dialog, clipping box or the window.
// Every fault comes back as one line of text naming both parties, so a failure reads on its own.
import type { Page } from 'playwright-core';

/** The layout faults of the page as it stands; an empty list when the layout is clean. */
export async function layoutFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    type Box = { l: number; t: number; r: number; b: number };
    const faults: string[] = [];
    const win: Box = { l: 0, t: 0, r: window.innerWidth, b: window.innerHeight };
    const intersect = (a: Box, b: Box): Box => ({
      l: Math.max(a.l, b.l),
      t: Math.max(a.t, b.t),
      r: Math.min(a.r, b.r),
      b: Math.min(a.b, b.b),
    });
    const empty = (a: Box) => a.r - a.l < 1 || a.b - a.t < 1;
    const boxOf = (r: DOMRect): Box => ({ l: r.left, t: r.top, r: r.right, b: r.bottom });

    const name = (el: Element): string => {
      const label = el.getAttribute('aria-label');
      const text = (el.textContent ?? '').replace(/\s+/g, ' ').trim().slice(0, 40);
      const cls = typeof el.className === 'string' && el.className ? '.' + el.className.split(/\s+/)[0] : '';
      return `<${el.tagName.toLowerCase()}${cls}>${label ? ` [${label}]` : ''}${text ? ` "${text}"` : ''}`;
    };
    const hidden = (el: Element) =>
      !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) ||
      el.closest('[aria-hidden="true"] [inert]') !== null;
    const clips = (el: Element) => {
      const s = getComputedStyle(el);
      return s.overflowX !== 'visible' || s.overflowY !== 'visible';
    };
    const scrolls = (el: Element) =>
      /auto|scroll/.test(getComputedStyle(el).overflowX + getComputedStyle(el).overflowY);
    /** The part of the window left visible by the clipping boxes around `el` (a fixed box escapes them). */
    const clipOf = (el: Element, start: Box = win): Box => {
      let clip = start;
      for (let node: Element | null = el; node; node = node.parentElement) {
        if (getComputedStyle(node).position === 'fixed') break;
        const parent: Element | null = node.parentElement;
        if (parent && clips(parent)) clip = intersect(clip, boxOf(parent.getBoundingClientRect()));
      }
      return clip;
    };
    const opaque = (el: Element) => {
      const s = getComputedStyle(el);
      if (s.backgroundImage !== 'none') return true;
      const m = s.backgroundColor.match(/[\d.]+/g);
      if (!m) return false;
      return (m.length >= 4 ? Number(m[3]) : 1) >= 0.5;
    };
    /** Whether the point of `el` is painted, not covered by an opaque box that is not its own. */
    const seen = (el: Element, x: number, y: number) => {
      for (const top of document.elementsFromPoint(x, y)) {
        if (top === el || el.contains(top) || top.contains(el)) return true;
        if (opaque(top)) return false;
      }
      return false;
    };

    // ---- text boxes: one per rendered line of text, and the form fields that show a value ----
    type TextBox = { box: Box; el: Element; text: string };
    const texts: TextBox[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      const text = (n.textContent ?? '').trim();
      if (!el || !text || hidden(el) || el.closest('option, script, style, title')) continue;
      const clip = clipOf(el);
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of Array.from(range.getClientRects())) {
        const box = intersect(boxOf(r), clip);
        if (empty(box)) continue;
        if (!seen(el, (box.l + box.r) / 2, (box.t + box.b) / 2)) continue;
        texts.push({ box, el, text: text.slice(0, 30) });
      }
    }
    for (const el of Array.from(
      document.querySelectorAll('select, input[type=text], input[type=email], input[type=number], textarea'),
    )) {
      if (hidden(el)) continue;
      const box = intersect(boxOf(el.getBoundingClientRect()), clipOf(el));
      if (empty(box) || !seen(el, (box.l + box.r) / 2, (box.t + box.b) / 2)) continue;
      texts.push({ box, el, text: name(el) });
    }
    for (let i = 0; i < texts.length; i++) {
      for (let j = i + 1; j < texts.length; j++) {
        const a = texts[i];
        const b = texts[j];
        if (a.el === b.el) continue;
        const o = intersect(a.box, b.box);
        const w = o.r - o.l;
        const h = o.b - o.t;
        // Line boxes of tight line heights touch by a pixel or two; that is not an overlap.
        const minH = Math.min(a.box.b - a.box.t, b.box.b - b.box.t);
        // Both must show where they cross (a popover over a row of pills covers one of them).
        const x = (o.l + o.r) / 2;
        const y = (o.t + o.b) / 2;
        if (w > 2 && h > Math.max(3, 0.3 * minH) && seen(a.el, x, y) && seen(b.el, x, y))
          faults.push(`text "${a.text}" overlaps text "${b.text}"`);
      }
    }

    // ---- spills: out of a popover or dialog, out of a box that clips without scrolling, out of the window ----
    const frames = 'dialog, [role=dialog], [role=menu], [role=listbox], [role=tooltip], .popover';
    for (const el of Array.from(document.body.querySelectorAll('*'))) {
      // A popover's arrow points out of it on purpose; the inside of an icon is the icon's own.
      if (
        hidden(el) ||
        el.classList.contains('arrow') ||
        (el.closest('svg') !== null && el.tagName.toLowerCase() !== 'svg')
      )
        continue;
      const own = el.getBoundingClientRect();
      if (own.width < 1 || own.height < 1) continue;
      const fixed = getComputedStyle(el).position === 'fixed';
      const frame = el.parentElement?.closest(frames) ?? null;
      if (frame && !fixed) {
        // Clipped by a scroller inside the frame is fine; what shows must stay inside the frame.
        let shown = boxOf(own);
        for (let p = el.parentElement; p && p !== frame; p = p.parentElement) {
          if (scrolls(p)) shown = intersect(shown, boxOf(p.getBoundingClientRect()));
        }
        const f = frame.getBoundingClientRect();
        if (
          !empty(shown) &&
          (shown.l < f.left - 1 || shown.r > f.right + 1 || shown.t < f.top - 1 || shown.b > f.bottom + 1)
        ) {
          faults.push(`${name(el)} spills out of ${name(frame)}`.slice(0, 200));
        }
      }
      // A box that hides its overflow without scrolling cuts off what spills out of it.
      const p = el.parentElement;
      if (p && !fixed && clips(p) && !scrolls(p)) {
        const pb = p.getBoundingClientRect();
        const cut =
          own.left < pb.left - 1 || own.right > pb.right + 1 || own.top < pb.top - 1 || own.bottom > pb.bottom + 1;
        if (cut && getComputedStyle(p).textOverflow !== 'ellipsis')
          faults.push(`${name(el)} is cut off by ${name(p)}`.slice(0, 200));
      }
      // What the clipping boxes leave of it must lie inside the window.
      const everywhere: Box = { l: -1e9, t: -1e9, r: 1e9, b: 1e9 };
      const shown = intersect(boxOf(own), fixed ? everywhere : clipOf(el, everywhere));
      if (!empty(shown) && (shown.l < -1 || shown.r > win.r + 1 || shown.t < -1 || shown.b > win.b + 1)) {
        faults.push(`${name(el)} spills out of the window`.slice(0, 200));
      }
    }
    return [...new Set(faults)];
  });
}

/**
 * The buttons a user may want (shown, outside any hidden or inert part, and inside the topmost
 * modal dialog while one is open) that the mouse wheel cannot bring into view. Each button out
 * of sight is sought as a user would: the wheel turns over the box that hides it, towards it,
 * until it shows or nothing moves any more. Leaves the panes scrolled and the pointer in the
 * window's corner.
 */
export async function buttonsOutOfWheelReach(page: Page): Promise<string[]> {
  const names: string[] = await page.evaluate(() => {
    const modals = [...document.querySelectorAll('[role=dialog][aria-modal=true]')].filter((d) => d.checkVisibility());
    const scope = modals.at(-1) ?? document.body;
    const out: string[] = [];
    for (const el of scope.querySelectorAll('button, [role=button]')) {
      el.removeAttribute('data-wheel-probe');
      if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      if (el.closest('[inert], [aria-hidden="true"]')) continue;
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      el.setAttribute('data-wheel-probe', String(out.length));
      const label = el.getAttribute('aria-label') ?? (el.textContent ?? '').replace(/\s+/g, ' ').trim();
      out.push(`<${el.tagName.toLowerCase()}> "${label.slice(0, 40)}"`);
    }
    return out;
  });
  const faults: string[] = [];
  for (let i = 0; i < names.length; i++) {
    let shown = false;
    for (let turn = 0; turn < 40; turn++) {
      const where = await page.evaluate((id) => {
        const el = document.querySelector(`[data-wheel-probe="${id}"]`)!;
        const r = el.getBoundingClientRect();
        const cx = (r.left + r.right) / 2;
        const cy = (r.top + r.bottom) / 2;
        const clipsY = (p: Element) => getComputedStyle(p).overflowY !== 'visible';
        // The innermost box that hides the button's centre (the window when none does).
        let hider: DOMRect | null = null;
        let visible = { l: 0, t: 0, r: window.innerWidth, b: window.innerHeight };
        for (let p = el.parentElement; p; p = p.parentElement) {
          if (getComputedStyle(p).position === 'fixed' && !clipsY(p)) break;
          if (!clipsY(p)) continue;
          const b = p.getBoundingClientRect();
          if (!hider && (cy < b.top || cy > b.bottom || cx < b.left || cx > b.right)) hider = b;
          visible = {
            l: Math.max(visible.l, b.left),
            t: Math.max(visible.t, b.top),
            r: Math.min(visible.r, b.right),
            b: Math.min(visible.b, b.bottom),
          };
        }
        const inWindow = cx >= 0 && cx <= window.innerWidth && cy >= 0 && cy <= window.innerHeight;
        if (!hider && inWindow) return null;
        const box = hider ?? new DOMRect(0, 0, window.innerWidth, window.innerHeight);
        // The wheel goes over the part of the hiding box that shows.
        const l = Math.max(box.left, visible.l, 0);
        const t = Math.max(box.top, visible.t, 0);
        const rr = Math.min(box.right, visible.r, window.innerWidth);
        const bb = Math.min(box.bottom, visible.b, window.innerHeight);
        return { x: (l + rr) / 2, y: (t + bb) / 2, down: cy > (t + bb) / 2, top: r.top, left: r.left };
      }, String(i));
      if (!where) {
        shown = true;
        break;
      }
      await page.mouse.move(where.x, where.y);
      await page.mouse.wheel(0, where.down ? 240 : -240);
      await page.waitForTimeout(50);
      const moved = await page.evaluate(
        ({ id, top, left }) => {
          const r = document.querySelector(`[data-wheel-probe="${id}"]`)!.getBoundingClientRect();
          return r.top !== top || r.left !== left;
        },
        { id: String(i), top: where.top, left: where.left },
      );
      if (!moved) break;
    }
    if (!shown) faults.push(`${names[i]} cannot be brought into view with the wheel`);
  }
  const size = page.viewportSize();
  if (size) await page.mouse.move(size.width - 1, size.height - 1);
  return faults;
}

/** Popovers, tooltips and menus that lie over the topmost open modal dialog without being part of it. */
export async function coversOverDialog(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const modals = [...document.querySelectorAll('[role=dialog][aria-modal=true]')].filter((d) => d.checkVisibility());
    const modal = modals.at(-1);
    if (!modal) return [];
    const m = modal.getBoundingClientRect();
    const faults: string[] = [];
    for (const el of document.querySelectorAll(
      '[role=tooltip], .app-tooltip, .popover, [role=menu], [role=dialog]:not([aria-modal=true])',
    )) {
      if (modal.contains(el) || el.contains(modal) || !el.checkVisibility({ checkOpacity: true })) continue;
      const r = el.getBoundingClientRect();
      const l = Math.max(r.left, m.left);
      const t = Math.max(r.top, m.top);
      const rr = Math.min(r.right, m.right);
      const b = Math.min(r.bottom, m.bottom);
      if (rr - l < 1 || b - t < 1) continue;
      // Over the dialog when it comes first at the overlap; a tooltip takes no pointer, so it is
      // over whenever it shows there.
      const stack = document.elementsFromPoint((l + rr) / 2, (t + b) / 2);
      const mine = stack.findIndex((e) => el.contains(e));
      const theirs = stack.findIndex((e) => modal.contains(e));
      if (mine >= 0 ? theirs < 0 || mine < theirs : el.matches('[role=tooltip]')) {
        const label = el.getAttribute('aria-label') ?? (el.textContent ?? '').replace(/\s+/g, ' ').trim().slice(0, 40);
        faults.push(`<${el.tagName.toLowerCase()}.${el.className}> "${label}" stays over the dialog`);
      }
    }
    return faults;
  });
}
