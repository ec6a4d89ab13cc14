import { useState } from "react";
import { customRangeText, parseCustomRangeText, type DateRange } from "../ipc/schemas";
import { cn } from "../lib/cn";
import { defaultCustomRange, localDateText, validateCustomRange } from "../lib/dateRange";

export const RANGE_CHOICES: ReadonlyArray<{ value: DateRange; label: string }> = [
  { value: "today", label: "Today" },
  { value: "yesterday", label: "Yesterday" },
  { value: "7d", label: "7d" },
  { value: "30d", label: "30d" },
];

function stripButton(pressed: boolean) {
  return cn(
    "h-7 rounded px-2.5 text-xs font-medium transition-colors duration-100 focus-visible:ring-2 focus-visible:ring-ring",
    pressed ? "bg-accent text-accent-foreground" : "text-muted-foreground hover:text-foreground",
  );
}

export function RangePicker({ value, onChange }: { value: DateRange; onChange(range: DateRange): void }) {
  const today = localDateText();
  const [pending, setPending] = useState(() => parseCustomRangeText(value) ?? defaultCustomRange(today));
  const [open, setOpen] = useState(() => parseCustomRangeText(value) !== undefined);
  const problem = validateCustomRange(pending.start, pending.end, today);
  const isCustom = parseCustomRangeText(value) !== undefined;

  const change = (next: { start: string; end: string }) => {
    setPending(next);
    if (validateCustomRange(next.start, next.end, localDateText()) === undefined) {
      onChange(customRangeText(next.start, next.end));
    }
  };

  return (
    <div className="flex flex-col items-end gap-1.5">
      <div className="inline-flex items-center gap-0.5 rounded-md border p-0.5">
        {RANGE_CHOICES.map((choice) => (
          <button
            key={choice.value}
            type="button"
            aria-pressed={value === choice.value}
            aria-label={`Show ${choice.label}`}
            className={stripButton(value === choice.value)}
            onClick={() => {
              setOpen(false);
              onChange(choice.value);
            }}
          >
            {choice.label}
          </button>
        ))}
        <button
          type="button"
          aria-pressed={isCustom}
          aria-expanded={open}
          aria-label="Show a custom date range"
          className={stripButton(isCustom)}
          onClick={() => {
            setOpen(true);
            if (problem === undefined) onChange(customRangeText(pending.start, pending.end));
          }}
        >
          Custom
        </button>
      </div>
      {open && (
        <div className="flex flex-col items-end gap-1">
          <div className="flex items-center gap-1.5 text-xs">
            <label className="sr-only" htmlFor="range-start">
              Start date
            </label>
            <input
              id="range-start"
              type="date"
              max={today}
              value={pending.start}
              onChange={(e) => change({ start: e.target.value, end: pending.end })}
              className="h-7 rounded-md border border-input bg-transparent px-1.5 text-xs"
            />
            <span className="text-muted-foreground">to</span>
            <label className="sr-only" htmlFor="range-end">
              End date
            </label>
            <input
              id="range-end"
              type="date"
              max={today}
              value={pending.end}
              onChange={(e) => change({ start: pending.start, end: e.target.value })}
              className="h-7 rounded-md border border-input bg-transparent px-1.5 text-xs"
            />
          </div>
          {problem !== undefined && (
            <p role="alert" className="text-xs text-destructive">
              {problem}
            </p>
          )}
        </div>
      )}
    </div>
  );
}
