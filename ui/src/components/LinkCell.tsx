import { useState } from "react";
import { openUrl } from "../ipc/events";
import { linkCellText } from "../lib/reportTable";
import { isWebUrl } from "../lib/urls";

// A link that came from a service: shown as text and opened only through the shell's opener.
export function LinkCell({ url, label }: { url: string | null | undefined; label?: string | null }) {
  const [failed, setFailed] = useState(false);
  const text = linkCellText(url, label);
  if (text === "") return <span className="text-muted-foreground">—</span>;
  const address = (url ?? "").trim();
  if (isWebUrl(address)) {
    if (failed) return <span className="block max-w-[28rem] truncate text-destructive">{`${text} (could not open)`}</span>;
    return (
      <button
        type="button"
        title={address}
        className="block max-w-[28rem] truncate text-left text-primary hover:underline"
        onClick={() => openUrl(address).catch(() => setFailed(true))}
      >
        {text}
      </button>
    );
  }
  return (
    <span className="block max-w-[28rem] truncate" title={text}>
      {text}
    </span>
  );
}
