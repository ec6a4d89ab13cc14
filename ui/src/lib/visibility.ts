// Marks the document while the window is hidden, so that the style sheet can hold every
// animation until it is shown again.
export const HIDDEN_ATTRIBUTE = "data-window-hidden";

export function trackWindowVisibility(doc: Document = document): () => void {
  const update = () => doc.documentElement.toggleAttribute(HIDDEN_ATTRIBUTE, doc.visibilityState === "hidden");
  update();
  doc.addEventListener("visibilitychange", update);
  return () => doc.removeEventListener("visibilitychange", update);
}
