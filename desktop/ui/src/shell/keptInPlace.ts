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
