import { Fragment, useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";

// One line of a long grouped list: a group's heading, a row, or a strip of cards.
export interface VirtualLine {
  key: string;
  // Index of the line's group in `groups`.
  group: number;
  // Expected height in pixels, spacing included, until the line is drawn and measured.
  estimate: number;
}

export interface VisibleLine<L extends VirtualLine> {
  line: L;
  node: ReactNode;
}

interface Props<G, L extends VirtualLine> {
  groups: readonly G[];
  lines: readonly L[];
  // Finds the element that scrolls the list, from the list's own element; the list may sit
  // below other content inside it.
  findScrollElement: (list: HTMLElement) => HTMLElement | null;
  // Draws one line; `bind` goes on the line's outermost element so that it can be measured.
  renderLine: (line: L, bind: LineBinding) => ReactNode;
  // Wraps the drawn lines of one group (a section, say).
  renderGroup: (group: G, index: number, visible: Array<VisibleLine<L>>) => ReactNode;
  groupKey: (group: G, index: number) => string;
  overscan?: number;
  className?: string;
}

export interface LineBinding {
  "data-index": number;
  ref: (element: HTMLElement | null) => void;
}

// Distance from the top of the scroll element's content to the top of `element`.
function offsetWithin(element: HTMLElement, scroller: HTMLElement): number {
  return element.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
}

// Draws only the lines of a grouped list that are on screen, plus a few either side. The lines
// stay in normal flow between two spacers, so a line's spacing is part of its own box and a
// group's wrapper holds just its drawn lines.
export function VirtualGroups<G, L extends VirtualLine>({
  groups,
  lines,
  findScrollElement,
  renderLine,
  renderGroup,
  groupKey,
  overscan = 4,
  className,
}: Props<G, L>) {
  const listRef = useRef<HTMLDivElement>(null);
  const [scrollMargin, setScrollMargin] = useState(0);
  const getScrollElement = useCallback(
    () => (listRef.current ? findScrollElement(listRef.current) : null),
    [findScrollElement],
  );

  // Whatever sits above the list inside the scroll element can change height at any time.
  useLayoutEffect(() => {
    const list = listRef.current;
    const scroller = getScrollElement();
    if (!list || !scroller) return;
    const update = () => setScrollMargin(Math.round(offsetWithin(list, scroller)));
    update();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(update);
    observer.observe(scroller);
    if (list.parentElement) observer.observe(list.parentElement);
    return () => observer.disconnect();
  }, [getScrollElement]);

  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement,
    estimateSize: (i) => lines[i].estimate,
    getItemKey: (i) => lines[i].key,
    overscan,
    scrollMargin,
    // Lines measured while they are drawn move the others on the next render, not inside the
    // commit, so that one keystroke or scroll costs one layout instead of one per line.
    useFlushSync: false,
  });

  const items = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();
  const before = items.length > 0 ? items[0].start - scrollMargin : 0;
  const after = items.length > 0 ? Math.max(0, total - (items[items.length - 1].end - scrollMargin)) : total;

  const byGroup: Array<[number, Array<VisibleLine<L>>]> = [];
  for (const item of items) {
    const line = lines[item.index];
    if (!line) continue;
    const node = renderLine(line, { "data-index": item.index, ref: virtualizer.measureElement });
    const last = byGroup[byGroup.length - 1];
    if (last && last[0] === line.group) last[1].push({ line, node });
    else byGroup.push([line.group, [{ line, node }]]);
  }

  return (
    <div ref={listRef} className={className}>
      <div aria-hidden="true" style={{ height: before }} />
      {byGroup.map(([index, visible]) => (
        <Fragment key={groupKey(groups[index], index)}>{renderGroup(groups[index], index, visible)}</Fragment>
      ))}
      <div aria-hidden="true" style={{ height: after }} />
    </div>
  );
}

