// A line that appears, grows or goes while it lies above the top of the
// screen would move everything the person looks at. The web engine of the
// window keeps no scroll anchor of its own (the page turns the browser's
// off, so every engine behaves alike), so such a line is made up for here
// by scrolling as much as its height changed.

import { type RefObject, useLayoutEffect, useRef } from "react";

export function useKeptInPlace(slot: RefObject<HTMLElement | null>, content: unknown): void {
  const height = useRef<number | null>(null);
  useLayoutEffect(() => {
    const box = slot.current?.getBoundingClientRect();
    if (box === undefined) return;
    const before = height.current;
    height.current = box.height;
    if (before !== null && box.height !== before && box.top < 0) window.scrollBy(0, box.height - before);
  }, [content]);
}

// What the person is using: the control with the focus, else what lies
// under the pointer where it last moved. Content that arrives, grows or goes
// above it (a web sign-in card, a request, a form that collapses) must not
// move it, so the shell measures it before each change and scrolls by as
// much as it moved. A scroll made on purpose (bringing a link's request into
// view) is left as it is.
let pointer: { x: number; y: number } | null = null;
let purposeful = false;
if (typeof window !== "undefined") {
  window.addEventListener("pointermove", (event) => (pointer = { x: event.clientX, y: event.clientY }), {
    passive: true,
  });
  window.addEventListener("pointerleave", () => (pointer = null), { passive: true });
}

/** Scrolls with `scroll` and keeps the shell from making up for it. */
export function scrollOnPurpose(scroll: () => void): void {
  purposeful = true;
  scroll();
}

export interface Anchor {
  readonly elements: readonly Element[];
  readonly tops: readonly number[];
}

/** The elements the person is using inside `root`, nearest first, with their places. */
export function anchorIn(root: HTMLElement | null): Anchor | null {
  if (root === null) return null;
  purposeful = false;
  const elements: Element[] = [];
  const focused = document.activeElement;
  if (focused !== null && focused !== document.body && root.contains(focused)) {
    elements.push(focused);
    // Should the control itself go (a form that closes), the section after
    // its own is what would slide under the pointer.
    const section = focused.closest(".shell-section")?.nextElementSibling;
    if (section) elements.push(section);
  }
  if (pointer !== null) {
    const under = document.elementFromPoint(pointer.x, pointer.y);
    if (under !== null && root.contains(under)) elements.push(under);
  }
  if (elements.length === 0) return null;
  return { elements, tops: elements.map((element) => element.getBoundingClientRect().top) };
}

/** Scrolls so the first of the anchor's elements still there is where it was. */
export function keepAnchor(anchor: Anchor | null): void {
  if (anchor === null || purposeful) {
    purposeful = false;
    return;
  }
  const index = anchor.elements.findIndex((element) => element.isConnected);
  const element = anchor.elements[index];
  const top = anchor.tops[index];
  if (element === undefined || top === undefined) return;
  const moved = element.getBoundingClientRect().top - top;
  if (Math.abs(moved) >= 1) window.scrollBy(0, moved);
}

/**
 * Where a pressed control stood on the screen (its top), for its outcome to
 * stand there once the control's form has gone: the form's collapse would
 * otherwise leave the outcome out of view (above the screen's top when the
 * page grew shorter under it) and slide another control under the pointer.
 */
export function placeOf(control: Element | null): number | null {
  return control === null ? null : control.getBoundingClientRect().top;
}

// The pressed control's place for an outcome shown through the shell's
// action results (see ActionResult), by the result's place name.
const pressedPlaces = new Map<string, number>();

/** Notes where `control` stands, for the result shown at `place` to stand there. */
export function notePressed(place: string, control: Element): void {
  const top = placeOf(control);
  if (top !== null) pressedPlaces.set(place, top);
}

/** The noted place for the result at `place`, taken once. */
export function takePressed(place: string): number | null {
  const top = pressedPlaces.get(place) ?? null;
  pressedPlaces.delete(place);
  return top;
}

/**
 * Once `outcome` is shown in `slot`, scrolls so that the slot's top stands
 * where the pressed control's was (`place`), kept whole on the screen.
 */
export function useOutcomeInPlace(
  slot: RefObject<HTMLElement | null>,
  outcome: unknown,
  place: { current: number | null },
): void {
  useLayoutEffect(() => {
    const at = place.current;
    const box = slot.current?.getBoundingClientRect();
    if (at === null || box === undefined || outcome === "" || outcome === null || outcome === undefined) return;
    place.current = null;
    const target = Math.max(0, Math.min(at, window.innerHeight - box.height));
    const by = box.top - target;
    if (Math.abs(by) >= 1) scrollOnPurpose(() => window.scrollBy(0, by));
  }, [outcome]);
}
